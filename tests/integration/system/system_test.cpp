// The whole system on a provisioned machine: a real svcmgr, keelhost
// installed by "/install" (which brings the driver in through tallyflt.inf and
// rundll32), the real driver capturing the test's file changes through the
// live source, the stand-in engine fetching, acknowledging and reporting
// them, and "/uninstall" taking everything away again.
#include "system_fixture.h"

namespace systemtest {
namespace {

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
}  // namespace systemtest
