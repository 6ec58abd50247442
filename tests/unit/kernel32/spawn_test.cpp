// The layer's one spawner, as CreateProcess and svcmgr use it: what the child
// gets, and how a failure on either side of the fork comes back.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tw/spawn.h"

namespace {

// Calls tw::proc::spawn directly and checks what the child receives and how failures are reported.
// Tests fill in only the request fields they are about; run() adds the shell, the script and an
// output file, waits for the end and returns exit status and text. Tests of failing starts call
// spawn themselves, since run() expects success. Files live in a folder made afresh for each test.
class Spawn : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tw-spawn-XXXXXX";
        // mkdtemp writes the chosen name into the array, so the path is copied only afterwards.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs `script` under /bin/sh with its output in a file; the exit status
    // and the output.
    std::pair<int, std::string> run(tw::proc::SpawnRequest r, const std::string& script)
    {
        std::string out = dir_ + "/out";
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Overwrites program, argv and output whatever the caller set; the other fields pass
        // through untouched.
        r.program = "/bin/sh";
        r.argv = {"sh", "-c", script};
        r.output = fd;
        tw::proc::SpawnResult res = tw::proc::spawn(r);
        ::close(fd);
        EXPECT_EQ(res.error, 0);
        EXPECT_GT(res.pid, 0);
        int status = -1;
        ::waitpid(res.pid, &status, 0);
        std::ifstream in(out);
        std::stringstream ss;
        ss << in.rdbuf();
        // A shell killed by a signal has no exit status and gives -1, which no script can return.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ss.str()};
    }

    std::string dir_;
};

TEST_F(Spawn, ChildGetsArgumentsEnvironmentDirectoryAndNullInput)
{
    tw::proc::SpawnRequest r;
    r.env = {"GREETING=hello"};
    r.workDir = dir_;
    auto [code, out] = run(r, "echo \"$GREETING\"; pwd; cat; echo err >&2; exit 3");
    EXPECT_EQ(code, 3);
    // The err line shows that standard error goes to the same file as standard output.
    EXPECT_EQ(out, "hello\n" + dir_ + "\nerr\n");  // cat read nothing
}

TEST_F(Spawn, DescriptorsSurviveOnlyWhenInherited)
{
    // Open across an exec by default, so it is closed in the child only if the spawner sees to it.
    int keep = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    // Numbers below 3 are the standard streams, which the child has in either case.
    ASSERT_GE(keep, 3);
    std::string probe = "[ -e /proc/self/fd/" + std::to_string(keep) + " ] && echo open || echo closed";
    for (bool inherit : {false, true}) {
        tw::proc::SpawnRequest r;
        r.inheritDescriptors = inherit;
        EXPECT_EQ(run(r, probe).second, inherit ? "open\n" : "closed\n") << "inherit " << inherit;
    }
    ::close(keep);
}

TEST_F(Spawn, GroupAndSession)
{
    using G = tw::proc::SpawnRequest::Group;
    // /proc/self/stat fields 5 and 6: process group and session, against the shell's own pid.
    const std::string script = "set -- $(cut -d' ' -f1,5,6 /proc/$$/stat); "
                               "[ $1 = $2 ] && echo leader || echo member; [ $1 = $3 ] && echo session || echo same";
    // The script prints leader when pid and group match, and session when pid and session match. A
    // new group alone therefore gives leader and same.
    struct Case { G group; const char* want; } cases[] = {
        {G::Same, "member\nsame\n"},
        {G::NewGroup, "leader\nsame\n"},
        {G::NewSession, "leader\nsession\n"},
    };
    for (auto& c : cases) {
        tw::proc::SpawnRequest r;
        r.group = c.group;
        EXPECT_EQ(run(r, script).second, c.want) << static_cast<int>(c.group);
    }
}

TEST_F(Spawn, BeforeRunSeesThePidBeforeTheChildRuns)
{
    std::string mark = dir_ + "/mark";
    tw::proc::SpawnRequest r;
    pid_t seen = 0;
    // The script prints this file, so the text appears only if the callback finished before the
    // shell ran.
    r.beforeRun = [&](pid_t pid) {
        seen = pid;
        std::ofstream(mark) << "written first";
    };
    auto [code, out] = run(r, "cat '" + mark + "'");
    EXPECT_NE(seen, 0);
    EXPECT_EQ(out, "written first");
}

TEST_F(Spawn, FailuresComeBackWithTheirErrno)
{
    // A folder stands in for the program that cannot be executed, as exec refuses it with EACCES.
    // The last row has a valid program, so its ENOENT can only come from the working folder.
    struct Case {
        const char* name;
        std::string program, workDir;
        bool orRoot;
        int error;
    } cases[] = {
        {"no such program", dir_ + "/missing", "", false, ENOENT},
        {"not executable", dir_, "", false, EACCES},
        {"no such folder", "/bin/true", dir_ + "/gone", false, ENOENT},
    };
    for (auto& c : cases) {
        tw::proc::SpawnRequest r;
        r.program = c.program;
        r.argv = {c.program};
        r.workDir = c.workDir;
        r.workDirOrRoot = c.orRoot;
        tw::proc::SpawnResult res = tw::proc::spawn(r);
        EXPECT_EQ(res.error, c.error) << c.name;
        // These steps fail after the fork, so the error has to travel back from the child.
        EXPECT_TRUE(res.inChild) << c.name;
        // Already reaped: nothing is left to wait for.
        EXPECT_EQ(::waitpid(res.pid, nullptr, WNOHANG), -1) << c.name;
    }
}

TEST_F(Spawn, UmaskIsTheCallersUnlessSet)
{
    // Sets a mask unlike the one asked for below, so 0027 can only be the caller's. The mask
    // belongs to the whole process and is put back at the end.
    mode_t mine = ::umask(027);
    for (int asked : {-1, 022}) {
        tw::proc::SpawnRequest r;
        r.umask = asked;
        EXPECT_EQ(run(r, "umask").second, asked < 0 ? "0027\n" : "0022\n") << asked;
    }
    ::umask(mine);
}

TEST_F(Spawn, AFolderThatCannotBeEnteredFallsBackToRootWhenAsked)
{
    tw::proc::SpawnRequest r;
    r.workDir = dir_ + "/gone";
    // The same missing folder gives ENOENT without this flag, as the failure table shows.
    r.workDirOrRoot = true;
    EXPECT_EQ(run(r, "pwd").second, "/\n");
}

}  // namespace
