// The engine link against a listener that is not the engine: another account
// that bound the port first hears nothing, and no peer can make the service
// buffer a line without end.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CommSocket.h"
#include "engine_listener.h"
#include "globals.h"
#include "hostile_support.h"
#include "peer.h"
#include "scratch_user.h"

using enginetest::Peer;
using twtest::ScratchUser;

namespace {

// StopEvent and enginePid are globals shared by the whole test process, so each test sets them up
// and TearDown resets them.
class HostileEngineLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make an ordinary account";
        StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp, when no event was created.
        if (StopEvent) CloseHandle(StopEvent);
        StopEvent = nullptr;
        // A pid left over from one test would make a later one take the wrong process for the
        // engine.
        enginePid = 0;
    }
};

TEST_F(HostileEngineLink, OnlyTheEngineOrTheServicesOwnAccountIsSpokenTo)
{
    ScratchUser user;
    struct Case {
        const char* what;
        bool asUser;
        bool launched;  // the service started this process as its engine
        bool spokenTo;
    };
    const std::vector<Case> cases = {
        {"a listener of another account", true, false, false},
        {"the engine the service launched, whatever its account", true, true, true},
        {"another process of the service's account", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hostile::Report report;
        pid_t listener = hostile::ListenerChild(c.asUser ? &user : nullptr, report);
        long long port = report.take();
        ASSERT_GT(port, 0);
        // Must be set before Connect, whose verdict depends on it; 0 stands for no launched
        // engine.
        enginePid = c.launched ? DWORD(listener) : 0;
        CommSocket sock(Peer::loopback(), USHORT(port), 0);
        int r = sock.Connect();
        if (r == 0) {
            sock.AppendKeyword(SK_ISDRIVER).AppendChar(' ').AppendKeyword(SK_VERSION).AppendChar('=').AppendText(TEXT("1.5"));
            EXPECT_EQ(sock.SendLine(), 0);
            sock.Drop();
        }
        sock.Abort();
        // A refused listener gives 2. Its count must still be 0: the connection was made and
        // closed again without a byte sent, whereas one left open would be reported as -1.
        EXPECT_EQ(r, c.spokenTo ? 0 : 2);
        long long heard = report.take();
        // The sum is isdriver 8, blank 1, version 7, equals sign 1, 1.5 3 and line feed 1, so 21.
        if (c.spokenTo) EXPECT_EQ(heard, 21) << "isdriver version=1.5 and its line feed";
        else EXPECT_EQ(heard, 0) << "the listener heard something";
        waitpid(listener, nullptr, 0);
    }
}

TEST_F(HostileEngineLink, ALineWithoutEndDropsTheConnection)
{
    Peer peer;
    CommSocket sock(Peer::loopback(), peer.port(), 0);
    ASSERT_EQ(sock.Connect(), 0);
    ASSERT_TRUE(peer.accept());
    // The baseline is taken before the chunk below is allocated, so that 1 MiB counts towards the
    // growth too.
    const long long rssBefore = hostile::StatusField(getpid(), "VmRSS");
    int result = -1;
    // ReadLine blocks until a line ends or the connection drops, so it needs its own thread;
    // result may be read only after the join.
    std::thread reader([&] { result = sock.ReadLine(); });
    // 64 MiB in one line: the service gives up long before the end.
    const std::string chunk(1 << 20, 'x');
    // Stops at the first failed send, which is how the peer notices that the service hung up.
    for (int i = 0; i < 64 && peer.send(chunk); ++i) {}
    bool dropped = peer.waitClosed(5000);
    // Closing before the join ends a ReadLine that is still waiting, so a failure here doesn't
    // hang the test.
    peer.closeConnection();
    reader.join();
    EXPECT_TRUE(dropped);
    EXPECT_EQ(result, 2);
    EXPECT_FALSE(sock.Connected());
    // The limit is 16 MiB, a quarter of what the peer was ready to send.
    EXPECT_LT(hostile::StatusField(getpid(), "VmRSS") - rssBefore, 16 * 1024) << "kB kept";
    // The next connection reads lines as before.
    ASSERT_EQ(sock.Connect(), 0);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.send(std::string(1000, 'y') + "\nget_status\n"));
    EXPECT_EQ(sock.ReadLine(), 0);
    EXPECT_EQ(sock.ReadLine(), 0);
    EXPECT_EQ(sock.ReadKeyword(), RK_GET_STATUS);
}

}  // namespace
