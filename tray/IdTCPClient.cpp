/*
 * Keeps one IPv4 connection whose state, socket_ and up_, is shared between threads under m_.
 * Connect publishes a socket once it is connected, Write and ReadAvailable return false until
 * then, and Disconnect clears up_ but leaves socket_ in place. The calls that can wait long,
 * connect and recv, run outside the lock; send runs inside it.
 */
#include "IdTCPClient.h"

namespace {

// Winsock is started once for the process and stays up while it runs.
bool startWinsock()
{
    static bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

}  // namespace

TIdTCPClient::TIdTCPClient() { startWinsock(); }

TIdTCPClient::~TIdTCPClient()
{
    std::lock_guard<std::mutex> g(m_);
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
}

bool TIdTCPClient::Connect()
{
    SOCKET old = INVALID_SOCKET;
    {
        std::lock_guard<std::mutex> g(m_);
        old = socket_;
        socket_ = INVALID_SOCKET;
        up_ = false;
    }
    if (old != INVALID_SOCKET) closesocket(old);

    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<USHORT>(Port));
    addr.sin_addr.s_addr = inet_addr(Host.c_str());
    if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        closesocket(s);
        return false;
    }
    {
        std::lock_guard<std::mutex> g(m_);
        socket_ = s;
        up_ = true;
    }
    // Runs with m_ released: a handler that calls Write takes the same non-recursive mutex and
    // would deadlock here otherwise.
    if (OnConnected) OnConnected();
    return true;
}

bool TIdTCPClient::Connected() const
{
    std::lock_guard<std::mutex> g(m_);
    return up_;
}

bool TIdTCPClient::Write(const std::string& text)
{
    std::lock_guard<std::mutex> g(m_);
    if (!up_) return false;
    size_t off = 0;
    while (off < text.size()) {
        // send may take just part of the text; holding the lock through the loop keeps two
        // writers' lines from mixing.
        int n = send(socket_, text.data() + off, static_cast<int>(text.size() - off), 0);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool TIdTCPClient::ReadAvailable(std::string* out)
{
    SOCKET s;
    {
        std::lock_guard<std::mutex> g(m_);
        if (!up_) return false;
        s = socket_;
    }
    char chunk[8192];
    int n = recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    out->assign(chunk, static_cast<size_t>(n));
    return true;
}

void TIdTCPClient::Disconnect()
{
    {
        std::lock_guard<std::mutex> g(m_);
        // A second call ends here, so OnDisconnected runs at most once per connection.
        if (!up_) return;
        up_ = false;
        shutdown(socket_, SD_BOTH);
    }
    if (OnDisconnected) OnDisconnected();
}
