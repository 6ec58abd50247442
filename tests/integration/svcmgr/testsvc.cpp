// A small service for the svcmgr tests, built on the real dispatcher. What it
// does comes from its command line (the ImagePath's arguments):
//
//   --log FILE          append one line per event: "main <argc> <args>", "control <n>", "stopped"
//   --accept LIST       controls it accepts: stop,shutdown,preshutdown,session (default stop)
//   --start-steps N     report start pending N more times (check point 1..N, 100 ms apart, hint 2000 ms)
//   --stop-steps N      on stop, shutdown or pre-shutdown: N stop-pending reports 100 ms apart (hint 2000 ms)
//   --stop-hang HINT    on stop: report stop pending with that wait hint, then never finish
//   --fail-start CODE   report stopped at once with that Win32 exit code
//   --no-dispatch       never connect to svcmgr
//   --slow-interrogate MS  the handler takes that long to answer interrogate
//   --driver STATUS     behave as the driver host does, on the layer's own channel: the "entry"
//                       returns STATUS (0: report running; else report stopped with that Win32 code),
//                       a stop runs the "unload" and reports stopped
// A user-defined control 128 makes it crash (abort) in its handler.
#include <windows.h>

#include "tw/scm_client.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::string g_log;
DWORD g_accept = SERVICE_ACCEPT_STOP;
int g_startSteps = 0;
int g_stopSteps = 0;
DWORD g_stopHang = 0;
DWORD g_failStart = 0;
DWORD g_slowInterrogate = 0;
SERVICE_STATUS_HANDLE g_handle = nullptr;

std::mutex g_lock;
std::condition_variable g_cv;
bool g_stop = false;

void logLine(const std::string& line)
{
    if (g_log.empty()) return;
    std::lock_guard<std::mutex> g(g_lock);
    if (FILE* f = std::fopen(g_log.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

void report(DWORD state, DWORD accepted, DWORD checkPoint, DWORD waitHint, DWORD exitCode = 0)
{
    SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, accepted, exitCode, 0, checkPoint, waitHint};
    SetServiceStatus(g_handle, &s);
}

std::string narrow(const WCHAR* w)
{
    std::string s;
    for (; *w; ++w) s.push_back(char(*w));  // the tests pass ASCII only
    return s;
}

DWORD WINAPI handler(DWORD control, DWORD eventType, LPVOID data, LPVOID)
{
    std::string line = "control " + std::to_string(control);
    if (control == SERVICE_CONTROL_SESSIONCHANGE && data)
        line += " " + std::to_string(eventType) + " " + std::to_string(static_cast<DWORD*>(data)[1]);
    logLine(line);
    if (control == 128) std::abort();
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN
        || control == SERVICE_CONTROL_PRESHUTDOWN) {
        report(SERVICE_STOP_PENDING, 0, 1, g_stopHang ? g_stopHang : 2000);
        std::lock_guard<std::mutex> g(g_lock);
        g_stop = true;
        g_cv.notify_all();
        return NO_ERROR;
    }
    if (control == SERVICE_CONTROL_INTERROGATE && g_slowInterrogate)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_slowInterrogate));
    if (control == SERVICE_CONTROL_INTERROGATE || control == SERVICE_CONTROL_SESSIONCHANGE) return NO_ERROR;
    return ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv)
{
    std::string line = "main " + std::to_string(argc);
    for (DWORD i = 0; i < argc; ++i) line += " " + narrow(argv[i]);
    logLine(line);
    g_handle = RegisterServiceCtrlHandlerExW(TEXT("testsvc"), handler, nullptr);
    if (!g_handle) return;
    if (g_failStart) {
        report(SERVICE_STOPPED, 0, 0, 0, g_failStart);
        return;
    }
    for (int i = 1; i <= g_startSteps; ++i) {
        report(SERVICE_START_PENDING, 0, DWORD(i), 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    report(SERVICE_RUNNING, g_accept, 0, 0);
    {
        std::unique_lock<std::mutex> lk(g_lock);
        g_cv.wait(lk, [] { return g_stop; });
    }
    if (g_stopHang) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    for (int i = 2; i <= g_stopSteps + 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        report(SERVICE_STOP_PENDING, 0, DWORD(i), 2000);
    }
    logLine("stopped");
    report(SERVICE_STOPPED, 0, 0, 0);
}

DWORD parseAccept(const std::string& list)
{
    DWORD bits = 0;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos) end = list.size();
        std::string word = list.substr(pos, end - pos);
        if (word == "stop") bits |= SERVICE_ACCEPT_STOP;
        else if (word == "shutdown") bits |= SERVICE_ACCEPT_SHUTDOWN;
        else if (word == "preshutdown") bits |= SERVICE_ACCEPT_PRESHUTDOWN;
        else if (word == "session") bits |= SERVICE_ACCEPT_SESSIONCHANGE;
        pos = end + 1;
    }
    return bits;
}

}  // namespace

int runAsDriver(DWORD entryStatus)
{
    // The driver host's sequence: connect, run the entry, report, serve controls.
    bool connected = tw::scmConnect(nullptr, [](DWORD control, DWORD, void*) -> DWORD {
        logLine("control " + std::to_string(control));
        if (control != SERVICE_CONTROL_STOP) return NO_ERROR;
        logLine("unload");
        tw::scmReportStatus({SERVICE_FILE_SYSTEM_DRIVER, SERVICE_STOPPED, 0, 0, 0, 0, 0});
        return NO_ERROR;
    });
    if (!connected) {
        logLine("connect failed " + std::to_string(GetLastError()));
        return 1;
    }
    std::string args;
    for (auto& a : tw::scmStartArguments()) args += " " + narrow(a.c_str());
    logLine("entry" + args);
    if (entryStatus != 0) {
        tw::scmReportStatus({SERVICE_FILE_SYSTEM_DRIVER, SERVICE_STOPPED, 0, entryStatus, 0, 0, 0});
        return 0;
    }
    tw::scmReportStatus({SERVICE_FILE_SYSTEM_DRIVER, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0});
    tw::scmRunControlLoop();
    logLine("loop returned");
    return 0;
}

int main(int argc, char** argv)
{
    bool dispatch = true;
    long driver = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--log") g_log = next();
        else if (a == "--accept") g_accept = parseAccept(next());
        else if (a == "--start-steps") g_startSteps = std::atoi(next().c_str());
        else if (a == "--stop-steps") g_stopSteps = std::atoi(next().c_str());
        else if (a == "--stop-hang") g_stopHang = DWORD(std::atol(next().c_str()));
        else if (a == "--fail-start") g_failStart = DWORD(std::atol(next().c_str()));
        else if (a == "--no-dispatch") dispatch = false;
        else if (a == "--slow-interrogate") g_slowInterrogate = DWORD(std::atol(next().c_str()));
        else if (a == "--driver") driver = std::atol(next().c_str());
    }
    if (driver >= 0) return runAsDriver(DWORD(driver));
    if (!dispatch) {
        std::this_thread::sleep_for(std::chrono::seconds(120));
        return 0;
    }
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(TEXT("testsvc")), serviceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        logLine("dispatcher failed " + std::to_string(GetLastError()));
        return 1;
    }
    logLine("dispatcher returned");
    return 0;
}
