// The engine launcher and user-session starts, with real processes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <windows.h>

#include "tw/process.h"
#include "Launcher.h"
#include "probe_machine.h"
#include "globals.h"
#include "tw/text.h"
#include "wide.h"

using lt::MiniMachine;

namespace {

// Runs the launcher's functions against a MiniMachine, with copies of a probe program laid out as
// the engine and as user programs. The engine functions take their input from globals: SetUp fills
// the folder strings and zeroes enginePid, a test sets engineCommand, and TearDown kills whatever
// enginePid still names and frees the strings. A started probe reports by writing a file under
// out, named by its first argument. Because the child runs on its own time, tests wait for that
// file before they read it or inspect the process.
class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        installFolder = WDup(TEXT("C:\\Tidewell"));
        settingsFolder = WConcat(installFolder, TEXT("\\settings"));
        enginePid = 0;
        m.layProbe("Tidewell/probe.exe");
        m.layProbe("Tidewell/Engine Dir/engine.exe");
    }
    void TearDown() override
    {
        // The zero check matters: kill with pid 0 signals the caller's whole process group, which
        // would take the test runner down too.
        if (enginePid) ::kill(static_cast<pid_t>(enginePid), SIGKILL);
        enginePid = 0;
        // Walks the addresses rather than the values, so that the globals themselves become null
        // and the next test's delete[] of engineCommand has nothing to free twice.
        for (LPWSTR* s : {&installFolder, &settingsFolder, &engineCommand}) {
            delete[] *s;
            *s = nullptr;
        }
    }
    // Builds a command whose program path is quoted because of its blank, followed by the report
    // file and --wait, which keeps the probe running until it is killed. The file name goes in
    // unquoted, so it must hold no blank or it would arrive as two arguments.
    void SetEngineCommand(const std::string& file)
    {
        delete[] engineCommand;
        std::u16string cmd = u"\"C:\\Tidewell\\Engine Dir\\engine.exe\" " + tw::widen(file) + u" --wait";
        engineCommand = WDup(cmd.c_str());
    }
    std::string ExecIn() const { return m.install() + "/exec.in"; }

    MiniMachine m;
    // Must stay below m: members are initialised in declaration order, and this one calls into m.
    std::string out = m.outDir();
};

// Polls with a timeout of zero. A process handle becomes signalled when the process ends, so
// WAIT_TIMEOUT means it is still running; an id that cannot be opened counts as not alive.
bool Alive(DWORD pid)
{
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return false;
    bool running = WaitForSingleObject(h, 0) == static_cast<DWORD>(WAIT_TIMEOUT);
    CloseHandle(h);
    return running;
}

}  // namespace

TEST_F(LauncherTest, EngineStartsHiddenAndIsTerminated)
{
    SetEngineCommand(out + "/engine");
    LaunchEngine();
    ASSERT_NE(enginePid, 0u);
    // The report file proves that the probe itself ran, not merely that an id was handed out.
    ASSERT_TRUE(lt::WaitUntil([&] { return lt::fs::exists(out + "/engine"); }));
    auto rec = tw::proc::readRecord(static_cast<pid_t>(enginePid));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->show, SW_HIDE);
    EXPECT_EQ(rec->flags, static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_PROCESS_GROUP));
    EXPECT_EQ(rec->image, "engine.exe");
    EXPECT_EQ(rec->session, 0u);  // the service's own session
    auto p = lt::ReadProbe(out + "/engine");
    EXPECT_EQ(p["uid"], std::to_string(::geteuid()));  // the service's own account
    EXPECT_EQ(p["arg1"], out + "/engine");

    // The handle is taken before the engine is ended, so the wait below refers to this very
    // process even once its id is free again.
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, enginePid);
    TerminateEngine();
    EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
    CloseHandle(h);
    EXPECT_FALSE(Alive(enginePid));
    // Keeps TearDown from sending SIGKILL to an id that may belong to another process by now.
    enginePid = 0;
}

TEST_F(LauncherTest, EngineThatEndedEarlyIsNotConfusedWithTheNextOwnerOfItsId)
{
    // Written out instead of using SetEngineCommand, because that helper appends --wait and this
    // engine has to finish by itself.
    delete[] engineCommand;
    std::u16string cmd = u"\"C:\\Tidewell\\Engine Dir\\engine.exe\" " + tw::widen(out + "/short") + u" --exit 0";
    engineCommand = WDup(cmd.c_str());
    LaunchEngine();
    ASSERT_NE(enginePid, 0u);
    // The engine ends by itself; its id then goes to another program.
    ASSERT_TRUE(lt::WaitUntil([&] { return !tw::proc::readRecord(static_cast<pid_t>(enginePid)).has_value(); }));
    pid_t other = 0;
    char name[] = "sleep", arg[] = "1000";
    char* argv[] = {name, arg, nullptr};
    ASSERT_EQ(posix_spawnp(&other, "sleep", nullptr, nullptr, argv, environ), 0);
    // Simulates a reused id by hand: the global now names a sleep that the launcher never started,
    // and TerminateEngine has to leave it alone.
    enginePid = static_cast<DWORD>(other);
    TerminateEngine();
    // Still ours to end: what ends it is our SIGTERM, not the service's kill.
    ::kill(other, SIGTERM);
    // The wait status records the signal that ended the child. Had TerminateEngine killed it
    // first, WTERMSIG would not be SIGTERM; sleep is a direct child of the test, so waitpid can
    // collect it.
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    enginePid = 0;
}

TEST_F(LauncherTest, EngineThatFailsToStartLeavesNoPid)
{
    delete[] engineCommand;
    engineCommand = WDup(TEXT("C:\\Tidewell\\Engine Dir\\engine.exe"));  // unquoted blank: not guessed at
    LaunchEngine();
    EXPECT_EQ(enginePid, 0u);
    TerminateEngine();  // nothing to end
}

TEST_F(LauncherTest, NoLaunchMarkerWorksOnceAsFileOrFolder)
{
    // Both kinds are tried because a file and a directory are removed by different system calls.
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        std::string marker = m.settings() + "/onlineengine.nolaunch";
        if (folder) lt::fs::create_directories(marker);
        else lt::WriteFile(marker, "");
        // Each round has its own report file, so the first round's file cannot satisfy the second
        // round's wait.
        std::string file = out + (folder ? "/e2" : "/e1");
        SetEngineCommand(file);
        LaunchEngine();
        EXPECT_EQ(enginePid, 0u);
        EXPECT_FALSE(lt::fs::exists(marker));
        LaunchEngine();  // the next start launches the engine
        ASSERT_NE(enginePid, 0u);
        EXPECT_TRUE(lt::WaitUntil([&] { return lt::fs::exists(file); }));
        ::kill(static_cast<pid_t>(enginePid), SIGKILL);
        // The next round expects zero after a suppressed launch, so the old id must not linger.
        enginePid = 0;
    }
}

TEST_F(LauncherTest, WaitMarkerIsConsumed)
{
    HonourWaitMarker();  // no marker: no pause, nothing happens
    std::string marker = m.settings() + "/onlineengine.wait";
    lt::WriteFile(marker, "");
    HonourWaitMarker();
    EXPECT_FALSE(lt::fs::exists(marker));
}

// No console user is configured here. The command file is removed although its command cannot run,
// so it does not stay behind for a later call.
TEST_F(LauncherTest, ExecFileWithNobodyAtTheConsoleIsDropped)
{
    std::string file = out + "/dropped";
    lt::WriteFile(ExecIn(), "C:\\Tidewell\\probe.exe " + file + "\r\n");
    RunExecFile();
    EXPECT_FALSE(lt::fs::exists(ExecIn()));
    EXPECT_EQ(RunInUserSession(TEXT("C:\\Tidewell\\probe.exe x")), 0u);
    RunExecFile();  // no file: nothing to do
    EXPECT_FALSE(lt::fs::exists(file));
}

TEST_F(LauncherTest, ExecFileRunsAsTheConsoleUserInTheConsoleSession)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the console user's token is the System account's to take";
    // These two settings put the user nobody at the console in session 2; the uid, USER and
    // session checks below all follow from them.
    m.setting("console.session=2");
    m.setting("console.user=nobody");
    std::string file = out + "/exec";
    lt::WriteFile(ExecIn(), "\"C:\\Tidewell\\probe.exe\" " + file + " --wait\r\nignored second line\r\n");
    RunExecFile();
    EXPECT_FALSE(lt::fs::exists(ExecIn()));
    ASSERT_TRUE(lt::WaitUntil([&] { return lt::fs::exists(file); }));
    auto p = lt::ReadProbe(file);
    // The probe's own report supplies the id, since the test gets none from RunExecFile.
    DWORD pid = static_cast<DWORD>(std::stoul(p["pid"]));
    EXPECT_EQ(p["uid"], "65534");
    EXPECT_EQ(p["USER"], "nobody");
    // The three are the program, the file and --wait. A carriage return left on the line would
    // show up in arg2 as an extra character.
    EXPECT_EQ(p["argc"], "3");  // the line end is not part of the last argument
    EXPECT_EQ(p["arg2"], "--wait");
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(pid, &session));
    EXPECT_EQ(session, 2u);
    auto rec = tw::proc::readRecord(static_cast<pid_t>(pid));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->show, SW_HIDE);
    EXPECT_EQ(rec->desktop, "WinSta0\\Default");
    EXPECT_EQ(FindProcessInSession(TEXT("probe.exe"), 2), pid);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST_F(LauncherTest, UserSessionFallsBackToTheExplorersToken)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    m.layProbe("Windows/explorer.exe");
    m.setting("console.session=4");
    m.setting("console.user=nobody");
    // An Explorer of nobody's in the console session...
    std::u16string explorerLine = u"C:\\Windows\\explorer.exe " + tw::widen(out + "/explorer") + u" --wait";
    // Started while the console user is still known, so this Explorer runs as nobody in session 4
    // and can later lend its token.
    DWORD explorer = RunInUserSession(explorerLine.c_str());
    ASSERT_NE(explorer, 0u);
    ASSERT_TRUE(lt::WaitUntil([&] { return lt::fs::exists(out + "/explorer"); }));
    // ...and then the terminal services know of no user there.
    m.setting("console.user=");
    // With the user setting emptied, the running Explorer is what still ties session 4 to an
    // account; uid 65534 in the report shows that its token was used.
    std::u16string line = u"C:\\Tidewell\\probe.exe " + tw::widen(out + "/via") + u" --exit 0";
    DWORD pid = RunInUserSession(line.c_str());
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(lt::WaitUntil([&] { return lt::fs::exists(out + "/via"); }));
    EXPECT_EQ(lt::ReadProbe(out + "/via")["uid"], "65534");
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, explorer);
    ASSERT_NE(h, nullptr);
    TerminateProcess(h, 0);
    WaitForSingleObject(h, 20000);
    CloseHandle(h);
    // Polled, because the process may remain listed for a moment after it has ended.
    EXPECT_TRUE(lt::WaitUntil([&] { return FindProcessInSession(TEXT("explorer.exe"), 4) == 0; }));
    EXPECT_EQ(RunInUserSession(TEXT("C:\\Tidewell\\probe.exe x")), 0u);  // nobody left to start as
}

TEST_F(LauncherTest, FindProcessInSessionMatchesLowerCaseSubstrings)
{
    // A name no other process of a parallel test run has.
    m.layProbe("MyTideProbeExplorer.exe");
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into its command line, hence a mutable string passed through data()
    // rather than a literal.
    std::u16string line = u"C:\\MyTideProbeExplorer.exe " + tw::widen(out + "/f") + u" --wait";
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // The image name is lowered and then searched for the given name as it stands.
    // MyTideProbeExplorer.exe becomes mytideprobeexplorer.exe, which contains tideprobeexplorer.ex
    // but not ProbeExplorer.exe, so callers must pass lower case.
    struct Case {
        LPCWSTR name;
        DWORD session;
        bool found;
    } cases[] = {
        {TEXT("probeexplorer.exe"), 0, true},  // the image name contains it
        {TEXT("mytideprobeexplorer.exe"), 0, true},
        {TEXT("ProbeExplorer.exe"), 0, false},  // the name is not folded
        {TEXT("probeexplorer.exe"), 1, false},  // another session
        {TEXT("tideprobeexplorer.ex"), 0, true},
    };
    for (const Case& c : cases) {
        DWORD got = FindProcessInSession(c.name, c.session);
        EXPECT_EQ(got, c.found ? pi.dwProcessId : 0u) << tw::narrow(c.name);
    }
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 20000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}
