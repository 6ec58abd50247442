// The diagnostic build's entry: the service's startup and shutdown run as an
// ordinary program started by hand, with the diagnostic log switched on.
// Until the windowed front end comes with the GUI toolkit, the program runs
// until Ctrl+C or a close request, where the window's Exit would end it.
#include "Service.h"
#include "crashdump.h"
#include "diaglog.h"
#include "globals.h"

namespace {

BOOL WINAPI OnConsoleControl(DWORD)
{
    SetEvent(StopEvent);
    return TRUE;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    SetUnhandledExceptionFilter(CrashFilter);
    DiagLogSwitchOn();
    StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);

    ServiceStartup();
    WaitForSingleObject(StopEvent, INFINITE);
    ServiceShutdown();
    DiagLogClose();
    return 0;
}
