// vssvc: the shadow-copy provider as the service "VSS" under svcmgr, or,
// started by hand outside svcmgr, in the foreground until SIGTERM or SIGINT.
#include <windows.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "provider.h"

namespace {

// Set by Handler or by OnSignal while Serve reads it from another thread or between polls, hence
// atomic.
std::atomic<bool> stopping{false};
SERVICE_STATUS_HANDLE statusHandle = nullptr;

// Stop and shutdown are accepted only while running, and only a pending stop carries a wait hint,
// of 3000 ms.
void report(DWORD state, DWORD exitCode = 0)
{
    SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0u,
                     exitCode, 0, 0, state == SERVICE_STOP_PENDING ? 3000u : 0u};
    SetServiceStatus(statusHandle, &s);
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID)
{
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        // Pending is reported before the flag is set: the other way round, ServiceMain could
        // report stopped first and this late report would overwrite it.
        report(SERVICE_STOP_PENDING);
        stopping = true;
    }
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR*)
{
    statusHandle = RegisterServiceCtrlHandlerExW(TEXT("VSS"), Handler, nullptr);
    if (!statusHandle) return;
    // Running means answering: the socket is open before the report.
    int listener = vssvc::Listen();
    if (listener < 0) {
        report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
        return;
    }
    // The thread borrows the local listener by reference, which holds because the join comes
    // before the return.
    std::thread serve([&] { vssvc::Serve(listener, stopping); });
    report(SERVICE_RUNNING);
    serve.join();
    report(SERVICE_STOPPED);
}

void OnSignal(int) { stopping = true; }

}  // namespace

int main()
{
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(TEXT("VSS")), ServiceMain}, {nullptr, nullptr}};
    // Returns true only once the service has stopped; outside svcmgr it fails with the connect
    // error, which selects the foreground path below.
    if (StartServiceCtrlDispatcherW(table)) return 0;
    if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return 1;
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    int listener = vssvc::Listen();
    if (listener < 0) return 1;
    vssvc::Serve(listener, stopping);
    return 0;
}
