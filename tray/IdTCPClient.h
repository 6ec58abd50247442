// The tray's TCP client: the few calls of the class library's TCP client
// component that the engine link uses (connect, is-connected, write a string,
// read what is there, disconnect, and the connect and disconnect events),
// over Winsock.
//
// Threads: the reader thread connects, reads and disconnects; the UI thread
// writes and may disconnect. A disconnect from another thread shuts the
// socket down, which ends a read that is waiting; the socket itself is closed
// by the next connect or by the destructor, never under a waiting read.
#pragma once

#include <winsock2.h>

#include <functional>
#include <mutex>
#include <string>

class TIdTCPClient {
public:
    TIdTCPClient();
    ~TIdTCPClient();
    TIdTCPClient(const TIdTCPClient&) = delete;
    TIdTCPClient& operator=(const TIdTCPClient&) = delete;

    std::string Host = "127.0.0.1";
    int Port = 9560;
    std::function<void()> OnConnected;
    std::function<void()> OnDisconnected;

    // Connects (dropping any earlier socket); runs OnConnected on success.
    bool Connect();
    bool Connected() const;
    // One line, written whole in one call; false when the link is down or the write failed.
    bool Write(const std::string& text);
    // Waits until at least one byte is there and returns what has come;
    // false when the link is down or closed by the peer.
    bool ReadAvailable(std::string* out);
    void Disconnect();

private:
    mutable std::mutex m_;
    SOCKET socket_ = INVALID_SOCKET;
    bool up_ = false;
};
