/*
 * Forks a child that listens on a loopback port picked by the kernel and sends two numbers back
 * through the report: the port, then the bytes heard. Callers take them in that order and reap the
 * returned pid. The port is reported only after listen succeeds, so a connection can't come too
 * early.
 */
#include "engine_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hostile {

pid_t ListenerChild(const twtest::ScratchUser* user, const Report& report)
{
    auto body = [&report] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return 1;
        report.put(ntohs(sa.sin_port));
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return 2;
        int c = ::accept(fd, nullptr, nullptr);
        long long got = 0;
        char buf[4096];
        for (;;) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 5000) != 1) {
                got = -1;
                break;
            }
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got += n;
        }
        report.put(got);
        return 0;
    };
    if (user) return user->spawn(body);
    pid_t pid = fork();
    // _exit keeps the child from running the test program's exit handlers.
    if (pid == 0) _exit(body());
    return pid;
}

}  // namespace hostile
