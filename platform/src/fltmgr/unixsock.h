// Unix sockets at paths of any length (sun_path holds 107 bytes; machine
// folders of tests can be longer), through the folder's descriptor.
#pragma once

#include <poll.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace tw::flt {

int unixBind(int fd, const std::string& path);
int unixConnect(int fd, const std::string& path);
// Whether something listens at the path now.
bool unixConnectable(const std::string& path);

// Connections that were refused and told so. Closing one at once would lose
// the refusal when the caller's request arrives first (a socket closed with
// unread data resets its peer), so each stays open until the request has
// come and been dropped, or for a second at most. Polled by the accept loop
// that made them; no thread, a few bytes each, and a bounded number.
class RefusedPeers {
public:
    RefusedPeers() = default;
    RefusedPeers(const RefusedPeers&) = delete;
    RefusedPeers& operator=(const RefusedPeers&) = delete;
    ~RefusedPeers();
    // Takes `fd` over, after its refusal was sent.
    void add(int fd);
    // Appends one entry per connection to `fds`, for the loop's poll.
    void watch(std::vector<pollfd>& fds) const;
    // After the poll: `fds` from `first` on are this set's entries.
    void settle(const std::vector<pollfd>& fds, size_t first);
    // The poll's time-out: until the oldest must go, or -1.
    int timeoutMs() const;

private:
    struct Entry {
        int fd;
        std::chrono::steady_clock::time_point until;
    };
    std::deque<Entry> entries_;
};

}  // namespace tw::flt
