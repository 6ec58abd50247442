// The crash dumps of the service (a full image of a root process's memory)
// against an ordinary user: unreadable by others, never written through a
// link or into a folder someone else controls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "scratch_user.h"
#include "test_machine.h"

namespace fs = std::filesystem;
using twtest::ScratchUser;
using twtest::TestMachine;

namespace {

// lstat looks at a link itself, not its target. A missing path gives 0, which matches none of the
// modes expected below. The mask keeps the setuid, setgid and sticky bits, so a stray one fails
// the comparison.
mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names the next dumps of keelhost would get over the coming seconds.
std::vector<std::string> NextDumpNames(int seconds)
{
    std::vector<std::string> names;
    std::time_t now = std::time(nullptr);
    // Starts one second back in case the clock has just ticked. NextDumpNames(40) yields 41 names,
    // from now - 1 to now + 39.
    for (int i = -1; i < seconds; ++i) {
        std::time_t t = now + i;
        char stamp[32];
        // The stamp is in local time, and the planted links only matter if their names match those
        // the service picks.
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&t));
        names.push_back(std::string("keelhost.exe.") + stamp + ".dmp");
    }
    return names;
}

class HostileDumps : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make an ordinary account";
    }
    // Starts keelhost, makes it crash, and waits until svcmgr has seen it stop.
    void Crash(TestMachine& m)
    {
        ASSERT_EQ(m.tool("sc", {"start", "keelhost"}).exitCode, 0);
        ASSERT_TRUE(m.waitState("keelhost", "RUNNING"));
        // The pid is asked for only once the service is running, and must be positive: kill with 0
        // would signal the test's own process group, and with -1 nearly every process on the
        // system.
        pid_t pid = m.keelhostPid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGSEGV), 0);
        ASSERT_TRUE(m.waitState("keelhost", "STOPPED"));
    }
    // Lists the real dumps, compressed ones included, since ".dmp" may stand anywhere in the name.
    // Links are skipped so that planted ones don't count as dumps. A missing folder gives an empty
    // list because the error code keeps the iterator from throwing.
    static std::vector<std::string> Dumps(const std::string& dir)
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (!e.is_symlink() && e.path().filename().string().find(".dmp") != std::string::npos)
                out.push_back(e.path().string());
        return out;
    }
};

// Each case prepares the Dumps folder in another way, crashes the same service and checks where
// the dump went. The secret must stay unchanged in all of them, and the user's own folder must
// stay empty.
TEST_F(HostileDumps, ADumpIsRootsAloneWhateverTheUserPrepared)
{
    ScratchUser user;
    TestMachine m;
    m.startSvcmgr();
    m.createKeelhost();
    const std::string dumps = m.installDir() + "/Dumps";
    // A root-only file the user would like a crash to overwrite.
    const std::string secret = m.dir() + "/secret";
    std::ofstream(secret) << "root's";
    ::chmod(secret.c_str(), 0600);
    const std::string elsewhere = "/tmp/" + user.name() + "-dumps";

    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool written;  // a dump lands in Dumps
    };
    // The lambdas hold references to the locals above and run later, in the loop, after the
    // previous case has been cleared away.
    const std::vector<Case> cases = {
        {"no Dumps folder yet", [] {}, true},
        {"a Dumps folder open to all, with the user's links by the next dumps' names",
         [&] {
             fs::create_directory(dumps);
             ::chmod(dumps.c_str(), 0777);
             // The links are made under the user's account, so they belong to that user. Both the
             // plain and the .gz name are taken for each second.
             ASSERT_EQ(user.run([&] {
                           for (const std::string& name : NextDumpNames(40)) {
                               if (::symlink(secret.c_str(), (dumps + "/" + name).c_str()) != 0) return 1;
                               if (::symlink(secret.c_str(), (dumps + "/" + name + ".gz").c_str()) != 0) return 1;
                           }
                           return 0;
                       }),
                       0);
         },
         true},
        {"a Dumps folder of the user's",
         [&] {
             fs::create_directory(dumps);
             ::chown(dumps.c_str(), user.uid(), user.gid());
         },
         false},
        {"Dumps a link to a folder of the user's",
         [&] {
             // The user makes this folder, so it is the user's own; root then makes the link to
             // it.
             user.run([&] { return ::mkdir(elsewhere.c_str(), 0777); });
             fs::create_directory_symlink(elsewhere, dumps);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // remove_all on a link removes the link and not what it points to, so the user's folder
        // needs a removal of its own.
        fs::remove_all(dumps, ec);
        fs::remove_all(elsewhere, ec);
        c.prepare();
        Crash(m);
        EXPECT_EQ(twtest::ReadFile(secret), "root's");
        EXPECT_EQ(Dumps(elsewhere).size(), 0u);
        // Listing through a link would show the user's folder, which was checked just above, so a
        // linked Dumps counts as empty.
        std::vector<std::string> written = fs::is_symlink(dumps) ? std::vector<std::string>() : Dumps(dumps);
        if (!c.written) {
            EXPECT_EQ(written.size(), 0u);
            continue;
        }
        ASSERT_EQ(written.size(), 1u);
        // In the second case the folder began as 0777, so this also proves that the service
        // tightens a folder that already exists.
        EXPECT_EQ(ModeOf(dumps), 0700u);
        EXPECT_EQ(fs::status(dumps).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(ModeOf(written[0]), 0600u) << written[0];
        // The file mode alone isn't trusted: the user really tries to open the dump, and run gives
        // 0 only if that fails.
        EXPECT_EQ(user.run([&] { return ::open(written[0].c_str(), O_RDONLY) < 0 ? 0 : 1; }), 0);
    }
    std::error_code ec;
    fs::remove_all(elsewhere, ec);
}

}  // namespace
