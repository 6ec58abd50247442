// svcmgr as a real daemon on a fresh machine folder, with real service
// processes (testsvc, on the real dispatcher), driven through the service
// calls, the `sc` command and `svcmgr --stop`.
#include <gtest/gtest.h>

#include "scratch_machine.h"
#include "test_machine.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tw/object.h"
#include "tw/paths.h"
#include "tw/scm_client.h"
#include "tw/text.h"
#include "winreg.h"
#include "winsvc.h"

namespace {

using Result = twtest::SplitResult;


// Closes a service handle at the end of a scope.
struct Sc {
    // Null means there is nothing to close, so a failed open or create can be held here as well.
    SC_HANDLE h = nullptr;
    // Implicit on purpose of use: the result of an open or create call goes straight in, and from
    // then on this object owns it.
    Sc(SC_HANDLE x = nullptr) : h(x) {}
    ~Sc() { if (h) CloseServiceHandle(h); }
    // A copy would hold the same handle, and two destructors would close it twice.
    Sc(const Sc&) = delete;
    Sc& operator=(const Sc&) = delete;
    // Closes before the scope ends, for tests that check what happens at the moment a handle goes.
    // Setting h to null keeps the destructor from closing it again, and makes a second call
    // harmless.
    void close()
    {
        if (h) CloseServiceHandle(h);
        h = nullptr;
    }
    // Lends the handle to the service calls; ownership stays here, so the borrower must not close
    // it.
    operator SC_HANDLE() const { return h; }
};

// Any failure to open the key counts as "not there", not just a missing key.
bool keyExists(const std::u16string& path)
{
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// The result code of the read is dropped. If the value can't be read, v keeps 0xDEADBEEF, so a
// missing value fails a comparison with 0 or 1 instead of passing for it.
DWORD regDword(const std::u16string& path, const char16_t* value)
{
    DWORD v = 0xDEADBEEF, size = sizeof(v), type = 0;
    RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), value, 0x0000FFFF /* RRF_RT_ANY */, &type, &v, &size);
    return v;
}

// Each test gets a fresh scratch machine and starts svcmgr itself, which leaves room to change
// time-outs first. Helpers that use ASSERT return only from themselves on failure: the calling
// test runs on, already marked as failed.
class Svcmgr : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The built programs: $TW_BUILD_BIN, else beside this test (all land in one folder).
        const char* bin = std::getenv("TW_BUILD_BIN");
        // The /proc link leads to the running test binary, so its parent folder is where svcmgr,
        // sc and testsvc are looked for.
        bin_ = bin ? std::string(bin) : std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
        // The scratch machine comes before all else here, because dir_ and the paths built from it
        // depend on it.
        scratch_.emplace("tw-svcmgr");
        dir_ = scratch_->dir();
        std::filesystem::create_directories(dir_ + "/drive_c/Windows/System32");
        // Quick enough for tests, long enough for a sanitizer build to start a process.
        setControl(u"ServicesPipeTimeout", 10000);
        // This is the 20 s that the shutdown test measures its hanging service against.
        setControl(u"WaitToKillServiceTimeout", 20000);
    }

    void TearDown() override
    {
        // The daemon has to end before its logs are read and its folder goes. The flag is still
        // true when a test broke off early, so a failed test leaves no svcmgr behind.
        if (running_) run({"svcmgr", "--stop"});
        // svcmgr and the services log to run/; a sanitizer report there is a failure too.
        std::error_code ec;
        // With the error code passed in, a missing run folder gives an empty loop instead of an
        // exception, which matters for tests that never start the daemon.
        for (auto& e : std::filesystem::directory_iterator(dir_ + "/run", ec)) {
            std::string text = twtest::ReadFile(e.path().string());
            EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << e.path() << ":\n" << text;
        }
        // Last, since the loop above still reads files inside the scratch folder.
        scratch_.reset();
    }

    // Writes one time-out, in milliseconds, under the Control key. The tests call it before
    // startSvcmgr, so the value is in place when the daemon comes up.
    void setControl(const char16_t* name, DWORD ms)
    {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control", 0, nullptr, 0,
                                  KEY_READ | KEY_WRITE, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ms), sizeof(ms));
        RegCloseKey(k);
    }

    // Runs one of the built programs; `asUser` switches to that uid first.
    Result run(const std::vector<std::string>& args, uid_t asUser = 0)
    {
        // args[0] does double duty: it picks the file in bin_ and is also passed on as the first
        // element of the argument list.
        return twtest::RunSplit(bin_ + "/" + args[0], args, dir_, asUser);
    }

    // Tests use the service calls straight after this, with no wait, so they rely on --daemon
    // returning only when svcmgr can be reached. running_ is set after the check, so TearDown
    // doesn't try to stop a daemon that failed to start.
    void startSvcmgr()
    {
        Result r = run({"svcmgr", "--daemon"});
        ASSERT_EQ(r.code, 0) << r.err << twtest::ReadFile(dir_ + "/run/svcmgr.log");
        running_ = true;
    }

    // The flag is cleared first so that TearDown won't send a second stop. The result is handed
    // back unchecked; the caller judges it.
    Result stopSvcmgr()
    {
        running_ = false;
        return run({"svcmgr", "--stop"});
    }

    // The file a test service writes its events to, for example alpha.events in the machine
    // folder. imagePath passes the same path to the service, so both sides agree on it.
    std::string logOf(const std::string& name) { return dir_ + "/" + name + ".events"; }
    std::string events(const std::string& name) { return twtest::ReadFile(logOf(name)); }

    // The test service's ImagePath: quoted DOS path of the program, then its options.
    std::u16string imagePath(const std::string& name, const std::string& options)
    {
        // For "alpha" with "--accept stop" this gives the quoted program path, then --log and the
        // path of alpha.events, then --accept stop. Only the program is quoted, so the log path
        // must not contain blanks.
        return u"\"" + tw::hostToDos(bin_ + "/testsvc") + u"\" --log " + tw::widen(logOf(name)) + u" "
               + tw::widen(options);
    }

    // The manager handle is closed on return, while the service handle stays valid and belongs to
    // the caller, who wraps it in Sc. A failure is recorded and null comes back, so callers that
    // go on to use the handle may want to assert it.
    SC_HANDLE create(const std::string& name, const std::string& options, DWORD start = SERVICE_DEMAND_START)
    {
        Sc m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        EXPECT_NE(m.h, nullptr) << tw::lastError();
        std::u16string wname = tw::widen(name), bin = imagePath(name, options);
        SC_HANDLE s = CreateServiceW(m, wname.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                                     SERVICE_ERROR_NORMAL, bin.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(s, nullptr) << tw::lastError();
        return s;
    }

    // If the query fails the zeroed structure is returned; state 0 is none of the service states,
    // so a comparison by the caller fails too.
    SERVICE_STATUS status(SC_HANDLE s)
    {
        SERVICE_STATUS st{};
        EXPECT_TRUE(QueryServiceStatus(s, &st)) << tw::lastError();
        return st;
    }

    // Gives up after 20 seconds and then shows the last state seen. It is needed after a stop,
    // because ControlService can return while the service is still stop pending.
    void waitFor(SC_HANDLE s, DWORD state)
    {
        SERVICE_STATUS st{};
        ASSERT_TRUE(tw::scmWaitForStatus(s, state, 20000, &st))
            << "state " << st.dwCurrentState << ", wanted " << state;
    }

    // Optional so that SetUp decides when the machine is made and TearDown when it is removed,
    // after the logs have been checked.
    std::optional<twtest::ScratchMachine> scratch_;
    std::string bin_, dir_;
    // True from a successful start until a test has stopped the daemon; it tells TearDown whether
    // a stop is still due.
    bool running_ = false;
};

// Ends in a backslash so that a service name can be appended directly.
const std::u16string kKeys = u"SYSTEM\\CurrentControlSet\\Services\\";

// One service goes through its whole life. The order of the calls matters, because the event log
// is later compared as a whole and any added control would show up in it.
TEST_F(Svcmgr, CreateStartQueryStopDelete)
{
    startSvcmgr();
    // Stop is the one control accepted here; the refusal of pause further down depends on that.
    Sc s(create("alpha", "--accept stop"));
    ASSERT_NE(s.h, nullptr);

    // The database is the registry, as on Windows.
    EXPECT_EQ(regDword(kKeys + u"alpha", u"Type"), DWORD(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(regDword(kKeys + u"alpha", u"Start"), DWORD(SERVICE_DEMAND_START));
    EXPECT_EQ(regDword(kKeys + u"alpha", u"ErrorControl"), DWORD(SERVICE_ERROR_NORMAL));

    // Configuration: too small a buffer tells the size, the strings follow the structure.
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceConfigW(s, nullptr, 0, &needed));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_GT(needed, sizeof(QUERY_SERVICE_CONFIGW));
    std::vector<BYTE> buf(needed);
    auto* cfg = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data());
    // One byte short must fail just as an empty buffer does. This guards the exact size: needed
    // has to be enough, and nothing less may be taken as enough.
    EXPECT_FALSE(QueryServiceConfigW(s, cfg, needed - 1, &needed));
    ASSERT_TRUE(QueryServiceConfigW(s, cfg, needed, &needed)) << tw::lastError();
    EXPECT_EQ(cfg->dwStartType, DWORD(SERVICE_DEMAND_START));
    EXPECT_EQ(std::u16string(cfg->lpBinaryPathName), imagePath("alpha", "--accept stop"));
    EXPECT_EQ(std::u16string(cfg->lpDisplayName), u"alpha");
    EXPECT_EQ(std::u16string(cfg->lpServiceStartName), u"LocalSystem");
    // Both pointers must lie inside the caller's buffer: the path not before the end of the
    // structure, the display name at least one UTF-16 unit (2 bytes) before the end, which leaves
    // room for its terminating zero.
    EXPECT_GE(reinterpret_cast<BYTE*>(cfg->lpBinaryPathName), buf.data() + sizeof(QUERY_SERVICE_CONFIGW));
    EXPECT_LE(reinterpret_cast<BYTE*>(cfg->lpDisplayName), buf.data() + needed - 2);

    // The structure wants a non-const pointer although the text is only input here, hence the
    // cast.
    SERVICE_DESCRIPTIONW d{const_cast<LPWSTR>(u"Keeps the tests honest")};
    ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &d)) << tw::lastError();
    BYTE dbuf[256];
    // 256 bytes are plenty: the text has 22 characters, so with its zero it takes 46 bytes after
    // the one-pointer structure.
    ASSERT_TRUE(QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, dbuf, sizeof(dbuf), &needed));
    EXPECT_EQ(std::u16string(reinterpret_cast<SERVICE_DESCRIPTIONW*>(dbuf)->lpDescription), u"Keeps the tests honest");

    EXPECT_EQ(status(s).dwCurrentState, DWORD(SERVICE_STOPPED));
    SERVICE_STATUS st{};
    // A service that isn't running can't take a control, and the error says so rather than naming
    // the control as invalid.
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_SERVICE_NOT_ACTIVE));

    LPCWSTR args[] = {u"one", u"two words"};
    // The service name is put in front of these arguments, so the service main sees three: alpha,
    // one, and "two words". The count in the log is what shows that the last one was not split at
    // its blank.
    ASSERT_TRUE(StartServiceW(s, 2, args)) << tw::lastError();
    // No wait is needed: StartServiceW is expected to return only once the service has left start
    // pending.
    st = status(s);
    EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_RUNNING));
    EXPECT_EQ(st.dwControlsAccepted, DWORD(SERVICE_ACCEPT_STOP));
    SERVICE_STATUS_PROCESS sp{};
    ASSERT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof(sp), &needed));
    EXPECT_GT(sp.dwProcessId, 0u);
    // Signal 0 delivers nothing and only checks that the process exists, so the reported id must
    // be a real process id of the host.
    EXPECT_EQ(kill(pid_t(sp.dwProcessId), 0), 0);
    EXPECT_FALSE(StartServiceW(s, 0, nullptr));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_SERVICE_ALREADY_RUNNING));

    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st)) << tw::lastError();
    // Refused on the strength of the accepted controls alone. The handler is never asked, which is
    // why the log below has no "control 2".
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_PAUSE, &st));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_INVALID_SERVICE_CONTROL));
    EXPECT_FALSE(ControlService(s, 129, &st));  // the handler answers "not implemented"
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_CALL_NOT_IMPLEMENTED));

    // Success means the stop was delivered and answered, not that the service has ended.
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << tw::lastError();
    // What the handler reported before returning, unless the service main was quicker still.
    EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED) << st.dwCurrentState;
    waitFor(s, SERVICE_STOPPED);
    EXPECT_EQ(status(s).dwWin32ExitCode, 0u);
    // Main ran with 3 arguments, then came interrogate (4), the user control 129 and stop (1). The
    // refused pause and the refused second start leave no line.
    EXPECT_EQ(events("alpha"), "main 3 alpha one two words\ncontrol 4\ncontrol 129\ncontrol 1\nstopped\n"
                               "dispatcher returned\n");

    // Started again after a stop, by sc this time.
    Result r = run({"sc", "start", "alpha"});
    EXPECT_EQ(r.code, 0) << r.out;
    // sc start prints the status after the start, and it must already be RUNNING.
    EXPECT_NE(r.out.find("        STATE              : 4  RUNNING"), std::string::npos) << r.out;
    r = run({"sc", "stop", "alpha"});
    EXPECT_EQ(r.code, 0) << r.out;
    waitFor(s, SERVICE_STOPPED);

    Sc m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    // Service names ignore case, so ALPHA collides with alpha. The path is never looked at, since
    // the name is refused first.
    Sc again(CreateServiceW(m, u"ALPHA", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                            SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"C:\\x.exe", nullptr, nullptr, nullptr,
                            nullptr, nullptr));
    EXPECT_EQ(again.h, nullptr);
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_SERVICE_EXISTS));

    ASSERT_TRUE(DeleteService(s)) << tw::lastError();
    // s is the last handle to the service, so the key must be gone right after this close. The
    // manager handle m doesn't keep a deleted service alive.
    s.close();
    EXPECT_FALSE(keyExists(kKeys + u"alpha"));
    Sc gone(OpenServiceW(m, u"alpha", SERVICE_QUERY_STATUS));
    EXPECT_EQ(gone.h, nullptr);
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
}

// Two handles, a and b, refer to one running service. Deleting it only marks it; the key goes once
// the service has stopped and both handles are closed, and the test removes these obstacles one at
// a time.
TEST_F(Svcmgr, DeleteWhileOpenWaitsForTheLastHandle)
{
    startSvcmgr();
    Sc a(create("beta", "--accept stop"));
    Sc m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    Sc b(OpenServiceW(m, u"beta", SERVICE_ALL_ACCESS));
    ASSERT_NE(b.h, nullptr);
    ASSERT_TRUE(StartServiceW(a, 0, nullptr)) << tw::lastError();

    ASSERT_TRUE(DeleteService(a));
    // The mark is kept in the registry next to the rest of the configuration.
    EXPECT_EQ(regDword(kKeys + u"beta", u"DeleteFlag"), 1u);
    // The mark belongs to the service, not to the handle that set it: b was opened with full
    // access and is still refused a second delete and a change.
    EXPECT_FALSE(DeleteService(b));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    SERVICE_DESCRIPTIONW d{const_cast<LPWSTR>(u"x")};
    EXPECT_FALSE(ChangeServiceConfig2W(b, SERVICE_CONFIG_DESCRIPTION, &d));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    // The name stays taken until the key is gone, and the error differs from the plain
    // ERROR_SERVICE_EXISTS that a live service gives.
    Sc dup(CreateServiceW(m, u"beta", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                          SERVICE_ERROR_NORMAL, u"C:\\x.exe", nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(dup.h, nullptr);
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));

    // Still running and still open: the key stays.
    a.close();
    EXPECT_TRUE(keyExists(kKeys + u"beta"));
    SERVICE_STATUS st{};
    // Stopping is still allowed on a marked service; otherwise it could never get to the point of
    // being removed.
    ASSERT_TRUE(ControlService(b, SERVICE_CONTROL_STOP, &st)) << tw::lastError();
    waitFor(b, SERVICE_STOPPED);
    // Now only b keeps the service. It can't be started again, and the key is still there because
    // a handle is open.
    EXPECT_FALSE(StartServiceW(b, 0, nullptr));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_TRUE(keyExists(kKeys + u"beta"));
    // With the service stopped, this close is what removes the key, and it has to be done by the
    // time the call returns.
    b.close();
    EXPECT_FALSE(keyExists(kKeys + u"beta"));
}

// All five services run at once and a single stop of svcmgr has to deal with each in its own way.
// The evidence is read afterwards from the event files, the svcmgr log and the process ids.
TEST_F(Svcmgr, StopSendsPreShutdownOrShutdownAndHonoursWaitHints)
{
    startSvcmgr();
    struct Case {
        const char* name;
        const char* options;
        // Control 15 is pre-shutdown and 5 is shutdown. "pre" accepts both but must see only 15,
        // and no case expects control 1, though most accept stop.
        const char* expected;  // the service's own account of its end
    } cases[] = {
        {"pre", "--accept stop,preshutdown,shutdown --stop-steps 2", "control 15\nstopped\n"},
        {"shut", "--accept stop,shutdown", "control 5\nstopped\n"},
        // Ten stop-pending reports, 100 ms apart, each within its 2000 ms hint: waited for to the end.
        {"slow", "--accept shutdown --stop-steps 10", "control 5\nstopped\n"},
        // Stop pending with a 300 ms hint and then silence: not waited for the whole 20 s, ended.
        {"hang", "--accept shutdown --stop-hang 300", "control 5\n"},
        // Accepts neither: gets no control and is ended with the rest.
        {"deaf", "--accept stop", ""},
    };
    // Noted while the services run, since svcmgr can't be asked for them after it has gone.
    std::vector<pid_t> pids;
    for (auto& c : cases) {
        // The handle closes at the end of each round, which doesn't affect the running service.
        Sc s(create(c.name, c.options));
        ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << c.name << " " << tw::lastError();
        SERVICE_STATUS_PROCESS sp{};
        DWORD needed = 0;
        ASSERT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof(sp), &needed));
        pids.push_back(pid_t(sp.dwProcessId));
    }
    // Everything below is checked without waiting, so --stop has to return only after the services
    // have ended and svcmgr has cleaned up.
    Result r = stopSvcmgr();
    EXPECT_EQ(r.code, 0) << r.err;
    // The hanging service was given its hint, not the whole 20 s.
    EXPECT_NE(twtest::ReadFile(dir_ + "/run/svcmgr.log").find("hang let its wait hint pass"), std::string::npos);
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string ev = events(cases[i].name);
        // "main 1 pre", "control 15", "stopped" becomes "control 15", "stopped". For "deaf" only
        // the main line exists, so the rest is empty. Without any line break npos + 1 wraps to 0
        // and the whole text is kept.
        std::string tail = ev.substr(ev.find('\n') + 1);  // after the "main" line
        size_t last = tail.find("dispatcher returned\n");
        // Whether this last line was written is left open: a service has already reported stopped
        // before its dispatcher returns, and its process may end in between.
        if (last != std::string::npos) tail.erase(last);
        EXPECT_EQ(tail, cases[i].expected) << cases[i].name;
        // Signal 0 fails once the process is gone, which also proves that the hanging and the deaf
        // service were really ended.
        EXPECT_NE(kill(pids[i], 0), 0) << cases[i].name << " still runs";
    }
    // A clean end takes the socket file away, so later clients don't find a stale one.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/run/svcmgr.sock"));
}

TEST_F(Svcmgr, StartWaitsWhileStartPendingAndReportsFailures)
{
    // Shorter than the fixture's 10 s, because the "silent" case has to sit out the whole
    // time-out.
    setControl(u"ServicesPipeTimeout", 3000);
    startSvcmgr();
    {
        // Three start-pending reports within their hints: StartService returns once it runs.
        Sc s(create("steps", "--start-steps 3"));
        // Success has to mean running, not merely launched, so the state is checked with no wait
        // in between.
        ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << tw::lastError();
        EXPECT_EQ(status(s).dwCurrentState, DWORD(SERVICE_RUNNING));
    }
    struct Case {
        const char* name;
        const char* options;
        DWORD error;     // StartService's failure
        DWORD exitCode;  // the stopped status's Win32 exit code afterwards
    } cases[] = {
        {"refuses", "--fail-start 1064", ERROR_EXCEPTION_IN_SERVICE, ERROR_EXCEPTION_IN_SERVICE},
        {"silent", "--no-dispatch", ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_SERVICE_REQUEST_TIMEOUT},
    };
    // "refuses" reports error 1064 itself, while "silent" never connects to the dispatcher and
    // svcmgr has to supply the time-out error. In both cases the stopped status keeps the same
    // code that StartService gave.
    for (auto& c : cases) {
        Sc s(create(c.name, c.options));
        EXPECT_FALSE(StartServiceW(s, 0, nullptr)) << c.name;
        EXPECT_EQ(tw::lastError(), c.error) << c.name;
        waitFor(s, SERVICE_STOPPED);
        EXPECT_EQ(status(s).dwWin32ExitCode, c.exitCode) << c.name;
    }

    Sc m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    struct Bad {
        const char16_t* name;
        const char16_t* path;
        DWORD start;
        DWORD error;
    } bad[] = {
        {u"nofile", u"C:\\no\\such.exe", SERVICE_DEMAND_START, ERROR_FILE_NOT_FOUND},
        {u"nodrive", u"Q:\\x.exe", SERVICE_DEMAND_START, ERROR_PATH_NOT_FOUND},
        {u"off", u"C:\\x.exe", SERVICE_DISABLED, ERROR_SERVICE_DISABLED},
    };
    for (auto& b : bad) {
        // Creating the service succeeds even for a path that leads nowhere; the file is only
        // looked for at the start. Nothing here creates C:\x.exe, so "off" also shows that being
        // disabled is reported ahead of a missing file.
        Sc s(CreateServiceW(m, b.name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, b.start,
                            SERVICE_ERROR_NORMAL, b.path, nullptr, nullptr, nullptr, nullptr, nullptr));
        ASSERT_NE(s.h, nullptr);
        EXPECT_FALSE(StartServiceW(s, 0, nullptr));
        EXPECT_EQ(tw::lastError(), b.error) << tw::narrow(b.name);
        // A start that never produced a process must not leave the service in start pending.
        EXPECT_EQ(status(s).dwCurrentState, DWORD(SERVICE_STOPPED));
    }
}

// A driver service is run by the same test program in its --driver mode. One case loads, answers
// controls and unloads; the other has its entry fail, and that code must come through as the error
// of StartService.
TEST_F(Svcmgr, DriverServicesRunOnTheLayersChannel)
{
    startSvcmgr();
    Sc m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    struct Case {
        const char16_t* name;
        // Text, because it goes onto the command line as the value of --driver.
        const char* entry;  // the entry's result: 0, or the Win32 code it fails with
        DWORD startError;
    } cases[] = {
        {u"drv", "0", NO_ERROR},
        {u"baddrv", "1275" /* ERROR_DRIVER_BLOCKED */, 1275},
    };
    for (auto& c : cases) {
        std::string name = tw::narrow(c.name);
        // The kernel's own path form, as an INF writes it.
        std::u16string image = u"\\??\\" + tw::hostToDos(bin_ + "/testsvc") + u" --log " + tw::widen(logOf(name))
                               + u" --driver " + tw::widen(c.entry);
        // The display name is left null and the group is given, as is usual for a file system
        // filter.
        Sc s(CreateServiceW(m, c.name, nullptr, SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER, SERVICE_DEMAND_START,
                            SERVICE_ERROR_NORMAL, image.c_str(), u"FSFilter Activity Monitor", nullptr, nullptr,
                            nullptr, nullptr));
        ASSERT_NE(s.h, nullptr) << tw::lastError();
        BOOL started = StartServiceW(s, 0, nullptr);
        // Folding success into NO_ERROR lets one comparison serve both the case that starts and
        // the one that fails.
        EXPECT_EQ(started ? DWORD(NO_ERROR) : tw::lastError(), c.startError) << name;
        if (!started) {
            waitFor(s, SERVICE_STOPPED);
            EXPECT_EQ(status(s).dwWin32ExitCode, c.startError);
            // After a failed entry nothing more may be called: no control and, above all, no
            // unload.
            EXPECT_EQ(events(name), "entry " + name + "\n");
            continue;
        }
        SERVICE_STATUS st = status(s);
        EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_RUNNING));
        EXPECT_EQ(st.dwServiceType, DWORD(SERVICE_FILE_SYSTEM_DRIVER));
        EXPECT_FALSE(StartServiceW(s, 0, nullptr));
        EXPECT_EQ(tw::lastError(), DWORD(ERROR_SERVICE_ALREADY_RUNNING));  // what FilterLoad maps to 0x80070420
        ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st));
        ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << tw::lastError();
        waitFor(s, SERVICE_STOPPED);
        EXPECT_EQ(status(s).dwWin32ExitCode, 0u);
        // The stop control comes first and the unload after it, then the loop ends. The refused
        // second start shows no second "entry" line.
        EXPECT_EQ(events(name), "entry " + name + "\ncontrol 4\ncontrol 1\nunload\nloop returned\n");
    }
}

// Checks that answers are matched to the controls they belong to, not simply taken in the order
// they arrive.
TEST_F(Svcmgr, AControlAfterATimedOutOneGetsItsOwnAnswer)
{
    // The handler's sleep outlasts the time-out by a little, so the next
    // control's own answer comes well within its time-out.
    setControl(u"ServicesPipeTimeout", 2000);
    startSvcmgr();
    Sc s(create("slowpoke", "--accept stop --slow-interrogate 2200"));
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << tw::lastError();
    SERVICE_STATUS st{};
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_SERVICE_REQUEST_TIMEOUT));
    // The late "no error" of the interrogate must not pass for this control's answer.
    EXPECT_FALSE(ControlService(s, 129, &st));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_CALL_NOT_IMPLEMENTED));
    // One missed answer must not spoil the service: it can still be stopped in the normal way.
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << tw::lastError();
    waitFor(s, SERVICE_STOPPED);
}

// With an unquoted path, C:\Program Files\Tide well\svc.exe could be read as C:\Program with
// arguments. The test sets up both files and requires that the full path is the one that runs.
TEST_F(Svcmgr, AnUnquotedPathWithBlanksRunsThatFileAndNoPrefixOfIt)
{
    startSvcmgr();
    // The path has two blanks, so there is more than one place where it could be cut.
    std::string folder = dir_ + "/drive_c/Program Files/Tide well";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(bin_ + "/testsvc", folder + "/svc.exe");
    // A decoy where the first blank would cut the path, as an attacker would plant it.
    std::string marker = dir_ + "/decoy-ran";
    {
        // The stream lives in its own block so that the script is written out and closed before it
        // is made executable.
        std::ofstream decoy(dir_ + "/drive_c/Program");
        decoy << "#!/bin/sh\ntouch '" << marker << "'\n";
    }
    // Without the execute permission the decoy couldn't run even if it were chosen, and the marker
    // check would prove nothing.
    std::filesystem::permissions(dir_ + "/drive_c/Program", std::filesystem::perms::owner_all);
    Sc m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    Sc s(CreateServiceW(m, u"spaced", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                        SERVICE_ERROR_NORMAL, u"C:\\Program Files\\Tide well\\svc.exe", nullptr, nullptr, nullptr,
                        nullptr, nullptr));
    ASSERT_NE(s.h, nullptr) << tw::lastError();
    // No log option is given, so the evidence is the running state and the missing marker instead
    // of an event file.
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << tw::lastError();
    EXPECT_EQ(status(s).dwCurrentState, DWORD(SERVICE_RUNNING));
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    waitFor(s, SERVICE_STOPPED);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// The process dies in two ways: round 0 from inside its handler, round 1 from outside. That round
// 1 can start at all shows that a crashed service is left in a state from which it starts again.
TEST_F(Svcmgr, AServiceThatDiesIsStopped)
{
    startSvcmgr();
    Sc s(create("crashy", "--accept stop"));
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << tw::lastError();
        SERVICE_STATUS st{};
        if (round == 0) {
            // The result is ignored because the process is gone before it can answer; what counts
            // is the status afterwards.
            ControlService(s, 128, &st);  // aborts inside its handler
        } else {
            SERVICE_STATUS_PROCESS sp{};
            DWORD needed = 0;
            ASSERT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof(sp), &needed));
            // SIGKILL can't be caught, so the service has no chance to report that it stopped.
            kill(pid_t(sp.dwProcessId), SIGKILL);
        }
        waitFor(s, SERVICE_STOPPED);
        st = status(s);
        // The service never gave an exit code, so svcmgr has to fill in this one. The accepted
        // controls must be cleared too, or a dead service would still seem to take a stop.
        EXPECT_EQ(st.dwWin32ExitCode, DWORD(ERROR_PROCESS_ABORTED)) << round;
        EXPECT_EQ(st.dwControlsAccepted, 0u);
    }
}

// The services are created under one svcmgr and looked at under the next, so this also shows that
// the database outlives the daemon.
TEST_F(Svcmgr, AutomaticServicesStartWithSvcmgrAndSessionChangesReachThem)
{
    startSvcmgr();
    {
        // The block closes both handles before the daemon they belong to is stopped.
        Sc s(create("auto1", "--accept stop,session", SERVICE_AUTO_START));
        Sc t(create("manual", "--accept stop", SERVICE_DEMAND_START));
    }
    ASSERT_EQ(stopSvcmgr().code, 0);
    startSvcmgr();
    // Just connect and enumerate: listing and opening for a status query must not need more
    // rights.
    Sc m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
    Sc a(OpenServiceW(m, u"auto1", SERVICE_QUERY_STATUS));
    Sc b(OpenServiceW(m, u"manual", SERVICE_QUERY_STATUS));
    // The daemon may be reachable before its automatic services are up, hence the wait. Looking at
    // "manual" only afterwards makes its stopped state mean something.
    waitFor(a, SERVICE_RUNNING);
    EXPECT_EQ(status(b).dwCurrentState, DWORD(SERVICE_STOPPED));

    ASSERT_TRUE(tw::scmNotifySessionChange(5 /* WTS_SESSION_LOGON */, 3)) << tw::lastError();
    // 14 is the session-change control, followed by the event (5) and the session (3). The log is
    // read at once, so the notification must return only after the handler has run.
    EXPECT_NE(events("auto1").find("control 14 5 3\n"), std::string::npos) << events("auto1");

    // Only the running service is listed as active.
    BYTE buf[4096];
    DWORD needed = 0, count = 0, resume = 0;
    ASSERT_TRUE(EnumServicesStatusW(m, SERVICE_WIN32, SERVICE_ACTIVE, reinterpret_cast<LPENUM_SERVICE_STATUSW>(buf),
                                    sizeof(buf), &needed, &count, &resume));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::u16string(reinterpret_cast<LPENUM_SERVICE_STATUSW>(buf)->lpServiceName), u"auto1");
    // Two services exist but the buffer holds one bare structure with no room for its strings, so
    // the call has to report more data and how much is still needed.
    ASSERT_FALSE(EnumServicesStatusW(m, SERVICE_WIN32, SERVICE_STATE_ALL, reinterpret_cast<LPENUM_SERVICE_STATUSW>(buf),
                                     sizeof(ENUM_SERVICE_STATUSW), &needed, &count, &resume));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_GT(needed, 0u);

    Result r = run({"sc", "query"});
    EXPECT_EQ(r.code, 0);
    // No display name was given at creation, so the service name stands in for it.
    EXPECT_NE(r.out.find("\nSERVICE_NAME: auto1\nDISPLAY_NAME: auto1\n        TYPE               : 10  WIN32_OWN_PROCESS\n"
                         "        STATE              : 4  RUNNING\n"),
              std::string::npos)
        << r.out;
    // Without further options sc query lists active services only.
    EXPECT_EQ(r.out.find("manual"), std::string::npos) << r.out;
}

// An ordinary user may connect and read, but not create, start, delete, stop svcmgr or announce a
// session change.
TEST_F(Svcmgr, OnlyRootMayChangeAnything)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an ordinary user";
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    startSvcmgr();
    { Sc s(create("guarded", "--accept stop")); }

    // As nobody, in a child: each check is one bit of the exit code.
    pid_t pid = fork();
    // The child leaves through _exit on each path. Returning would run the fixture's TearDown in
    // the child as well and stop the daemon that the parent still uses.
    if (pid == 0) {
        if (setuid(nobody->pw_uid) != 0) _exit(255);
        // The six bits add up to at most 63, so 254 and 255 remain free for a failed connect and a
        // failed setuid. An exit code of 24, for example, means that checks 8 and 16 failed.
        int failures = 0;
        SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
        if (m || tw::lastError() != ERROR_ACCESS_DENIED) failures |= 1;
        // Plain connecting must work, and the checks below need this handle, so there is no point
        // in going on without it.
        m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (!m) _exit(254);
        SC_HANDLE s = OpenServiceW(m, u"guarded", SERVICE_START);
        if (s || tw::lastError() != ERROR_ACCESS_DENIED) failures |= 2;
        s = OpenServiceW(m, u"guarded", DELETE);
        if (s || tw::lastError() != ERROR_ACCESS_DENIED) failures |= 4;
        s = OpenServiceW(m, u"guarded", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
        SERVICE_STATUS st{};
        if (!s || !QueryServiceStatus(s, &st) || st.dwCurrentState != SERVICE_STOPPED) failures |= 8;
        // The handle was opened for queries only, so the start has to fail on the rights of the
        // handle, even though the open itself succeeded.
        if (s && (StartServiceW(s, 0, nullptr) || tw::lastError() != ERROR_ACCESS_DENIED)) failures |= 16;
        if (tw::scmNotifySessionChange(5, 1) || tw::lastError() != ERROR_ACCESS_DENIED) failures |= 32;
        _exit(failures);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code, so this comes before reading one.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The refused stop leaves svcmgr running, so running_ stays true and TearDown stops it as
    // root.
    Result r = run({"svcmgr", "--stop"}, nobody->pw_uid);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("access denied"), std::string::npos) << r.err;
    r = run({"sc", "delete", "guarded"}, nobody->pw_uid);
    EXPECT_NE(r.out.find("[SC] OpenService FAILED 5:"), std::string::npos) << r.out;
    EXPECT_NE(r.code, 0);
    // The refusal must also have had no effect.
    EXPECT_TRUE(keyExists(kKeys + u"guarded"));
}

// Follows one service through the sc commands and compares the printed text, since scripts may
// parse it. The service is never started, so its status is known exactly.
TEST_F(Svcmgr, ScSpeaksLikeScExe)
{
    startSvcmgr();
    // The quotes are part of the stored value and have to come back unchanged from qc.
    std::string bin = tw::narrow(u"\"" + tw::hostToDos(bin_ + "/testsvc") + u"\" --accept stop");
    Result r = run({"sc", "create", "gamma", "binPath=", bin, "start=", "auto", "DisplayName=", "Gamma Service",
                    "group=", "FSFilter Activity Monitor"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "[SC] CreateService SUCCESS\n");
    // The words arrive as separate arguments and are joined with single blanks.
    r = run({"sc", "description", "gamma", "Does", "gamma", "things"});
    EXPECT_EQ(r.out, "[SC] ChangeServiceConfig2 SUCCESS\n");
    r = run({"sc", "qdescription", "gamma"});
    EXPECT_NE(r.out.find("DESCRIPTION:  Does gamma things"), std::string::npos) << r.out;
    r = run({"sc", "qc", "gamma"});
    // Each line is searched for on its own, so the order of the lines isn't checked.
    for (const char* line : {"[SC] QueryServiceConfig SUCCESS\n", "SERVICE_NAME: gamma\n",
                             "        TYPE               : 10  WIN32_OWN_PROCESS\n",
                             "        START_TYPE         : 2   AUTO_START\n",
                             "        ERROR_CONTROL      : 1   NORMAL\n",
                             "        LOAD_ORDER_GROUP   : FSFilter Activity Monitor\n",
                             "        DISPLAY_NAME       : Gamma Service\n",
                             "        SERVICE_START_NAME : LocalSystem\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_NE(r.out.find("        BINARY_PATH_NAME   : " + bin + "\n"), std::string::npos) << r.out;

    // config changes only what it is given.
    r = run({"sc", "config", "gamma", "start=", "demand", "DisplayName=", "Gamma Two", "group=", ""});
    EXPECT_EQ(r.out, "[SC] ChangeServiceConfig SUCCESS\n");
    r = run({"sc", "qc", "gamma"});
    for (const char* line : {"        START_TYPE         : 3   DEMAND_START\n", "        DISPLAY_NAME       : Gamma Two\n",
                             "        LOAD_ORDER_GROUP   : \n", "        ERROR_CONTROL      : 1   NORMAL\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_NE(r.out.find("        BINARY_PATH_NAME   : " + bin + "\n"), std::string::npos) << r.out;

    r = run({"sc", "query", "gamma"});
    // Compared in full, unlike the qc output, so a change in spacing fails here.
    EXPECT_EQ(r.out, "\nSERVICE_NAME: gamma\n"
                     "        TYPE               : 10  WIN32_OWN_PROCESS\n"
                     "        STATE              : 1  STOPPED\n"
                     "                                (NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\n"
                     "        WIN32_EXIT_CODE    : 0  (0x0)\n"
                     "        SERVICE_EXIT_CODE  : 0  (0x0)\n"
                     "        CHECKPOINT         : 0x0\n"
                     "        WAIT_HINT          : 0x0\n");

    struct Failure {
        // These cases rely on the state reached above: gamma exists, is stopped and is now
        // displayed as "Gamma Two". Service and display names share one name space, so error 1078
        // comes both for a display name "gamma" and for a service named "Gamma Two".
        std::vector<std::string> args;
        std::string first;  // the first line sc.exe prints
    } failures[] = {
        {{"sc", "query", "nosuch"}, "[SC] OpenService FAILED 1060:"},
        {{"sc", "stop", "gamma"}, "[SC] ControlService FAILED 1062:"},
        {{"sc", "create", "gamma", "binPath=", "C:\\x.exe"}, "[SC] CreateService FAILED 1073:"},
        {{"sc", "create", "bad/name", "binPath=", "C:\\x.exe"}, "[SC] CreateService FAILED 123:"},
        {{"sc", "create", "drv", "binPath=", "C:\\x.sys", "start=", "boot"}, "[SC] CreateService FAILED 87:"},
        {{"sc", "create", "other", "binPath=", "C:\\x.exe", "DisplayName=", "gamma"}, "[SC] CreateService FAILED 1078:"},
        {{"sc", "create", "Gamma Two", "binPath=", "C:\\x.exe"}, "[SC] CreateService FAILED 1078:"},
        {{"sc", "config", "gamma", "start=", "boot"}, "[SC] ChangeServiceConfig FAILED 87:"},
        {{"sc", "config", "gamma", "obj=", "someone"}, "[SC] ChangeServiceConfig FAILED 1057:"},
        {{"sc", "config", "nosuch", "start=", "auto"}, "[SC] OpenService FAILED 1060:"},
    };
    for (auto& f : failures) {
        r = run(f.args);
        // Only the first line is compared, as it holds the call and the error number; the message
        // text after it is left free.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), f.first) << f.args[1] << " " << f.args[2];
        EXPECT_NE(r.code, 0);
    }
    // That gamma can still be deleted shows that the refused commands above didn't remove it.
    r = run({"sc", "delete", "gamma"});
    EXPECT_EQ(r.out, "[SC] DeleteService SUCCESS\n");
    EXPECT_FALSE(keyExists(kKeys + u"gamma"));
}

// No svcmgr is started here, so wrong arguments have to be caught before any attempt to reach it.
// Exit code 2 sets them apart from a request that was understood but failed.
TEST_F(Svcmgr, BadArgumentsAreRefusedClearly)
{
    struct Case {
        std::vector<std::string> args;
        // A part of the message on the error output, not the whole of it.
        std::string says;
    } cases[] = {
        {{"sc"}, "no command given"},
        {{"sc", "frobnicate", "x"}, "unknown command \"frobnicate\""},
        {{"sc", "create"}, "create needs a service name"},
        {{"sc", "create", "x"}, "create needs binPath= <path>"},
        {{"sc", "create", "x", "binPath=C:\\a.exe"}, "as a separate argument"},
        {{"sc", "create", "x", "binPath="}, "needs a value"},
        {{"sc", "create", "x", "binPath=", "C:\\a.exe", "start=", "sometimes"}, "bad value \"sometimes\" for \"start=\""},
        {{"sc", "create", "x", "binPath=", "C:\\a.exe", "colour=", "red"}, "unknown option \"colour=\""},
        {{"sc", "create", "x", "binPath=", "C:\\a.exe", "stray"}, "unexpected argument \"stray\""},
        {{"sc", "config", "x"}, "config needs at least one setting"},
        {{"sc", "config", "x", "start=", "never"}, "bad value \"never\" for \"start=\""},
        {{"sc", "stop"}, "stop needs a service name"},
        {{"sc", "stop", "a", "b"}, "too many arguments for stop"},
        {{"sc", "control", "x", "7"}, "from 128 to 255"},
        {{"sc", "description", "x"}, "description needs a service name and a text"},
        {{"sc", "\\\\server", "query"}, "only the local machine"},
        {{"svcmgr", "--bogus"}, "unknown argument: --bogus"},
        {{"svcmgr", "--daemon", "--stop"}, "too many arguments"},
    };
    for (auto& c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.code, 2) << c.args.size();
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "wanted \"" << c.says << "\" in: " << r.err;
    }
}

// Ending svcmgr by signal must treat services as --stop does. The test sends the signal itself and
// uses a service wait to learn when the daemon has gone.
TEST_F(Svcmgr, SigtermStopsAsAStopRequestDoes)
{
    startSvcmgr();
    Sc s(create("term", "--accept stop,preshutdown"));
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << tw::lastError();
    // The lock file holds the daemon's process id as text. A missing or empty file gives 0, and
    // kill with 0 would signal the test's own process group, so the check below has to come before
    // the kill.
    pid_t svcmgr = std::atoi(twtest::ReadFile(dir_ + "/run/svcmgr.lock").c_str());
    ASSERT_GT(svcmgr, 0);
    ASSERT_EQ(kill(svcmgr, SIGTERM), 0);
    // A wait for a state that never comes returns when svcmgr closes our connection by exiting.
    SERVICE_STATUS st{};
    EXPECT_FALSE(tw::scmWaitForStatus(s, SERVICE_PAUSED, 60000, &st));
    // This tells a closed connection from a wait that merely ran out of its 60 seconds.
    EXPECT_EQ(tw::lastError(), DWORD(RPC_S_SERVER_UNAVAILABLE));
    // Cleared only now that the exit has been seen; had an assertion failed earlier, TearDown
    // would still try to stop the daemon.
    running_ = false;
    // The service accepts stop too, yet gets pre-shutdown (15) and no control 1, and it is given
    // time to finish.
    EXPECT_EQ(events("term"), "main 1 term\ncontrol 15\nstopped\ndispatcher returned\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/run/svcmgr.sock"));
}

// Covers the daemon's count on one machine: none running, one running, and a second one that has
// to give way.
TEST_F(Svcmgr, OneSvcmgrPerMachine)
{
    // Nothing to stop yet: --stop says so and succeeds.
    Result r = run({"svcmgr", "--stop"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("not running"), std::string::npos);
    startSvcmgr();
    // Run directly instead of through startSvcmgr, because failure is expected. running_ stays
    // true for the first daemon, which TearDown stops.
    r = run({"svcmgr", "--daemon"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(twtest::ReadFile(dir_ + "/run/svcmgr.log").find("already running"), std::string::npos);
    // The first one is unharmed.
    Sc m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    EXPECT_NE(m.h, nullptr) << tw::lastError();
}

}  // namespace
