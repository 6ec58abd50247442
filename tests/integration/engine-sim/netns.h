// A private network namespace for a test process: its own loopback, so the
// engine's fixed port 127.0.0.1:9560 meets no other test. Needs root.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace nstest {

// Moves the calling thread (and every process it starts later) into a new
// network namespace and brings its loopback up. Call before starting threads.
inline bool EnterPrivateNetwork()
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    ::close(fd);
    return ok;
}

}  // namespace nstest
