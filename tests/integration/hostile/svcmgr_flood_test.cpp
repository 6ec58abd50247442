// svcmgr against an ordinary user who floods its socket: the user holds no
// more than its share, idle connections go, and root is served throughout.
#include <gtest/gtest.h>

#include <windows.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hostile_sockets.h"
#include "hostile_support.h"
#include "scratch_user.h"
#include "test_machine.h"
#include "tw/scm_client.h"

using namespace std::chrono_literals;
using twtest::ScratchUser;
using twtest::TestMachine;

namespace {

constexpr int kShare = 16;       // svcmgr.userconnections of these tests
constexpr int kIdleMs = 600;     // svcmgr.useridle
constexpr int kFlood = 400;      // connections the user tries to hold

pid_t SvcmgrPid(const TestMachine& m)
{
    return pid_t(std::atoll(twtest::ReadFile(m.host("run/svcmgr.lock")).c_str()));
}

class HostileSvcmgr : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make an ordinary account";
    }
};

TEST_F(HostileSvcmgr, AFloodingUserHoldsOnlyItsShareAndRootIsServed)
{
    ScratchUser user;
    TestMachine m;
    m.pointLayer();  // the flooders' calls go to its svcmgr
    m.writeSetting("svcmgr.userconnections", std::to_string(kShare));
    m.writeSetting("svcmgr.useridle", std::to_string(kIdleMs));
    m.startSvcmgr();
    const std::string socket = m.host("run/svcmgr.sock");
    const pid_t svcmgr = SvcmgrPid(m);
    const long long threadsBefore = hostile::StatusField(svcmgr, "Threads");

    struct Flood {
        const char* what;
        std::function<int()> connect;  // one connection as the user; -1 when refused
        int held;                      // what may still be open once the idle time has passed
    };
    const std::vector<Flood> floods = {
        {"connections that say nothing", [&] { return hostile::ConnectUnix(socket); }, 0},
        {"half a length",
         [&] {
             int fd = hostile::ConnectUnix(socket);
             if (fd >= 0) (void)::send(fd, "\x10\x00", 2, MSG_NOSIGNAL);
             return fd;
         },
         0},
        {"the length of a whole message and no body",
         [&] {
             int fd = hostile::ConnectUnix(socket);
             if (fd >= 0) (void)::send(fd, "\x00\x00\x10\x00", 4, MSG_NOSIGNAL);
             return fd;
         },
         0},
        {"a manager handle each",
         [&] {
             SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
             return h ? 1 : -1;  // kept open; the handle's connection is what counts
         },
         kShare},
    };
    for (const Flood& f : floods) {
        SCOPED_TRACE(f.what);
        hostile::Report report;
        pid_t flooder = user.spawn([&] {
            std::vector<int> fds;
            long long handles = 0;
            for (int i = 0; i < kFlood; ++i) {
                int fd = f.connect();
                if (fd > 1) fds.push_back(fd);
                handles += fd == 1;
            }
            auto open = [&] {
                long long n = handles;  // a handle keeps its connection; svcmgr does not close those
                for (int fd : fds) n += hostile::StillOpen(fd);
                return n;
            };
            std::this_thread::sleep_for(200ms);
            report.put(open());
            std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs * 2));
            report.put(open());
            return 0;
        });
        long long heldAtOnce = report.take();
        // Root meanwhile: its query is answered while the user holds what it may.
        auto t0 = std::chrono::steady_clock::now();
        twtest::RunResult q = m.tool("sc", {"query"}, 30s);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(q.exitCode, 0) << q.out;
        std::printf("[ flood ] %s: the user holds %lld, root's sc query took %lld ms\n", f.what, heldAtOnce,
                    static_cast<long long>(ms));
        EXPECT_GT(heldAtOnce, 0);
        EXPECT_LE(heldAtOnce, kShare) << "svcmgr took in more than the user's share";
        EXPECT_EQ(report.take(), f.held) << "after the idle time";
        waitpid(flooder, nullptr, 0);
    }
    // Nothing of the floods is left behind in svcmgr once the user is gone.
    for (int i = 0; i < 100 && hostile::StatusField(svcmgr, "Threads") > threadsBefore; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_LE(hostile::StatusField(svcmgr, "Threads"), threadsBefore);
}

TEST_F(HostileSvcmgr, OutOfDescriptorsItWaitsInsteadOfSpinning)
{
    ScratchUser user;
    TestMachine m;
    m.writeSetting("svcmgr.userconnections", "100000");  // the bound is not what this test is about
    m.writeSetting("svcmgr.useridle", "1500");
    // svcmgr gets few descriptors, so one user can use them all up.
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit few = saved;
    few.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &few);
    m.startSvcmgr();
    setrlimit(RLIMIT_NOFILE, &saved);
    pid_t svcmgr = SvcmgrPid(m);
    ASSERT_GT(svcmgr, 0);

    hostile::Report report;
    pid_t flooder = user.spawn([&] {
        std::vector<int> fds;
        for (int i = 0; i < 300; ++i)
            if (int fd = hostile::ConnectUnix(m.host("run/svcmgr.sock")); fd >= 0) fds.push_back(fd);
        report.put(static_cast<long long>(fds.size()));
        pause();
        return 0;
    });
    ASSERT_GT(report.take(), 64);
    // With its descriptors gone, svcmgr waits for some to be freed.
    long long before = hostile::CpuTicks(svcmgr);
    std::this_thread::sleep_for(1s);
    long long used = hostile::CpuTicks(svcmgr) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "svcmgr spun on its listener";
    // The idle ones go, and root is served again.
    twtest::RunResult q = m.tool("sc", {"query"}, 30s);
    EXPECT_EQ(q.exitCode, 0) << q.out;
    kill(flooder, SIGKILL);
    waitpid(flooder, nullptr, 0);
}

}  // namespace
