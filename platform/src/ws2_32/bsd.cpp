/*
 * Wraps the host's TCP/IPv4 socket calls in functions that take plain descriptors and integers and
 * turn errno into Winsock codes. Each call that can report an error writes `err` only when it
 * fails, so a caller must look at the return value first. Descriptors stay in blocking mode:
 * recvNow asks for a non-blocking read per call, which lets it share a socket with recvBlocking.
 * Addresses and ports pass through in network order, and the caller owns the descriptor until
 * closeFd.
 */
#include "bsd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tw::bsd {

namespace {

// errno to the Winsock code Windows reports for the same condition.
int wsaError(int e)
{
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so one case covers both. Conditions not
    // listed fall to 10022, the code also used for EINVAL.
    switch (e) {
    case EINTR: return 10004;         // WSAEINTR
    case EBADF: return 10038;         // WSAENOTSOCK: a closed socket
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE:
    case ENFILE: return 10024;
    case EAGAIN: return 10035;        // WSAEWOULDBLOCK
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case EOPNOTSUPP: return 10045;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case EPIPE: return 10054;         // writing to a connection the peer closed
    case ENOBUFS:
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return 10022;
    }
}

}  // namespace

int tcpSocket(int* err)
{
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs the process later executes.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) *err = wsaError(errno);
    return fd;
}

int connect4(int fd, uint32_t addrNet, uint16_t portNet, int* err)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = portNet;
    sa.sin_addr.s_addr = addrNet;
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        *err = wsaError(errno);
        return -1;
    }
    // Replies are whole lines; do not hold them back waiting for more.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return 0;
}

int name4(int fd, bool peer, uint32_t* addrNet, uint16_t* portNet, int* err)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                 : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // A successful call can still describe another address family, whose bytes must not be read as
    // a sockaddr_in; errno means nothing then, so the code is chosen by hand. The outputs are
    // untouched on failure.
    if (r < 0 || sa.sin_family != AF_INET) {
        *err = wsaError(r < 0 ? errno : EAFNOSUPPORT);
        return -1;
    }
    *addrNet = sa.sin_addr.s_addr;
    *portNet = sa.sin_port;
    return 0;
}

long sendSome(int fd, const void* data, size_t len, int* err)
{
    // One host call, which may accept fewer than `len` bytes; the count is returned and sending
    // the remainder is left to the caller. A closed connection shows up as EPIPE and so as 10054.
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) *err = wsaError(errno);
    return static_cast<long>(n);
}

long recvBlocking(int fd, void* buf, size_t len, int* err)
{
    ssize_t n;
    // A signal that interrupts the wait restarts it. A result of 0 means the peer has finished
    // sending, which is not an error and leaves `err` alone.
    do {
        n = ::recv(fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) *err = wsaError(errno);
    return static_cast<long>(n);
}

long recvNow(int fd, void* buf, size_t len, int* err)
{
    ssize_t n;
    do {
        // MSG_DONTWAIT affects this call alone, while O_NONBLOCK on the descriptor would also
        // change the blocking calls.
        n = ::recv(fd, buf, len, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) *err = (errno == EWOULDBLOCK) ? 10035 : wsaError(errno);
    return static_cast<long>(n);
}

int shutdownFd(int fd, int how, int* err)
{
    // Any value other than 0 or 1 shuts down both directions.
    int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (::shutdown(fd, h) < 0) {
        *err = wsaError(errno);
        return -1;
    }
    return 0;
}

void closeFd(int fd)
{
    if (fd >= 0) ::close(fd);
}

}  // namespace tw::bsd
