// The layer's Winsock: an overlapped receive completes on its event, and the
// event can be waited on together with any other event of the layer.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "peer.h"

using enginetest::Peer;

namespace {

// Each test talks over a fresh loopback connection to its own Peer. post starts an overlapped
// receive into buf, wait blocks until the receive's event or the other one is set, and
// WSAGetOverlappedResult then gives the byte count. ov and buf belong to the receive until it
// ends, so only one may be pending at a time. The events stay set until reset, which a test must
// do before it waits on one again.
class Winsock : public ::testing::Test {
protected:
    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        ASSERT_NE(s, INVALID_SOCKET);
        SOCKADDR_IN sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(peer.port());
        ASSERT_EQ(inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr), 1);
        // Connecting first works on a single thread, because the connection is completed by the
        // listening side's queue before accept takes it.
        ASSERT_EQ(WSAConnect(s, reinterpret_cast<SOCKADDR*>(&sin), sizeof sin, nullptr, nullptr, nullptr, nullptr), 0);
        ASSERT_TRUE(peer.accept());
        ov.hEvent = WSACreateEvent();
        other = WSACreateEvent();
    }
    void TearDown() override
    {
        // The socket may already be closed by the test, or never have been opened if SetUp stopped
        // early.
        if (s != INVALID_SOCKET) closesocket(s);
        WSACloseEvent(ov.hEvent);
        WSACloseEvent(other);
        WSACleanup();
    }
    // Posts a receive; true when it is pending rather than done at once.
    bool post()
    {
        WSABUF wb{sizeof buf, buf};
        DWORD got = 0, flags = 0;
        if (WSARecv(s, &wb, 1, &got, &flags, &ov, nullptr) == 0) return false;
        EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        return true;
    }
    // Waits for the receive or the other event: 0 received, 1 the other event.
    DWORD wait()
    {
        WSAEVENT events[2] = {ov.hEvent, other};
        // If both events are set, the lower index wins and the result is 0. A time-out after ten
        // seconds gives 258, which matches neither expected value.
        return WSAWaitForMultipleEvents(2, events, FALSE, 10000, FALSE) - WSA_WAIT_EVENT_0;
    }

    Peer peer;
    SOCKET s = INVALID_SOCKET;
    WSAOVERLAPPED ov{};
    WSAEVENT other = nullptr;
    char buf[64];
};

TEST_F(Winsock, APendingReceiveCompletesOnItsEvent)
{
    EXPECT_TRUE(post());
    DWORD got = 0, flags = 0;
    EXPECT_FALSE(WSAGetOverlappedResult(s, &ov, &got, FALSE, &flags));
    EXPECT_EQ(WSAGetLastError(), WSA_IO_INCOMPLETE);
    ASSERT_TRUE(peer.send("hello"));
    ASSERT_EQ(wait(), 0u);
    ASSERT_TRUE(WSAGetOverlappedResult(s, &ov, &got, FALSE, &flags));
    EXPECT_EQ(std::string(buf, got), "hello");

    // Data already there completes at once, and still sets the event.
    WSAResetEvent(ov.hEvent);
    ASSERT_TRUE(peer.send("again"));
    std::string line;
    while (post()) {
        ASSERT_EQ(wait(), 0u);
        ASSERT_TRUE(WSAGetOverlappedResult(s, &ov, &got, FALSE, &flags));
        line.append(buf, got);
        WSAResetEvent(ov.hEvent);
    }
    ASSERT_EQ(wait(), 0u);
    ASSERT_TRUE(WSAGetOverlappedResult(s, &ov, &got, FALSE, &flags));
    line.append(buf, got);
    EXPECT_EQ(line, "again");
}

TEST_F(Winsock, AnotherEventEndsTheWaitAndTheEndOfTheStreamIsZeroBytes)
{
    EXPECT_TRUE(post());
    WSASetEvent(other);
    EXPECT_EQ(wait(), 1u);
    WSAResetEvent(other);
    peer.closeConnection();
    ASSERT_EQ(wait(), 0u);
    // Starts at 7 so that the zero checked below must have been written by the call.
    DWORD got = 7, flags = 0;
    ASSERT_TRUE(WSAGetOverlappedResult(s, &ov, &got, TRUE, &flags));
    EXPECT_EQ(got, 0u);
}

TEST_F(Winsock, ClosingEndsAPendingReceive)
{
    EXPECT_TRUE(post());
    ASSERT_EQ(closesocket(s), 0);
    // Keeps TearDown from closing the socket twice, and gives the send below a handle that is no
    // socket.
    s = INVALID_SOCKET;
    EXPECT_EQ(wait(), 0u);
    EXPECT_EQ(send(s, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Winsock, AddressesAndByteOrder)
{
    EXPECT_EQ(htons(0x1234), 0x3412);
    EXPECT_EQ(ntohl(htonl(0x01020304u)), 0x01020304u);
    EXPECT_EQ(inet_addr("127.0.0.1"), htonl(INADDR_LOOPBACK));
    for (const char* bad : {"", "127.0.0", "127.0.0.256", "1.2.3.4.5", "a.b.c.d", "1.2.3.4 "})
        EXPECT_EQ(inet_addr(bad), INADDR_NONE) << bad;
    IN_ADDR a;
    EXPECT_EQ(inet_pton(AF_INET, "10.0.0.1", &a), 1);
    EXPECT_EQ(a.s_addr, htonl(0x0A000001u));
    EXPECT_EQ(inet_pton(AF_INET, "10.0.0", &a), 0);
    // The text is a valid IPv6 address, so -1 reports the unsupported family, while 0 above
    // reports bad text.
    EXPECT_EQ(inet_pton(23, "::1", &a), -1);
}

}  // namespace
