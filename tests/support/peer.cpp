/*
 * Gives a test the server end of a TCP connection, read line by line. accept() and both receiving
 * loops go through waitIn() before they touch a socket, so a silent client costs a time-out, not a
 * hang. readLine() and waitClosed() share pending_, so bytes that arrive while waiting for the
 * close can still be read as lines. A descriptor of -1 means closed.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace enginetest {

namespace {

bool waitIn(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    // Also true on a hang-up or error, which the following recv() then reports.
    return r > 0;
}

}  // namespace

uint32_t Peer::loopback() { return htonl(INADDR_LOOPBACK); }

Peer::Peer(uint16_t port)
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // port_ stays 0 if either call fails; otherwise getsockname() supplies the port the kernel
    // chose for port 0.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(listenFd_, 4) == 0) {
        socklen_t len = sizeof sa;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
}

Peer::~Peer()
{
    closeConnection();
    closeListener();
}

bool Peer::accept(int timeoutMs)
{
    closeConnection();
    if (listenFd_ < 0 || !waitIn(listenFd_, timeoutMs)) return false;
    connFd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Unread bytes of the previous connection must not show up as lines of this one.
    pending_.clear();
    read_ = 0;
    return connFd_ >= 0;
}

bool Peer::send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // May take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed connection
        // into an error instead of a SIGPIPE.
        ssize_t n = ::send(connFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Peer::readLine(std::string& line, int timeoutMs)
{
    for (;;) {
        // With "ab\ncd" pending, this call returns "ab" and sets read_ to 3; the next drops those
        // 3 bytes and receives until "cd" has its line feed.
        size_t lf = pending_.find('\n', read_);
        if (lf != std::string::npos) {
            line.assign(pending_, read_, lf - read_);
            read_ = lf + 1;
            return true;
        }
        pending_.erase(0, read_);  // keep only the unread part before receiving more
        read_ = 0;
        if (connFd_ < 0 || !waitIn(connFd_, timeoutMs)) return false;
        char buf[65536];
        ssize_t n = ::recv(connFd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

bool Peer::waitClosed(int timeoutMs)
{
    for (;;) {
        if (connFd_ < 0 || !waitIn(connFd_, timeoutMs)) return false;
        char buf[4096];
        ssize_t n = ::recv(connFd_, buf, sizeof buf, 0);
        if (n == 0) return true;
        // A reset ends the connection too; other errors do not count as a close.
        if (n < 0) return errno == ECONNRESET;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

void Peer::closeWrite()
{
    if (connFd_ >= 0) ::shutdown(connFd_, SHUT_WR);
}

void Peer::closeConnection()
{
    if (connFd_ >= 0) ::close(connFd_);
    // Lets accept(), the test and the destructor each close without closing a reused descriptor.
    connFd_ = -1;
}

void Peer::closeListener()
{
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

}  // namespace enginetest
