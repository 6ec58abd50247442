// Unix sockets at paths of any length (sun_path holds 107 bytes; machine
// folders of tests can be longer), through the folder's descriptor.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace tw::flt {

int unixBind(int fd, const std::string& path);
int unixConnect(int fd, const std::string& path);
// Whether something listens at the path now.
bool unixConnectable(const std::string& path);

// The accept loop of a root-only socket. The peer is known as soon as it is
// accepted, before anything is read or spent on it. A refused peer is told so
// at once; closing its socket then would lose the refusal when the caller's
// request arrives first (a socket closed with unread data resets its peer),
// so each is kept until its request has come and been dropped, or for a
// second at most: no thread, a few bytes each, a bounded number.
class RootListener {
public:
    RootListener(int listenFd, int wakeFd) : listen_(listenFd), wake_(wakeFd) {}
    RootListener(const RootListener&) = delete;
    RootListener& operator=(const RootListener&) = delete;
    ~RootListener();
    enum : int { kNone = -1, kWoken = -2 };
    // Waits for the next connection: its descriptor with the peer in `cred`,
    // kNone when nothing came this round, kWoken once the wake pipe is readable.
    // Out of descriptors, it pauses rather than spins.
    int next(ucred& cred);
    // Sends `reply` without waiting and keeps the socket until it may close.
    void refuse(int fd, const void* reply, size_t length);

private:
    struct Refused {
        int fd;
        std::chrono::steady_clock::time_point until;
    };
    void settle(const std::vector<pollfd>& fds);
    int timeoutMs() const;
    int listen_, wake_;
    std::deque<Refused> refused_;
};

}  // namespace tw::flt
