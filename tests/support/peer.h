// A test engine: a TCP listener on loopback and one accepted connection,
// written with the host's sockets. Every wait is bounded.
#pragma once

#include <cstdint>
#include <string>

namespace enginetest {

class Peer {
public:
    // Listens on 127.0.0.1; port 0 picks a free one.
    explicit Peer(uint16_t port = 0);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    uint16_t port() const { return port_; }
    // The listener's address in network byte order (127.0.0.1).
    static uint32_t loopback();

    bool accept(int timeoutMs = 10000);  // replaces the previous connection
    bool send(const std::string& bytes);
    // One line without its line feed; false on time-out or end of stream.
    bool readLine(std::string& line, int timeoutMs = 10000);
    // True when the service ends the connection within the time-out.
    bool waitClosed(int timeoutMs = 10000);
    void closeWrite();  // the service sees the end of the stream
    void closeConnection();
    void closeListener();

private:
    int listenFd_ = -1;
    int connFd_ = -1;
    uint16_t port_ = 0;
    std::string pending_;
    size_t read_ = 0;  // start of the unread part of pending_
};

}  // namespace enginetest
