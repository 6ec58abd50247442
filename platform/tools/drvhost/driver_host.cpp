// main() of a driver program. Started by svcmgr for a driver service: it
// connects back as that service, loads the driver (DriverEntry), serves the
// control socket for attach and detach, lets the live I/O source feed the
// attached volumes, and unloads the driver when the service is stopped.
// Started by hand (no svcmgr), it runs until SIGINT or SIGTERM.
#include <fltkernel.h>
#include <signal.h>
#include <winsvc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tw/fltcontrol.h"
#include "tw/fltscript.h"
#include "tw/scm_client.h"
#include "tw/settings.h"
#include "tw/text.h"

namespace tw::flt {
DWORD win32FromStatus(NTSTATUS st);
}

namespace {

SERVICE_STATUS report(DWORD state, DWORD win32 = NO_ERROR, DWORD specific = 0)
{
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_FILE_SYSTEM_DRIVER;
    s.dwCurrentState = state;
    s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    s.dwWin32ExitCode = win32;
    s.dwServiceSpecificExitCode = specific;
    s.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 30000 : 0;
    return s;
}

void startLive()
{
    if (!tw::machineSettingBool("fltmgr.live", true)) return;
    std::string why;
    if (!tw::flt::enableLiveSource(&why))
        std::fprintf(stderr, "driver host: live I/O source unavailable (%s); only scripted operations reach the driver\n",
                     why.c_str());
}

std::u16string serviceName(int argc, char** argv)
{
    if (const char* n = std::getenv("TW_SVC_NAME"); n && *n) return tw::widen(n);
    if (argc > 1) return tw::widen(argv[1]);
    return u"driver";
}

int runStandalone(const std::u16string& name)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    startLive();
    tw::flt::Driver driver(DriverEntry, name);
    if (!driver.loaded()) {
        std::fprintf(stderr, "driver host: DriverEntry of %s failed with 0x%08X\n", tw::narrow(name).c_str(),
                     (unsigned)driver.status());
        return 1;
    }
    tw::flt::startControlServer(name);
    int sig = 0;
    sigwait(&set, &sig);
    tw::flt::stopControlServer();
    driver.unload();
    tw::flt::disableLiveSource();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::u16string name = serviceName(argc, argv);
    if (!std::getenv("TW_SVC_SOCKET")) return runStandalone(name);

    tw::flt::Driver* driver = nullptr;
    bool connected = tw::scmConnect(name.c_str(), [&](DWORD control, DWORD, void*) -> DWORD {
        if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
        if (control != SERVICE_CONTROL_STOP) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        tw::scmReportStatus(report(SERVICE_STOP_PENDING));
        tw::flt::stopControlServer();
        // Unload is never refused; what the driver leaves is torn down with it.
        if (driver) {
            driver->unload();
            delete driver;
            driver = nullptr;
        }
        tw::flt::disableLiveSource();
        tw::scmReportStatus(report(SERVICE_STOPPED));
        return NO_ERROR;
    });
    if (!connected) {
        std::fprintf(stderr, "driver host: cannot connect to svcmgr as %s\n", tw::narrow(name).c_str());
        return 1;
    }
    tw::scmReportStatus(report(SERVICE_START_PENDING));
    startLive();
    driver = new tw::flt::Driver(DriverEntry, name);
    if (!driver->loaded()) {
        NTSTATUS st = driver->status();
        delete driver;
        driver = nullptr;
        tw::flt::disableLiveSource();
        std::fprintf(stderr, "driver host: DriverEntry of %s failed with 0x%08X\n", tw::narrow(name).c_str(),
                     (unsigned)st);
        DWORD win32 = tw::flt::win32FromStatus(st);
        tw::scmReportStatus(report(SERVICE_STOPPED, win32 ? win32 : ERROR_SERVICE_SPECIFIC_ERROR, (DWORD)st));
        return 0;
    }
    std::string why;
    if (!tw::flt::startControlServer(name, &why)) std::fprintf(stderr, "driver host: %s\n", why.c_str());
    tw::scmReportStatus(report(SERVICE_RUNNING));
    tw::scmRunControlLoop();
    if (driver) {
        // svcmgr went away without stopping us: unload all the same.
        tw::flt::stopControlServer();
        driver->unload();
        delete driver;
        tw::flt::disableLiveSource();
    }
    return 0;
}
