// File modes of a provisioned machine against an ordinary user: nothing root
// runs may be replaced by them, whatever umask root had.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "scratch_user.h"
#include "test_machine.h"

namespace fs = std::filesystem;
using twtest::RunResult;
using twtest::ScratchUser;
using twtest::TestMachine;

namespace {

// Sets the umask for the scope (the programs the test starts inherit it).
struct Umask {
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A root folder every account may add to, as /tmp is.
std::string SharedBase()
{
    std::string templ = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/twshared-XXXXXX");
    if (!::mkdtemp(templ.data())) return {};
    ::chmod(templ.c_str(), 01777);
    return templ;
}

RunResult Provision(const std::string& machine)
{
    std::string bin = twtest::BuildBin("");
    bin.pop_back();
    return twtest::Run({twtest::BuildBin("twprovision"), "--machine", machine, "--bin", bin}, machine);
}

class HostileMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make an ordinary account";
    }
};

TEST_F(HostileMachine, ProvisionedUnderAnOpenUmaskNothingRootRunsCanBeReplaced)
{
    ScratchUser user;
    Umask open(0);
    TestMachine m;

    // Nothing of the machine is writable by another account (users/, where
    // each account makes its own hive, is sticky, as /tmp is).
    for (const auto& e : fs::recursive_directory_iterator(m.dir())) {
        if (e.is_symlink() || ModeOf(e.path()) == 01777) continue;
        EXPECT_EQ(ModeOf(e.path()) & 022, 0) << e.path() << " has mode " << std::oct << ModeOf(e.path());
    }
    EXPECT_EQ(ModeOf(m.dir()), 0755u);
    EXPECT_EQ(ModeOf(m.host("drive_c/Windows/system32")), 0755u);
    EXPECT_EQ(ModeOf(m.installDir() + "/keelhost.exe"), 0755u);
    EXPECT_EQ(ModeOf(m.databaseDir()), 0755u);
    EXPECT_EQ(ModeOf(m.databaseDir() + "/tasks.sqlite"), 0644u);

    const std::string keelhost = m.installDir() + "/keelhost.exe";
    const std::string mine = "/tmp/" + user.name() + "-keelhost";
    struct Attack {
        const char* what;
        std::function<bool()> attempt;  // as the user: true when it worked
    };
    const std::vector<Attack> attacks = {
        {"write into keelhost.exe", [&] { return ::open(keelhost.c_str(), O_WRONLY | O_TRUNC) >= 0; }},
        {"rename another program over keelhost.exe",
         [&] {
             std::ofstream(mine) << "#!/bin/sh\n";
             return ::rename(mine.c_str(), keelhost.c_str()) == 0;
         }},
        {"remove keelhost.exe", [&] { return ::unlink(keelhost.c_str()) == 0; }},
        {"add a program to system32",
         [&] { return ::open(m.host("drive_c/Windows/system32/sc2.exe").c_str(), O_CREAT | O_WRONLY, 0755) >= 0; }},
        {"rename drive_c", [&] { return ::rename(m.host("drive_c").c_str(), m.host("drive_x").c_str()) == 0; }},
        {"point drive C: elsewhere", [&] { return ::unlink(m.host("dosdevices/c:").c_str()) == 0; }},
        {"add a file to the database folder",
         [&] { return ::open((m.databaseDir() + "/x").c_str(), O_CREAT | O_WRONLY, 0644) >= 0; }},
        {"write the journal", [&] { return ::open((m.databaseDir() + "/tasks.sqlite").c_str(), O_WRONLY) >= 0; }},
    };
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.what);
        EXPECT_EQ(user.run([&] { return a.attempt() ? 1 : 0; }), 0);
    }
    std::remove(mine.c_str());

    // svcmgr started under the same umask hands its services 022.
    m.startSvcmgr();
    m.createKeelhost();
    ASSERT_EQ(m.tool("sc", {"start", "keelhost"}).exitCode, 0);
    ASSERT_TRUE(m.waitState("keelhost", "RUNNING"));
    std::ifstream status("/proc/" + std::to_string(m.keelhostPid()) + "/status");
    std::string line, umaskLine;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) umaskLine = line;
    EXPECT_EQ(umaskLine, "Umask:\t0022");
}

TEST_F(HostileMachine, ProvisioningRefusesAFolderAnotherAccountCouldChange)
{
    ScratchUser user;
    const std::string base = SharedBase();
    ASSERT_FALSE(base.empty());
    twtest::FolderGuard baseGone(base);
    struct Case {
        const char* what;
        std::function<std::string()> prepare;  // returns the machine folder
        bool refused;
    };
    const std::vector<Case> cases = {
        {"made by the user",
         [&] {
             std::string dir = base + "/by-user";
             user.run([&] { return ::mkdir(dir.c_str(), 0755); });
             return dir;
         },
         true},
        {"root's, open to all",
         [&] {
             std::string dir = base + "/open";
             ::mkdir(dir.c_str(), 0755);
             ::chmod(dir.c_str(), 0777);
             return dir;
         },
         true},
        {"root's, inside a folder of the user",
         [&] {
             std::string parent = base + "/user-parent";
             user.run([&] { return ::mkdir(parent.c_str(), 0755); });
             std::string dir = parent + "/machine";
             ::mkdir(dir.c_str(), 0700);
             return dir;
         },
         true},
        {"root's, not there yet, below the user's folder",
         [&] { return base + "/user-parent/later/machine"; }, true},
        {"root's, in a shared sticky folder", [&] { return base + "/fine"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = c.prepare();
        RunResult r = Provision(dir);
        if (c.refused) {
            EXPECT_EQ(r.exitCode, 1) << r.out;
            EXPECT_NE(r.out.find("twprovision: refusing the machine folder"), std::string::npos) << r.out;
            EXPECT_FALSE(fs::exists(dir + "/drive_c")) << r.out;
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.out;
        }
    }
}

}  // namespace
