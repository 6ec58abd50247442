// The service main function and its control handler: the status reports the
// service control manager sees, and the stop signal.
#include "Service.h"
#include "globals.h"

namespace {

SERVICE_STATUS_HANDLE statusHandle = nullptr;
// The last status reported; each report changes only the fields it names, so
// "unchanged" fields keep what the previous report said.
SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, 0, 0, 0, 0, 0, 0};

BOOL Report(DWORD state, DWORD accepted, DWORD checkPoint, DWORD waitHint)
{
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    status.dwCheckPoint = checkPoint;
    status.dwWaitHint = waitHint;
    return SetServiceStatus(statusHandle, &status);
}

DWORD MajorOsVersion()
{
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    return GetVersionExW(&info) ? info.dwMajorVersion : 0;
}

}  // namespace

void WINAPI ServiceMain(DWORD, LPWSTR*)
{
    statusHandle = RegisterServiceCtrlHandlerExW(TEXT("keelhost"), ServiceCtrlHandler, nullptr);
    if (!statusHandle)
        return;

    Report(SERVICE_START_PENDING, 0, 1, 2000);
    Report(SERVICE_START_PENDING, 0, 2, 1000);

    DWORD accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE;
    if (MajorOsVersion() >= 6)
        accepted |= SERVICE_ACCEPT_PRESHUTDOWN;
    status.dwWin32ExitCode = NO_ERROR;
    // Running is reported before the startup work on purpose: the manager sees
    // the service running while databases open and links start, and a start
    // failure leaves it running and idle rather than failed.
    if (!Report(SERVICE_RUNNING, accepted, 0, 0))
        return;

    ServiceStartup();
    WaitForSingleObject(StopEvent, INFINITE);
    ServiceShutdown();

    status.dwWin32ExitCode = NO_ERROR;
    Report(SERVICE_STOPPED, status.dwControlsAccepted, 0, 0);
}

DWORD WINAPI ServiceCtrlHandler(DWORD control, DWORD, LPVOID, LPVOID)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
        Report(SERVICE_STOP_PENDING, 0, 1, 30000);
        SetEvent(StopEvent);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SESSIONCHANGE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}
