// The whole system when things go wrong: the driver unloaded under the
// running service, and the service killed in the middle of a burst of
// changes and started again.
#include <signal.h>

#include <atomic>
#include <set>

#include "system_fixture.h"

namespace systemtest {
namespace {

using Faults = System;

TEST_F(Faults, TheServiceKeepsServingTheEngineWhenTheDriverGoesAway)
{
    provision();
    std::ofstream(scratch_ + "/script") << "@wait " << scratch_ << "/go\n"
                                        << "get_status\n"
                                           "get_data\n";
    machine_->startSvcmgr();
    ASSERT_EQ(keelhost("/install").exitCode, 0);
    ASSERT_TRUE(machine_->waitState("keelhost", "RUNNING"));
    // Running is reported before the startup: the driver is there once keelhost loaded it.
    ASSERT_TRUE(machine_->waitState("tallyflt", "RUNNING"));
    WriteFile(machine_->host("drive_c/Sync/before.txt"), "journaled");
    ASSERT_TRUE(WaitFor([&] { return !cacheOps("C:\\Sync\\before.txt").empty(); }, 10s));

    // The driver goes (as fltmc would unload it); the fetch thread finds its
    // port gone and ends, nothing else changes.
    ASSERT_EQ(machine_->tool("sc", {"stop", "tallyflt"}).exitCode, 0);
    ASSERT_TRUE(machine_->waitState("tallyflt", "STOPPED"));
    WriteFile(machine_->host("drive_c/Sync/after.txt"), "nobody captures this");
    std::this_thread::sleep_for(500ms);

    std::ofstream(scratch_ + "/go") << "";
    ASSERT_TRUE(WaitFor([&] { return engineLog().find("< data_recnb=") != std::string::npos; }, 60s)) << engineLog();
    const std::string traffic = engineLog();
    EXPECT_NE(traffic.find("< status ok"), std::string::npos) << traffic;
    EXPECT_NE(traffic.find("C:\\Sync\\before.txt"), std::string::npos) << traffic;
    EXPECT_TRUE(filterRow("C:\\Sync\\after.txt").empty());
    EXPECT_TRUE(machine_->waitState("keelhost", "RUNNING", 1s));

    ASSERT_EQ(machine_->tool("sc", {"stop", "keelhost"}).exitCode, 0);
    ASSERT_TRUE(machine_->waitState("keelhost", "STOPPED"));
    EXPECT_NE(machine_->tool("sc", {"query", "keelhost"}).out.find("WIN32_EXIT_CODE    : 0"), std::string::npos);
    EXPECT_TRUE(twtest::IntegrityOk(tasks()));
}

// kill -9 in the middle of a burst: what was journaled stays, the journal is
// intact, and what changed while the service was down waits in the driver's
// queue for the restart. Only records drained into the service's buffers
// and not yet committed can be lost; the test counts them.
TEST_F(Faults, AKilledServiceLosesAtMostItsUncommittedBuffers)
{
    provision();
    std::ofstream(scratch_ + "/script") << "";
    machine_->startSvcmgr();
    ASSERT_EQ(keelhost("/install").exitCode, 0);
    ASSERT_TRUE(machine_->waitState("keelhost", "RUNNING"));
    ASSERT_TRUE(machine_->waitState("tallyflt", "RUNNING"));
    const pid_t first = machine_->keelhostPid();
    ASSERT_NE(first, 0);

    // A steady stream of new files; the service is killed once the journal
    // has taken some of them, and the stream goes on while it is down.
    const int kFiles = 4000;
    auto name = [](int i) { return "C:\\Burst\\f" + std::to_string(i) + ".txt"; };
    auto journaled = [&] {
        std::set<std::string> paths;
        for (const auto& row : enginetest::QueryRows(tasks(), "select path from filter where path like 'C:\\Burst\\%'"))
            paths.insert(row.at(0));
        return paths;
    };
    fs::create_directories(machine_->host("drive_c/Burst"));
    std::atomic<int> written{0};
    std::atomic<bool> draining{false};
    std::thread writer([&] {
        for (int i = 0; i < kFiles; ++i) {
            WriteFile(machine_->host("drive_c/Burst/f" + std::to_string(i) + ".txt"), "x");
            written = i + 1;
            // The stream goes on once the service is seen draining it, so
            // the kill falls inside it however slowly the service started.
            if (i == 200) WaitFor([&] { return draining.load(); }, 30s);
            std::this_thread::sleep_for(300us);
        }
    });
    draining = WaitFor([&] { return journaled().size() >= 100; }, 30s);
    const bool some = draining && WaitFor([&] { return journaled().size() >= 300; }, 30s);
    const int writtenAtKill = written.load();
    EXPECT_EQ(::kill(first, SIGKILL), 0);
    // The service drains as records come, so a file written while the kill
    // is on its way may still have been taken by it: only files begun once
    // the process is gone surely changed while the service was down.
    ASSERT_TRUE(WaitFor([&] { return ::kill(first, 0) != 0; }, 10s));
    const int writtenAtDeath = written.load() + 1;  // the one being written then may have begun before
    writer.join();
    ASSERT_TRUE(some);
    ASSERT_TRUE(machine_->waitState("keelhost", "STOPPED"));
    ASSERT_LT(writtenAtDeath, kFiles) << "the burst ended before the service was gone";

    EXPECT_TRUE(twtest::IntegrityOk(tasks()));
    const std::set<std::string> atTheKill = journaled();

    ASSERT_EQ(machine_->tool("sc", {"start", "keelhost"}).exitCode, 0);
    ASSERT_TRUE(machine_->waitState("keelhost", "RUNNING"));
    ASSERT_TRUE(WaitFor([&] { return journaled().count(name(kFiles - 1)) == 1; }, 30s));
    const std::set<std::string> after = journaled();

    for (const std::string& p : atTheKill) EXPECT_EQ(after.count(p), 1u) << p << " was lost after the restart";
    for (int i = writtenAtDeath; i < kFiles; ++i)
        EXPECT_EQ(after.count(name(i)), 1u) << name(i) << " changed while the service was down";
    int lost = 0;
    for (int i = 0; i < writtenAtDeath; ++i) lost += after.count(name(i)) == 0;
    RecordProperty("journaled_at_kill", static_cast<int>(atTheKill.size()));
    RecordProperty("lost_in_buffers", lost);
    std::printf("%d files written when the service was killed: %zu journaled, %d lost with its buffers\n",
                writtenAtKill, atTheKill.size(), lost);
    // What can be lost is what the service held drained and uncommitted:
    // never more than what the journal had not yet seen at the kill.
    EXPECT_LE(lost, writtenAtDeath - static_cast<int>(atTheKill.size()));
    EXPECT_TRUE(twtest::IntegrityOk(tasks()));
}

}  // namespace
}  // namespace systemtest
