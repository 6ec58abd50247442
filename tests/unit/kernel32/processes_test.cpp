// The layer's processes and sessions, against real child processes.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <wtsapi32.h>

#include "tw/process.h"
#include "probe_machine.h"
#include "tw/text.h"

using lt::MiniMachine;
namespace fs = std::filesystem;

namespace {

// Starts real child processes on a scratch machine and checks what they receive, how they are
// waited on, opened and ended, and how process lists show them. Start returns the outcome, the
// error and the handles in a Started, which Close gives back without ending the process. The probe
// program writes what it sees of itself to the file named by its first argument, and ReadProbe
// turns that into a map. A test therefore waits for the file or for the process's end before it
// reads. Probes started with --wait stay until the test terminates them.
struct Started {
    BOOL ok = FALSE;
    DWORD error = 0;
    PROCESS_INFORMATION pi = {};
};

// Goes through CreateProcessAsUserW when a token is given and CreateProcessW otherwise, with
// handle inheritance off in both. A failed start is returned, not asserted, so that callers can
// check the error.
Started Start(const std::u16string& commandLine, DWORD flags = 0, LPVOID env = nullptr, LPCWSTR cwd = nullptr,
              HANDLE token = nullptr)
{
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    // The show value counts only with this flag; the first test reads it back from the process
    // record.
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    // The API takes a writable command line, so the caller's constant string is copied.
    std::u16string line = commandLine;
    Started s;
    s.ok = token ? CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, flags, env, cwd, &si, &s.pi)
                 : CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, env, cwd, &si, &s.pi);
    // Taken straight after the call, before another one can replace it. It has meaning only when
    // ok is false.
    s.error = GetLastError();
    return s;
}

// Skips null handles and clears them afterwards, so it may follow a failed start or a second
// Close.
void Close(Started& s)
{
    if (s.pi.hThread) CloseHandle(s.pi.hThread);
    if (s.pi.hProcess) CloseHandle(s.pi.hProcess);
    s.pi = {};
}

std::u16string W(const std::string& s) { return tw::widen(s); }

bool IsRoot() { return ::geteuid() == 0; }

}  // namespace

class Processes : public ::testing::Test {
protected:
    MiniMachine m;
    // Must stay below m: members are initialised in the order of declaration, and this one asks m
    // for its folder.
    std::string out = m.outDir();
};

TEST_F(Processes, StartsHiddenWithArgumentsGroupAndNoInheritedHandles)
{
    m.layProbe("Program Files/Tide well/probe.exe");
    std::string file = out + "/p1";
    // The quoted program path holds a blank. "a b" must arrive as one argument, and c\"d as c"d
    // with a real quote.
    Started s = Start(u"\"C:\\Program Files\\Tide well\\probe.exe\" " + W(file) + u" \"a b\" c\\\"d --wait",
                      CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB, nullptr, u"C:\\Program Files");
    ASSERT_TRUE(s.ok) << s.error;
    ASSERT_TRUE(lt::WaitUntil([&] { return fs::exists(file); }));
    // The record lives as long as the process: read it while the probe waits.
    auto rec = tw::proc::readRecord(static_cast<pid_t>(s.pi.dwProcessId));
    // The probe would wait on, so the test ends it. The checks on rec come later, because an
    // ASSERT that fails before this would leave the process running.
    TerminateProcess(s.pi.hProcess, 0);
    ASSERT_EQ(WaitForSingleObject(s.pi.hProcess, 20000), WAIT_OBJECT_0);
    auto p = lt::ReadProbe(file);
    // The program's name loses its quotes but stays a DOS path.
    EXPECT_EQ(p["arg0"], "C:\\Program Files\\Tide well\\probe.exe");
    EXPECT_EQ(p["arg2"], "a b");
    EXPECT_EQ(p["arg3"], "c\"d");
    EXPECT_EQ(p["pid"], std::to_string(s.pi.dwProcessId));
    EXPECT_EQ(p["sid"], p["pid"]);  // left the creator's group and session
    EXPECT_EQ(p["pgid"], p["pid"]);
    EXPECT_EQ(p["stdin"], "/dev/null");
    EXPECT_EQ(p["extrafds"], "0");
    // The DOS folder given to the call reaches the child as a host folder.
    EXPECT_EQ(p["cwd"], m.dir + "/drive_c/Program Files");
    EXPECT_EQ(p["TW_MACHINE"], m.dir);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->show, SW_HIDE);
    EXPECT_EQ(rec->image, "probe.exe");
    EXPECT_EQ(rec->session, 0u);
    // Both creation flags are kept in the record, not just the one that changes the group.
    EXPECT_EQ(rec->flags, static_cast<DWORD>(CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB));
    Close(s);
}

TEST_F(Processes, FindsHostProgramsWithoutTheExeSuffixAndInTheWindowsFolder)
{
    m.layProbe("Windows/system32/probe");  // a layer tool: host name without ".exe"
    std::string file = out + "/p2";
    // Neither a folder nor a suffix is given, so the search has to find the file in the Windows
    // folder under the name as typed.
    Started s = Start(u"probe " + W(file));
    ASSERT_TRUE(s.ok) << s.error;
    ASSERT_EQ(WaitForSingleObject(s.pi.hProcess, 20000), WAIT_OBJECT_0);
    // The child sees the name as the caller wrote it, not the path that was found.
    EXPECT_EQ(lt::ReadProbe(file)["arg0"], "probe");
    Close(s);
}

TEST_F(Processes, FailuresToStart)
{
    m.layProbe("Program Files/probe.exe");
    std::string notExecutable = m.dir + "/drive_c/data.exe";
    lt::WriteFile(notExecutable, "just data");
    // Rows differ from a good start in one respect where they can. The probe does exist at the
    // unquoted path with the blank, and the row with the missing folder names it correctly in
    // quotes, so only the folder can fail. The row with ".." would reach the host's own shell if
    // the path could climb above drive C:.
    struct Case {
        std::u16string line;
        LPCWSTR cwd;
        DWORD error;
    } cases[] = {
        {u"", nullptr, ERROR_FILE_NOT_FOUND},
        {u"C:\\missing.exe", nullptr, ERROR_FILE_NOT_FOUND},
        {u"C:\\Program Files\\probe.exe", nullptr, ERROR_FILE_NOT_FOUND},  // unquoted blank: not guessed
        {u"Q:\\probe.exe", nullptr, ERROR_FILE_NOT_FOUND},                  // no such drive
        {u"\"C:\\Program Files\\probe.exe\" x", u"C:\\nowhere", ERROR_DIRECTORY},
        {u"C:\\data.exe", nullptr, ERROR_ACCESS_DENIED},                    // not executable
        {u"C:\\..\\..\\..\\bin\\sh", nullptr, ERROR_FILE_NOT_FOUND},          // ".." stays on the drive
        {u"\"", nullptr, ERROR_FILE_NOT_FOUND},
        {std::u16string(5000, u'a'), nullptr, ERROR_FILE_NOT_FOUND},
        {u"\x01\x7f\xfffd", nullptr, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        Started s = Start(c.line, 0, nullptr, c.cwd);
        EXPECT_FALSE(s.ok) << tw::narrow(c.line);
        EXPECT_EQ(s.error, c.error) << tw::narrow(c.line);
        Close(s);
    }
}

TEST_F(Processes, EnvironmentBlockKeepsTheMachine)
{
    m.layProbe("probe.exe");
    std::string file = out + "/p3";
    // The second entry starts with an equals sign, the form Windows uses for a drive's current
    // folder, and must not upset the block.
    std::u16string block = tw::proc::buildEnvironmentBlock({"PROBE_MARK=x y", "=C:=C:\\"});
    Started s = Start(u"C:\\probe.exe " + W(file), CREATE_UNICODE_ENVIRONMENT, block.data());
    ASSERT_TRUE(s.ok) << s.error;
    ASSERT_EQ(WaitForSingleObject(s.pi.hProcess, 20000), WAIT_OBJECT_0);
    auto p = lt::ReadProbe(file);
    EXPECT_EQ(p["PROBE_MARK"], "x y");
    EXPECT_EQ(p["TW_MACHINE"], m.dir);
    // The block replaces the caller's environment whole, so HOME is gone; TW_MACHINE is there only
    // because the layer adds it.
    EXPECT_EQ(p["HOME"], "<unset>");
    Close(s);
}

TEST_F(Processes, WaitExitCodeTerminateAndOpen)
{
    m.layProbe("probe.exe");
    // Exit codes come through.
    Started s = Start(u"C:\\probe.exe " + W(out + "/e") + u" --exit 7");
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(WaitForSingleObject(s.pi.hProcess, 20000), WAIT_OBJECT_0);
    // The thread handle is signalled along with the process, so waiting on either works.
    EXPECT_EQ(WaitForSingleObject(s.pi.hThread, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(s.pi.hProcess, &code));
    EXPECT_EQ(code, 7u);
    // The record goes with the process, which is why other tests read it while the probe still
    // runs.
    EXPECT_FALSE(tw::proc::readRecord(static_cast<pid_t>(s.pi.dwProcessId)).has_value());
    Close(s);

    // A running process, a second handle to it, then the end with a chosen code.
    Started w = Start(u"C:\\probe.exe " + W(out + "/w") + u" --wait");
    ASSERT_TRUE(w.ok);
    ASSERT_TRUE(lt::WaitUntil([&] { return fs::exists(out + "/w"); }));
    // A zero timeout only asks for the state, and a live process answers WAIT_TIMEOUT.
    EXPECT_EQ(WaitForSingleObject(w.pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(GetExitCodeProcess(w.pi.hProcess, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    // Starts at a value that is not expected, so the 0 checked below must have been written by the
    // call.
    DWORD session = 99;
    ASSERT_TRUE(ProcessIdToSessionId(w.pi.dwProcessId, &session));
    EXPECT_EQ(session, 0u);
    HANDLE second = OpenProcess(PROCESS_ALL_ACCESS, FALSE, w.pi.dwProcessId);
    ASSERT_NE(second, nullptr);
    // SYNCHRONIZE is enough to wait on the process, as shown further down, but not to end it.
    HANDLE query = OpenProcess(SYNCHRONIZE, FALSE, w.pi.dwProcessId);
    EXPECT_FALSE(TerminateProcess(query, 1));  // not asked for the right to end it
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(TerminateProcess(second, 42));
    EXPECT_EQ(WaitForSingleObject(w.pi.hProcess, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(query, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(second, &code));
    // Read through another handle than the one waited on. A 1 here would mean that the refused
    // call had taken effect.
    EXPECT_EQ(code, 42u);
    EXPECT_FALSE(TerminateProcess(second, 1));  // already gone
    CloseHandle(query);
    CloseHandle(second);
    Close(w);
    EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0), nullptr);
}

TEST_F(Processes, OpenProcessWaitsOnProcessesItDidNotStart)
{
    pid_t pid = 0;
    char sleepArg[] = "1000";
    char sleepName[] = "sleep";
    char* argv[] = {sleepName, sleepArg, nullptr};
    // Started past the layer on purpose, so that CreateProcess has prepared nothing for it.
    ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(pid));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(TerminateProcess(h, 5));
    EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(code, 5u);
    CloseHandle(h);

    // A process that has already ended is signalled at once.
    h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));  // ended, not yet reaped
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    CloseHandle(h);
    ::waitpid(pid, nullptr, 0);
}

// Each machine folder is a machine of its own: a snapshot lists this
// machine's processes and the host's, not those another machine's programs
// run (a test beside this one), nor one that has ended.
TEST_F(Processes, SnapshotsLeaveOutOtherMachinesAndEndedProcesses)
{
    // Starts sleep with a hand-made environment, so that TW_MACHINE is exactly the entry given, or
    // absent when that is empty. The pointers lead into the strings of env, which must not change
    // once they are taken. They are gathered before the fork, leaving the child only the exec.
    auto startSleep = [](const std::string& machineEntry) {
        std::vector<std::string> env{"PATH=/usr/bin:/bin"};
        if (!machineEntry.empty()) env.push_back(machineEntry);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
            ::execve("/bin/sleep", argv, envp.data());
            ::_exit(127);
        }
        return pid;
    };
    // The closing slash on our own machine's folder is deliberate: it must still count as the same
    // machine.
    const pid_t ours = startSleep("TW_MACHINE=" + m.dir + "/"), other = startSleep("TW_MACHINE=/elsewhere/machine"),
                host = startSleep("");
    // Left uncollected until the last line, so its /proc entry remains and the snapshot has to
    // leave it out for having ended.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    // Each child has exec'd (or, the last, ended) once its /proc entry says so.
    auto sleeping = [](pid_t pid) {
        std::error_code ec;
        // Before the exec the link still names the test program. The error code keeps a missing
        // entry from throwing; it then simply compares unequal.
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "sleep";
    };
    // Without this wait a snapshot could catch a child between fork and exec, when it still looks
    // like the test itself.
    ASSERT_TRUE(lt::WaitUntil([&] {
        tw::proc::ProcInfo info;
        return tw::proc::procInfo(ended, info) && info.ended && sleeping(ours) && sleeping(other) &&
               sleeping(host);
    }));
    std::set<DWORD> listed;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snap, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W e = {};
    // The toolhelp calls require the structure's size to be set before the first one.
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) listed.insert(e.th32ProcessID);
    CloseHandle(snap);
    EXPECT_TRUE(listed.count(static_cast<DWORD>(ours)));
    EXPECT_TRUE(listed.count(static_cast<DWORD>(host)));
    EXPECT_FALSE(listed.count(static_cast<DWORD>(other)));
    EXPECT_FALSE(listed.count(static_cast<DWORD>(ended)));
    // These three would sleep on for up to 30 seconds; the next line then collects them together
    // with the one that had ended.
    for (pid_t pid : {ours, other, host}) ::kill(pid, SIGKILL);
    for (pid_t pid : {ours, other, host, ended}) ::waitpid(pid, nullptr, 0);
}

TEST_F(Processes, SnapshotsShowImageNamesAndSessions)
{
    m.layProbe("myexplorer.exe");
    Started s = Start(u"C:\\myexplorer.exe " + W(out + "/s") + u" --wait");
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(lt::WaitUntil([&] { return fs::exists(out + "/s"); }));

    bool inToolhelp = false;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snap, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W e = {};
    e.dwSize = sizeof e;
    // Runs to the end even after a match, so that the error checked next is the one that closed
    // the list.
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
        if (e.th32ProcessID == s.pi.dwProcessId) {
            inToolhelp = std::u16string(e.szExeFile) == u"myexplorer.exe" &&
                         e.th32ParentProcessID == static_cast<DWORD>(::getpid());
        }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    CloseHandle(snap);
    EXPECT_TRUE(inToolhelp);

    PWTS_PROCESS_INFOW list = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count));
    bool inWts = false;
    for (DWORD i = 0; i < count; ++i)
        if (list[i].ProcessId == s.pi.dwProcessId)
            inWts = std::u16string(list[i].pProcessName) == u"myexplorer.exe" && list[i].SessionId == 0;
    // The names lie in the memory this frees, so they are compared before it.
    WTSFreeMemory(list);
    EXPECT_TRUE(inWts);
    // Only the version changes from the call above, from 1 to 2, and that alone must be refused.
    EXPECT_FALSE(WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &list, &count));

    TerminateProcess(s.pi.hProcess, 0);
    WaitForSingleObject(s.pi.hProcess, 20000);
    Close(s);
}

TEST_F(Processes, ConsoleUserTokenEnvironmentAndSession)
{
    if (!IsRoot()) GTEST_SKIP() << "starting a process as another user needs root";
    m.layProbe("probe.exe");
    HANDLE token = nullptr;
    // Nobody logged on, then another session than the console's.
    EXPECT_FALSE(WTSQueryUserToken(WTSGetActiveConsoleSessionId(), &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
    m.setting("console.session=3");
    m.setting("console.user=nobody");
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 3u);
    // Session 1 is not the console's, which is now 3, so there is still no token for it.
    EXPECT_FALSE(WTSQueryUserToken(1, &token));
    ASSERT_TRUE(WTSQueryUserToken(3, &token));

    HANDLE primary = nullptr;
    // The token handed out cannot start a process, as the refused start below shows; this makes a
    // primary one of the same user.
    ASSERT_TRUE(DuplicateTokenEx(token, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &primary));
    Started refused = Start(u"C:\\probe.exe x", 0, nullptr, nullptr, token);  // not a primary token
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_BAD_TOKEN_TYPE));

    LPVOID env = nullptr;
    ASSERT_TRUE(CreateEnvironmentBlock(&env, primary, FALSE));
    std::string file = out + "/u";
    // With --fork the file is written by the probe's child, so pid in it is that child and ppid
    // the process started here.
    Started s = Start(u"C:\\probe.exe " + W(file) + u" --fork --wait", CREATE_UNICODE_ENVIRONMENT, env, nullptr,
                      primary);
    // May go as soon as the start returns; the checks below still find the values in the child.
    DestroyEnvironmentBlock(env);
    ASSERT_TRUE(s.ok) << s.error;
    ASSERT_TRUE(lt::WaitUntil([&] { return fs::exists(file); }));
    auto p = lt::ReadProbe(file);
    EXPECT_EQ(p["uid"], "65534");
    EXPECT_EQ(p["USER"], "nobody");
    EXPECT_EQ(p["LOGNAME"], "nobody");
    EXPECT_EQ(p["TW_MACHINE"], m.dir);
    EXPECT_NE(p["HOME"], "<unset>");
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(s.pi.dwProcessId, &session));
    // The session comes with the token: 3 from console.session, where a start without a token
    // gives 0.
    EXPECT_EQ(session, 3u);
    // The probe's own child (which wrote the file) inherits the session.
    DWORD childSession = 0;
    ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(std::stoul(p["pid"])), &childSession));
    EXPECT_EQ(std::stoul(p["ppid"]), s.pi.dwProcessId);
    EXPECT_EQ(childSession, 3u);

    // The token of a running process speaks for its user and session.
    HANDLE fromProcess = nullptr;
    ASSERT_TRUE(OpenProcessToken(s.pi.hProcess, MAXIMUM_ALLOWED, &fromProcess));
    {
        // Held in a block of its own, so the reference is dropped before the handle is closed.
        tw::Ref<tw::TokenObject> t(tw::refHandleAs<tw::TokenObject>(fromProcess));
        ASSERT_TRUE(t);
        EXPECT_EQ(t->uid, 65534u);
        EXPECT_EQ(t->session, 3u);
    }
    CloseHandle(fromProcess);

    // Ends only the process started here; the child it forked is killed separately below.
    TerminateProcess(s.pi.hProcess, 0);
    WaitForSingleObject(s.pi.hProcess, 20000);
    ::kill(static_cast<pid_t>(std::stoul(p["pid"])), SIGKILL);
    Close(s);
    CloseHandle(primary);
    CloseHandle(token);
}
