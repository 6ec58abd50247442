// The real service crashing under the real service manager: keelhost.exe in
// its install folder gets a fatal signal and leaves one compressed dump in
// the Dumps folder beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "name_pattern.h"
#include "test_machine.h"

namespace {

TEST(CrashDumpService, KeelhostLeavesOneCompressedDump)
{
    twtest::TestMachine m;
    m.startSvcmgr();
    m.createKeelhost();
    twtest::RunResult r = m.tool("sc", {"start", "keelhost"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ASSERT_TRUE(m.waitState("keelhost", "RUNNING"));
    pid_t pid = m.keelhostPid();
    ASSERT_NE(pid, 0);
    ASSERT_EQ(kill(pid, SIGSEGV), 0);
    EXPECT_TRUE(m.waitState("keelhost", "STOPPED"));

    std::vector<std::string> dumps;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(m.installDir() + "/Dumps", ec))
        dumps.push_back(e.path().filename().string());
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_TRUE(twtest::MatchesPattern(dumps[0], "keelhost.exe.########-######.dmp.gz")) << dumps[0];

    // It is a dump of that process, with the access violation in it.
    gzFile g = gzopen((m.installDir() + "/Dumps/" + dumps[0]).c_str(), "rb");
    ASSERT_NE(g, nullptr);
    std::string head(1 << 16, '\0');
    int n = gzread(g, head.data(), static_cast<unsigned>(head.size()));
    gzclose(g);
    ASSERT_GT(n, 16);
    head.resize(static_cast<size_t>(n));
    EXPECT_EQ(head.compare(0, 8, std::string("TWDUMP\0\1", 8)), 0);
    EXPECT_NE(head.find("pid=" + std::to_string(pid) + "\n"), std::string::npos);
    EXPECT_NE(head.find("keelhost.exe"), std::string::npos);
}

}  // namespace
