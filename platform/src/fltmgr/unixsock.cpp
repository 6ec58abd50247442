/*
 * Binds and connects Unix sockets whose paths may be too long for a socket address, and keeps
 * refused connections open for a short while. Both unixBind and unixConnect go through one helper,
 * which reaches a long path through a descriptor of its folder and keeps errno intact for the
 * caller. An accept loop hands refused sockets to RefusedPeers, then on each round calls watch,
 * polls with timeoutMs and calls settle with the same array.
 */
#include "unixsock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw::flt {

namespace {

// Calls op with an address for `path`: the path itself when it fits, else
// /proc/self/fd/<dir>/<name> with the folder held open meanwhile.
template <class Op>
int withAddress(const std::string& path, Op op)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, so the terminator fits as well.
    if (path.size() < sizeof(addr.sun_path)) {
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        return op(addr);
    }
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A slash at position 0 means the folder is "/", not an empty name. O_PATH is enough, as the
    // folder is never read.
    int dir = ::open(path.substr(0, slash ? slash : 1).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    // The rest of the path keeps its slash: with descriptor 5, "/long/folder/s.sock" becomes
    // "/proc/self/fd/5/s.sock".
    std::string shortPath = "/proc/self/fd/" + std::to_string(dir) + path.substr(slash);
    int r = -1;
    if (shortPath.size() < sizeof(addr.sun_path)) {
        std::memcpy(addr.sun_path, shortPath.c_str(), shortPath.size() + 1);
        r = op(addr);
    } else {
        errno = ENAMETOOLONG;
    }
    // Closing the folder may change errno, which the caller still reads, as the retry on EINTR and
    // error reports do.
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

void drainAndClose(int fd)
{
    char sink[64];
    // MSG_TRUNC returns a packet's full length, and the part beyond the 64 bytes is discarded with
    // it. MSG_DONTWAIT ends the loop once nothing is queued.
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT | MSG_TRUNC) > 0) {}
    ::close(fd);
}

}  // namespace

RefusedPeers::~RefusedPeers()
{
    for (const Entry& e : entries_) ::close(e.fd);
}

// At the limit the oldest connection goes early. New ones are appended with the same delay, so the
// front is always the next to expire, which timeoutMs() relies on.
void RefusedPeers::add(int fd)
{
    if (entries_.size() >= kMaxRefused) {
        drainAndClose(entries_.front().fd);
        entries_.pop_front();
    }
    entries_.push_back({fd, std::chrono::steady_clock::now() + kRefusedLinger});
}

void RefusedPeers::watch(std::vector<pollfd>& fds) const
{
    for (const Entry& e : entries_) fds.push_back({e.fd, POLLIN, 0});
}

// Connection i belongs to fds[first + i], so the set must be as it was at watch(). Those that got
// data, hung up or ran out of time are closed, and the others keep their order.
void RefusedPeers::settle(const std::vector<pollfd>& fds, size_t first)
{
    auto now = std::chrono::steady_clock::now();
    std::deque<Entry> kept;
    for (size_t i = 0; i < entries_.size(); ++i) {
        bool ready = first + i < fds.size() && fds[first + i].revents != 0;
        if (ready || now >= entries_[i].until) drainAndClose(entries_[i].fd);
        else kept.push_back(entries_[i]);
    }
    entries_.swap(kept);
}

int RefusedPeers::timeoutMs() const
{
    if (entries_.empty()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(entries_.front().until -
                                                                       std::chrono::steady_clock::now());
    // The conversion drops fractions, so one is added: with 0.4 ms left the poll waits 1 ms
    // instead of spinning on a time-out of 0.
    return left.count() < 0 ? 0 : int(left.count()) + 1;
}

// Finds out by really connecting, so the listener sees a connection that closes at once. A
// listener of another socket type counts as none.
bool unixConnectable(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = unixConnect(fd, path) == 0;
    ::close(fd);
    return ok;
}

}  // namespace tw::flt
