/*
 * Binds and connects Unix sockets by path, including paths too long for sun_path, and runs the
 * accepting side of a listener that can turn clients away. RootListener::next polls the listening
 * socket, a wake descriptor and the refused connections together. refuse sends an answer and parks
 * the connection in refused_, and later next calls close it once the peer acts or its time is up.
 */
#include "tw/unixsock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tw::flt {

namespace {

// Calls op with an address for `path`: the path itself when it fits, else
// /proc/self/fd/<dir>/<name> with the folder held open meanwhile.
template <class Op>
int withAddress(const std::string& path, Op op)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, so the terminating NUL fits too.
    if (path.size() < sizeof(addr.sun_path)) {
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        return op(addr);
    }
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A path directly under the root has its slash at 0, and "/" itself is opened then.
    int dir = ::open(path.substr(0, slash ? slash : 1).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    std::string shortPath = "/proc/self/fd/" + std::to_string(dir) + path.substr(slash);
    int r = -1;
    if (shortPath.size() < sizeof(addr.sun_path)) {
        std::memcpy(addr.sun_path, shortPath.c_str(), shortPath.size() + 1);
        r = op(addr);
    } else {
        errno = ENAMETOOLONG;
    }
    // close may change errno, and callers need the value op left.
    int saved = errno;
    ::close(dir);
    errno = saved;
    return r;
}

}  // namespace

int unixBind(int fd, const std::string& path)
{
    return withAddress(path, [&](const sockaddr_un& a) { return ::bind(fd, (const sockaddr*)&a, sizeof(a)); });
}

int unixConnect(int fd, const std::string& path)
{
    return withAddress(path, [&](const sockaddr_un& a) {
        for (;;) {
            int r = ::connect(fd, (const sockaddr*)&a, sizeof(a));
            if (r != 0 && errno == EINTR) continue;
            return r;
        }
    });
}

namespace {

constexpr size_t kMaxRefused = 256;
constexpr auto kRefusedLinger = std::chrono::seconds(1);

// Unread data is taken out first, because Linux reports a reset to the peer when a Unix socket
// closes with data pending, and the refusal could be lost.
void drainAndClose(int fd)
{
    char sink[64];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT | MSG_TRUNC) > 0) {}
    ::close(fd);
}

}  // namespace

RootListener::~RootListener()
{
    for (const Refused& e : refused_) ::close(e.fd);
}

int RootListener::next(ucred& cred)
{
    // Parked connections start at slot 2, in refused_ order; settle relies on this.
    std::vector<pollfd> fds = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (const Refused& e : refused_) fds.push_back({e.fd, POLLIN, 0});
    int r = ::poll(fds.data(), fds.size(), timeoutMs());
    if (r < 0 && errno == EINTR) return kNone;
    // A wake wins over a waiting connection, and a failed poll also ends as kWoken.
    if (r < 0 || (fds[1].revents & POLLIN)) return kWoken;
    settle(fds);
    if (!(fds[0].revents & POLLIN)) return kNone;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // The connection stays queued when resources run out, so poll would return at once; the
        // pause keeps the caller's loop from spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return kNone;
    }
    socklen_t len = sizeof(cred);
    cred = ucred{0, uid_t(-1), gid_t(-1)};  // nobody we know, should the kernel not say
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) cred.uid = uid_t(-1);
    return fd;
}

// Takes over fd. At the limit the oldest parked connection is closed early to make room.
void RootListener::refuse(int fd, const void* reply, size_t length)
{
    (void)::send(fd, reply, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (refused_.size() >= kMaxRefused) {
        drainAndClose(refused_.front().fd);
        refused_.pop_front();
    }
    refused_.push_back({fd, std::chrono::steady_clock::now() + kRefusedLinger});
}

void RootListener::settle(const std::vector<pollfd>& fds)
{
    auto now = std::chrono::steady_clock::now();
    std::deque<Refused> kept;
    for (size_t i = 0; i < refused_.size(); ++i) {
        bool ready = 2 + i < fds.size() && fds[2 + i].revents != 0;
        if (ready || now >= refused_[i].until) drainAndClose(refused_[i].fd);
        else kept.push_back(refused_[i]);
    }
    refused_.swap(kept);
}

// The front entry expires first, since each gets the same linger on arrival. The cast drops
// fractions, so 0.4 ms left becomes a wait of 1 ms instead of a busy 0.
int RootListener::timeoutMs() const
{
    if (refused_.empty()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(refused_.front().until -
                                                                       std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : int(left.count()) + 1;
}

// This makes a real connection, which the listener sees open and close.
bool unixConnectable(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = unixConnect(fd, path) == 0;
    ::close(fd);
    return ok;
}

}  // namespace tw::flt
