#include "tw/unixsock.h"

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
    if (path.size() < sizeof(addr.sun_path)) {
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        return op(addr);
    }
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        errno = ENAMETOOLONG;
        return -1;
    }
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

bool unixConnectable(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = unixConnect(fd, path) == 0;
    ::close(fd);
    return ok;
}

}  // namespace tw::flt
