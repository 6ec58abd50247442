// engine-sim as the real keelhost's engine: started from "command", it plays
// its script once the service has connected (after the service's own 20-second
// pause) and hears "quit" when the service stops.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "probe_machine.h"
#include "netns.h"
#include "test_machine.h"

namespace fs = std::filesystem;

TEST(EngineSimWithService, ServesTheServiceFromItsCommandUntilQuit)
{
    if (!nstest::EnterPrivateNetwork()) GTEST_SKIP() << "needs root (service, network namespace)";
    std::string out = (fs::temp_directory_path() / "tw-engine-sim-svc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(out.data()), nullptr);
    twtest::FolderGuard outGone(out);
    std::ofstream(out + "/script") << "get_status\n"
                                      "ifolder_path C:\\Sync\\\n"
                                      "get_data\n";
    std::string log = out + "/engine.log";
    {
        twtest::TestMachine m({"--command", "\"C:\\Program Files\\Tidewell\\engine-sim.exe\" --log " + log +
                                                " --script " + out + "/script"});
        m.startSvcmgr();
        m.createKeelhost();
        ASSERT_EQ(m.tool("sc", {"start", "keelhost"}).exitCode, 0);
        ASSERT_TRUE(m.waitState("keelhost", "RUNNING"));
        // The service waits 20 s before it connects; the script follows at once.
        ASSERT_TRUE(lt::WaitUntil([&] { return lt::ReadFile(log).find("< data_recnb=") != std::string::npos; },
                                  std::chrono::seconds(60)))
            << lt::ReadFile(log);
        ASSERT_EQ(m.tool("sc", {"stop", "keelhost"}).exitCode, 0);
        ASSERT_TRUE(m.waitState("keelhost", "STOPPED"));
    }
    std::string text = lt::ReadFile(log);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("# ", 0) != 0) lines.push_back(line);
    std::vector<std::string> expected = {
        "< isdriver version=1.5",
        "> connect ok",
        "> get_status",
        "< status no driver",
        "> ifolder_path C:\\Sync\\",
        "< ok",
        "> get_data",
        "< data_recnb=0",
        "< quit",
    };
    EXPECT_EQ(lines, expected) << text;
}
