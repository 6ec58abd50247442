// The capture driver's port and control socket against an ordinary user:
// a refused peer costs the driver nothing, and root is served meanwhile.
#include <gtest/gtest.h>

#include <windows.h>
#include <fltuser.h>

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

using namespace std::chrono_literals;
using twtest::RunResult;
using twtest::ScratchUser;
using twtest::TestMachine;

namespace {

// Connections the user opens to the port: enough that a buffer each would
// show by hundreds of megabytes. TW_HOSTILE_PORT_FLOOD raises it for a measurement.
int PortFlood()
{
    const char* n = std::getenv("TW_HOSTILE_PORT_FLOOD");
    return n ? std::atoi(n) : 400;
}

class HostilePort : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make an ordinary account";
        int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME, O_RDONLY);
        if (fd < 0) GTEST_SKIP() << "fanotify is not permitted here";
        close(fd);
        machine_ = std::make_unique<TestMachine>();
        machine_->startSvcmgr();
        RunResult r = machine_->tool("sc", {"create", "tallyflt", "binPath=", "C:\\Program Files\\Tidewell\\tallyflt.sys",
                                            "type=", "filesys", "start=", "demand"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        r = machine_->tool("fltmc", {"load", "tallyflt"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        if (machine_->tool("fltmc", {"instances"}).out.find("C:") == std::string::npos) {
            r = machine_->tool("fltmc", {"attach", "tallyflt", "C:"});
            ASSERT_EQ(r.exitCode, 0) << r.out;
        }
        machine_->pointLayer();
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE svc = scm ? OpenServiceW(scm, u"tallyflt", SERVICE_QUERY_STATUS) : nullptr;
        SERVICE_STATUS_PROCESS sp{};
        DWORD needed = 0;
        if (svc) QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed);
        driver_ = pid_t(sp.dwProcessId);
        if (svc) CloseServiceHandle(svc);
        if (scm) CloseServiceHandle(scm);
        ASSERT_GT(driver_, 0);
        // The user keeps thousands of connections open.
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 16384);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    void TearDown() override
    {
        if (machine_) machine_->tool("fltmc", {"unload", "tallyflt"});
        machine_.reset();
    }

    std::unique_ptr<TestMachine> machine_;
    pid_t driver_ = 0;
};

TEST_F(HostilePort, ARefusedPeerCostsTheDriverNothingAndRootIsServed)
{
    ScratchUser user;
    const std::string port = machine_->host("run/ports/ZIVodPort");
    const std::string control = machine_->host("run/fltmgr/tallyflt.ctl");
    const long long rssBefore = hostile::StatusField(driver_, "VmRSS");
    const long long threadsBefore = hostile::StatusField(driver_, "Threads");

    struct Attack {
        const char* what;
        std::string socket;
        int type;
        int count;
    };
    const std::vector<Attack> attacks = {
        {"silent connections to the port", port, SOCK_SEQPACKET, PortFlood()},
        {"silent connections to the control socket", control, SOCK_SEQPACKET, 200},
    };
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.what);
        hostile::Report report;
        pid_t flooder = user.spawn([&] {
            std::vector<int> fds;
            // The listener's backlog is short: a full one is tried again.
            for (int tries = 0; int(fds.size()) < a.count && tries < a.count * 50; ++tries) {
                int fd = hostile::ConnectUnix(a.socket, a.type);
                if (fd >= 0) fds.push_back(fd);
                else std::this_thread::sleep_for(100us);
            }
            report.put(static_cast<long long>(fds.size()));
            pause();
            return 0;
        });
        long long made = report.take();
        EXPECT_GE(made, a.count / 2);
        // While the user holds them: the driver has spent nothing on them, and
        // root's questions are answered in full.
        long long rss = hostile::StatusField(driver_, "VmRSS"), threads = hostile::StatusField(driver_, "Threads");
        std::printf("[ port ] %s: %lld made; driver VmRSS %lld kB (before %lld), threads %lld (before %lld)\n", a.what,
                    made, rss, rssBefore, threads, threadsBefore);
        EXPECT_LT(rss - rssBefore, 32 * 1024) << "kB grown";
        EXPECT_LE(threads, threadsBefore + 2);
        auto t0 = std::chrono::steady_clock::now();
        RunResult inst = machine_->tool("fltmc", {"instances"}, 30s);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        std::printf("[ port ] root's fltmc instances took %lld ms\n", static_cast<long long>(ms));
        EXPECT_EQ(inst.exitCode, 0) << inst.out;
        EXPECT_NE(inst.out.find("tallyflt"), std::string::npos) << inst.out;
        kill(flooder, SIGKILL);
        waitpid(flooder, nullptr, 0);
    }

    // What the user is told, through the real calls and the real tool.
    EXPECT_EQ(user.run([&] {
                  HANDLE h = nullptr;
                  return FilterConnectCommunicationPort(u"\\ZIVodPort", 0, nullptr, 0, nullptr, &h) == E_ACCESSDENIED
                             ? 0
                             : 1;
              }),
              0);
    twtest::SplitResult asUser = twtest::RunSplit(twtest::BuildBin("fltmc"), {"fltmc", "instances"},
                                                  machine_->dir(), user.uid());
    EXPECT_NE(asUser.code, 0) << asUser.out;
    EXPECT_NE(asUser.out.find("0x80070005"), std::string::npos) << asUser.out;
    EXPECT_NE(asUser.out.find("Access is denied."), std::string::npos) << asUser.out;
    // Root's own client still connects.
    HANDLE h = nullptr;
    EXPECT_EQ(FilterConnectCommunicationPort(u"\\ZIVodPort", 0, nullptr, 0, nullptr, &h), S_OK);
    if (h) CloseHandle(h);
}

}  // namespace
