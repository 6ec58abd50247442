// SHChangeNotify and its channel to the explorer.exe hosts of a session.
//
// A host listens on a seqpacket socket <machine>/run/shell/<session>/<pid>.
// A notice is one connection: the sender writes one message (event, then the
// two items as UTF-16) and, when it waits, reads the host's one-byte answer
// sent once the host has asked its handlers again.
#include "tw/shellnotify.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "processthreadsapi.h"
#include "shlobj.h"
#include "tw/machine.h"
#include "tw/text.h"
#include "winbase.h"

#include "tw/unixsock.h"

namespace tw {
namespace {

constexpr size_t kMaxMessage = 3 * sizeof(uint32_t) + 2 * 32768 * sizeof(char16_t);

DWORD ownSession()
{
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
    return session;
}

// The folders are open to every account of the machine, as the shell's
// notices are: a notice only makes a host ask its handlers again.
void makeOpenFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 01777) == 0) ::chmod(path.c_str(), 01777);
}

std::string encode(const ShellNotice& n)
{
    uint32_t head[3] = {static_cast<uint32_t>(n.event), static_cast<uint32_t>(n.item1.size()),
                        static_cast<uint32_t>(n.item2.size())};
    std::string m(reinterpret_cast<const char*>(head), sizeof head);
    m.append(reinterpret_cast<const char*>(n.item1.data()), n.item1.size() * sizeof(char16_t));
    m.append(reinterpret_cast<const char*>(n.item2.data()), n.item2.size() * sizeof(char16_t));
    return m;
}

std::optional<ShellNotice> decode(const char* data, size_t size)
{
    uint32_t head[3];
    if (size < sizeof head) return std::nullopt;
    std::memcpy(head, data, sizeof head);
    size_t want = sizeof head + (size_t(head[1]) + head[2]) * sizeof(char16_t);
    if (head[1] > 32768 || head[2] > 32768 || want != size) return std::nullopt;
    ShellNotice n;
    n.event = static_cast<LONG>(head[0]);
    n.item1.resize(head[1]);
    n.item2.resize(head[2]);
    std::memcpy(n.item1.data(), data + sizeof head, head[1] * sizeof(char16_t));
    std::memcpy(n.item2.data(), data + sizeof head + head[1] * sizeof(char16_t), head[2] * sizeof(char16_t));
    return n;
}

bool waitReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

std::u16string itemText(UINT type, LPCVOID item)
{
    if (!item) return {};
    switch (type) {
    case SHCNF_PATHW: return static_cast<const char16_t*>(item);
    case SHCNF_PATHA: return widen(static_cast<const char*>(item));
    default: return {};  // item-ID lists and numbers name no path here
    }
}

}  // namespace

std::string shellNoticeFolder(DWORD session)
{
    return machinePath("run/shell/" + std::to_string(session));
}

void sendShellNotice(const ShellNotice& notice, bool waitHandled, int timeoutMs)
{
    const std::string folder = shellNoticeFolder(ownSession());
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;  // no host listens in this session
    std::vector<std::string> listeners;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') listeners.push_back(folder + "/" + e->d_name);
    ::closedir(d);

    const std::string message = encode(notice);
    for (const std::string& path : listeners) {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (flt::unixConnect(fd, path) != 0) {
            // A host that was killed leaves its socket behind.
            if (errno == ECONNREFUSED) ::unlink(path.c_str());
            ::close(fd);
            continue;
        }
        if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == ssize_t(message.size()) && waitHandled &&
            waitReadable(fd, timeoutMs)) {
            char answer;
            (void)::recv(fd, &answer, 1, 0);
        }
        ::close(fd);
    }
}

ShellNoticeListener::~ShellNoticeListener() { close(); }

bool ShellNoticeListener::open()
{
    close();
    makeOpenFolder(machinePath("run"));
    makeOpenFolder(machinePath("run/shell"));
    const std::string folder = shellNoticeFolder(ownSession());
    makeOpenFolder(folder);
    path_ = folder + "/" + std::to_string(::getpid());
    ::unlink(path_.c_str());  // left by an earlier process of the same id
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (flt::unixBind(fd_, path_) != 0 || ::chmod(path_.c_str(), 0666) != 0 || ::listen(fd_, 64) != 0) {
        int saved = errno;
        close();
        errno = saved;
        return false;
    }
    return true;
}

void ShellNoticeListener::close()
{
    done();
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
        fd_ = -1;
    }
}

std::optional<ShellNotice> ShellNoticeListener::next(int timeoutMs)
{
    done();
    if (fd_ < 0 || !waitReadable(fd_, timeoutMs)) return std::nullopt;
    int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return std::nullopt;
    // A sender that connects and says nothing must not hold the shell up.
    if (!waitReadable(peer, 1000)) {
        ::close(peer);
        return std::nullopt;
    }
    std::vector<char> buf(kMaxMessage + 1);
    ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
    std::optional<ShellNotice> notice = n > 0 ? decode(buf.data(), size_t(n)) : std::nullopt;
    if (!notice) {
        ::close(peer);
        return std::nullopt;
    }
    peer_ = peer;
    return notice;
}

void ShellNoticeListener::done()
{
    if (peer_ < 0) return;
    char answer = 1;
    (void)::send(peer_, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(peer_);
    peer_ = -1;
}

}  // namespace tw

void WINAPI SHChangeNotify(LONG wEventId, UINT uFlags, LPCVOID dwItem1, LPCVOID dwItem2)
{
    tw::ShellNotice notice;
    notice.event = wEventId;
    UINT type = uFlags & SHCNF_TYPE;
    notice.item1 = tw::itemText(type, dwItem1);
    notice.item2 = tw::itemText(type, dwItem2);
    // SHCNF_FLUSHNOWAIT includes the flush bit: it delivers without waiting.
    bool wait = (uFlags & SHCNF_FLUSHNOWAIT) == SHCNF_FLUSH;
    tw::sendShellNotice(notice, wait);
}
