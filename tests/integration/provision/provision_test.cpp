// twprovision, the installer's stand-in: what it lays, and clear refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "test_machine.h"

namespace fs = std::filesystem;

namespace {

// Checks a machine laid by a real provisioning run and the tool's refusal of bad command lines.
// The first test builds a machine with an extra drive and inspects the result on disk and through
// the reg tool. The second starts the tool directly with one faulty argument list at a time and
// expects exit code 2, a message naming the fault and no machine folder.
TEST(Provision, LaysTheMachineTheServiceExpects)
{
    twtest::TestMachine m({"--drive", "d=/tmp"});
    EXPECT_EQ(fs::read_symlink(m.host("dosdevices/c:")), "../drive_c");
    EXPECT_EQ(fs::read_symlink(m.host("dosdevices/d:")), "/tmp");
    for (const char* f : {"drive_c/Windows/system32/sc.exe", "drive_c/Windows/system32/svcmgr.exe",
                          "drive_c/Windows/system32/zlibwapi.dll", "drive_c/Windows/system32/dbghelp.dll"})
        EXPECT_TRUE(fs::exists(m.host(f))) << f;
    EXPECT_TRUE(fs::exists(m.installDir() + "/keelhost.exe"));
    EXPECT_TRUE(twtest::IntegrityOk(m.databaseDir() + "/tasks.sqlite"));
    EXPECT_TRUE(twtest::IntegrityOk(m.databaseDir() + "/common.sqlite"));

    // Asks for the 32-bit view, so values laid just in the native view of HKLM\Software would not
    // be found here.
    auto r = m.tool("reg", {"query", "HKLM\\Software\\TWZaveduVoreva", "/reg:32"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("engine-sim.exe"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("C:\\Program Files\\Tidewell"), std::string::npos) << r.out;
}

TEST(Provision, RefusesBadArgumentsWithAClearMessage)
{
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char templ[] = "/tmp/twprov-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    twtest::FolderGuard dirGone(dir);
    struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--command"}, "option --command needs a value"},
        {{"--drive", "d"}, "bad drive 'd'"},
        {{"--drive", "c=/tmp"}, "drive c: is the machine's own"},
        {{"--drive", "e=/no/such/folder"}, "does not exist"},
        {{"--install", "Program Files"}, "bad install folder"},
    };
    for (const auto& c : cases) {
        // The machine folder is a child that does not exist yet, which lets the check after the
        // loop detect a run that started laying files before it refused.
        std::vector<std::string> argv = {twtest::BuildBin("twprovision"), "--machine", dir + "/m"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = twtest::Run(argv);
        EXPECT_EQ(r.exitCode, 2) << c.args[0];
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(dir + "/m")) << "nothing is laid when the arguments are bad";
}

}  // namespace
