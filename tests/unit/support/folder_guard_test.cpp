// The test support's folders go whichever way a test ends: at the end of the
// fixture, when its construction fails halfway, and when the test process is
// killed (as a time-out does).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "folder_guard.h"
#include "scratch_machine.h"
#include "test_machine.h"

namespace fs = std::filesystem;

namespace {

class FolderGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tw-guard-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
    }
    void TearDown() override { twtest::RemoveFolder(base); }

    // A folder with a read-only folder and file inside.
    std::string MakeFolder(const std::string& name) const
    {
        std::string dir = base + "/" + name;
        fs::create_directories(dir + "/locked/deeper");
        std::ofstream(dir + "/locked/deeper/file") << "x";
        chmod((dir + "/locked/deeper/file").c_str(), 0400);
        chmod((dir + "/locked/deeper").c_str(), 0500);
        chmod((dir + "/locked").c_str(), 0500);
        return dir;
    }

    // Runs `body` in a child and returns its exit status (-signal when killed).
    template <class F>
    static int InChild(F body)
    {
        pid_t pid = fork();
        if (pid == 0) _exit(body());
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    std::string base;
};

TEST_F(FolderGuardTest, TheFolderGoesAtTheEndUnlessKept)
{
    const std::string gone = MakeFolder("gone"), kept = MakeFolder("kept");
    {
        twtest::FolderGuard a(gone), b(kept);
        b.keep();
    }
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(kept + "/locked/deeper/file"));
}

TEST_F(FolderGuardTest, AKilledTestsFolderGoesToo)
{
    const std::string dir = MakeFolder("killed");
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        twtest::FolderGuard guard(dir);
        char ready = 1;
        if (write(pipeFds[1], &ready, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char ready = 0;
    ASSERT_EQ(read(pipeFds[0], &ready, 1), 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(twtest::WaitUntil([&] { return !fs::exists(dir); }, std::chrono::seconds(10)));
}

TEST_F(FolderGuardTest, MachinesWhoseMakingFailsLeaveNothing)
{
    // In a child of its own: $TMPDIR names where the machines go.
    int status = InChild([&] {
        setenv("TMPDIR", base.c_str(), 1);
        try {
            twtest::TestMachine m({"--no-such-option"});
            return 1;  // provisioning should have refused
        } catch (const std::runtime_error&) {
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::is_empty(base));
}

}  // namespace
