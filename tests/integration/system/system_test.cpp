// The whole system on a provisioned machine: a real svcmgr, keelhost
// installed by "/install" (which brings the driver in through tallyflt.inf and
// rundll32), the real driver capturing the test's file changes through the
// live source, the stand-in engine fetching, acknowledging and reporting
// them, and "/uninstall" taking everything away again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "journal.h"
#include "journal_fixture.h"
#include "sql_rows.h"
#include "test_machine.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using enginetest::Rows;
using enginetest::stored;
using twtest::TestMachine;

namespace {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

void WriteFile(const std::string& host, const std::string& text)
{
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream(host) << text;
}

class System : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (services, the driver's port, a network namespace)";
        scratch_ = (fs::temp_directory_path() / "tw-system-XXXXXX").string();
        ASSERT_NE(::mkdtemp(scratch_.data()), nullptr);
    }
    void TearDown() override
    {
        machine_.reset();
        std::error_code ec;
        if (!scratch_.empty()) fs::remove_all(scratch_, ec);
    }

    // A machine whose engine plays the script file (written before the
    // service starts) and then backs up what get_data gives it, with the sync
    // folder C:\Sync and a removable drive D:.
    void provision()
    {
        fs::create_directories(scratch_ + "/d");
        const std::string engine = "\"C:\\Program Files\\Tidewell\\engine-sim.exe\" --backup --sync-folder C:\\Sync "
                                   "--poll-ms 200 --log " + log() + " --script " + scratch_ + "/script";
        machine_ = std::make_unique<TestMachine>(std::vector<std::string>{"--command", engine, "--drive",
                                                                          "D=" + scratch_ + "/d"});
        machine_->writeSetting("drive.d.type", "removable");
        fs::create_directories(machine_->host("drive_c/Sync/Deep"));
        std::ofstream(machine_->installDir() + "/settings/ifolder.db") << "C:\\Sync";
    }
    std::string log() const { return scratch_ + "/engine.log"; }
    std::string engineLog() const { return twtest::ReadFile(log()); }
    std::string tasks() const { return machine_->databaseDir() + "/tasks.sqlite"; }
    Rows filterRow(const std::string& path) const
    {
        return enginetest::QueryRows(tasks(), "select flags, state from filter where hash=" + stored(path));
    }
    Rows cacheOps(const std::string& path) const
    {
        return enginetest::QueryRows(tasks(), "select op from cache where hash=" + stored(path) + " order by \"index\"");
    }
    twtest::RunResult keelhost(const std::string& mode) const
    {
        return machine_->run({machine_->installDir() + "/keelhost.exe", mode}, 120s);
    }
    // The registry keys of both services, as reg lists them.
    bool serviceKey(const std::string& name) const
    {
        return machine_->tool("reg", {"query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name}).exitCode == 0;
    }

    std::string scratch_;
    std::unique_ptr<TestMachine> machine_;
};

TEST_F(System, AChangeTravelsFromTheDiskToTheEngineAndBackAsASyncState)
{
    provision();
    std::ofstream(scratch_ + "/script") << "get_status\n"
                                           "get_volumes\n"
                                           "set_flags removable false\n"
                                           "set_filters 1\n"
                                           "C:\\Sync\\Skip\n"
                                           "@write " << machine_->host("drive_c/Sync/engine.txt") << "\n"
                                        << "@wait " << scratch_ << "/go\n";
    enginetest::QueryRows(machine_->databaseDir() + "/common.sqlite",
                          "insert into files (hash) values (" + stored("C:\\Sync\\private.txt") + ")");
    machine_->startSvcmgr();

    ASSERT_EQ(keelhost("/install").exitCode, 0);
    ASSERT_TRUE(machine_->waitState("keelhost", "RUNNING"));
    ASSERT_TRUE(machine_->waitState("tallyflt", "RUNNING"));
    EXPECT_NE(machine_->tool("sc", {"qc", "keelhost"}).out.find("\"C:\\Program Files\\Tidewell\\keelhost.exe\""),
              std::string::npos);

    // The engine connects after the service's 20-second pause and plays its script.
    ASSERT_TRUE(WaitFor([&] { return engineLog().find("# waiting for") != std::string::npos; }, 60s)) << engineLog();
    const std::string opening = engineLog();
    EXPECT_NE(opening.find("< status ok"), std::string::npos) << opening;
    EXPECT_NE(opening.find("\tC:"), std::string::npos) << opening;

    // Changes the journal must not see come first, so that once the last
    // change is journaled every earlier one has been handled.
    WriteFile(machine_->host("drive_c/Sync/Skip/c.txt"), "excluded folder");
    WriteFile(scratch_ + "/d/d.txt", "excluded volume type");
    WriteFile(machine_->host("drive_c/Sync/private.txt"), "excluded by the engine");
    WriteFile(machine_->host("drive_c/Sync/a.txt"), "hello");
    WriteFile(machine_->host("drive_c/Sync/Deep/e.txt"), "in a folder older than the journal");
    WriteFile(machine_->host("drive_c/Sync/Sub/b.txt"), "below a folder");
    ASSERT_TRUE(WaitFor([&] { return !cacheOps("C:\\Sync\\Sub\\b.txt").empty(); }, 10s));

    const std::string newRefresh = std::to_string(FLAG_NEW | FLAG_REFRESH);
    EXPECT_EQ(filterRow("C:\\Sync\\a.txt"), (Rows{{newRefresh, "1"}}));
    EXPECT_EQ(cacheOps("C:\\Sync\\a.txt"), (Rows{{"8"}}));
    EXPECT_EQ(filterRow("C:\\Sync\\Sub"), (Rows{{std::to_string(FLAG_NEW | FLAG_REFRESH | FLAG_DIR), "2"}}));
    for (const char* untouched :
         {"C:\\Sync\\Skip\\c.txt", "D:\\d.txt", "C:\\Sync\\private.txt", "C:\\Sync\\engine.txt"}) {
        EXPECT_TRUE(filterRow(untouched).empty()) << untouched;
        EXPECT_TRUE(cacheOps(untouched).empty()) << untouched;
    }

    // The engine takes the entries, acknowledges them and reports the files synchronised.
    std::ofstream(scratch_ + "/go") << "";
    ASSERT_TRUE(WaitFor([&] { return filterRow("C:\\Sync\\Sub\\b.txt") == Rows{{newRefresh, "2"}}; }, 20s))
        << engineLog();
    ASSERT_TRUE(WaitFor([&] { return filterRow("C:\\Sync\\a.txt") == Rows{{newRefresh, "2"}}; }, 20s)) << engineLog();
    const std::string a = std::to_string(enginetest::hashOf("C:\\Sync\\a.txt"));
    const std::string traffic = engineLog();
    EXPECT_NE(traffic.find("\t" + a + "\twrite\tnew refresh\t"), std::string::npos) << traffic;
    EXPECT_NE(traffic.find("> last_processed_index"), std::string::npos) << traffic;
    EXPECT_NE(traffic.find("> sync_state 2 C:\\Sync\\a.txt"), std::string::npos) << traffic;
    // Deep, older than the journal, had no row: synchronised along with its
    // file, and its notice reached the engine through get_data.
    const std::string deep = std::to_string(enginetest::hashOf("C:\\Sync\\Deep"));  // unsigned on the wire
    EXPECT_TRUE(WaitFor([&] { return engineLog().find("\t" + deep + "\tnop\t") != std::string::npos; }, 10s))
        << engineLog();
    EXPECT_EQ(filterRow("C:\\Sync\\Deep"), (Rows{{std::to_string(FLAG_DIR | FLAG_REFRESH), "2"}}));

    // A deleted folder takes its rows with it.
    fs::remove_all(machine_->host("drive_c/Sync/Sub"));
    EXPECT_TRUE(WaitFor([&] { return filterRow("C:\\Sync\\Sub\\b.txt").empty(); }, 10s));
    EXPECT_TRUE(cacheOps("C:\\Sync\\Sub\\b.txt").empty());

    // Removal: no service, no driver, no registry entry of either.
    ASSERT_EQ(keelhost("/uninstall").exitCode, 0);
    EXPECT_FALSE(serviceKey("keelhost"));
    EXPECT_FALSE(serviceKey("tallyflt"));
    EXPECT_FALSE(fs::exists(machine_->host("drive_c/Windows/system32/drivers/tallyflt.sys")));
    EXPECT_NE(engineLog().find("< quit"), std::string::npos);
    EXPECT_TRUE(twtest::IntegrityOk(tasks()));
}

}  // namespace
