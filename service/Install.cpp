// "/install" and "/uninstall": the service registers and removes itself and
// the capture driver (through its INF and the setup routine). The service
// control manager and the setup routine finish their work asynchronously, so
// every step is tried a few times with short sleeps; whoever ran the
// procedure judges the outcome from the services' state (the exit code is
// always 0).
#include <windows.h>

#include "Launcher.h"
#include "Service.h"
#include "wide.h"

namespace {

const WCHAR kServiceName[] = TEXT("keelhost");
const WCHAR kDisplayName[] = TEXT("Zavedu Voreva Monitor Service");
const WCHAR kDescription[] = TEXT("Enables the Tidewell process to synchronize selected computer files.");
const WCHAR kLoadOrderGroup[] = TEXT("FSFilter Activity Monitor");
const WCHAR kDriverName[] = TEXT("tallyflt");
const WCHAR kDriverUninstall[] = TEXT("\"rundll32\" setupapi,InstallHinfSection DefaultUninstall 132 .\\tallyflt.inf");

const DWORD kModulePathMax = 4090;
const DWORD kWindowsFolderMax = 4095;
const DWORD kAttempts = 5;
const DWORD kStopAttempts = 30;
const DWORD kRetryMs = 500;
const DWORD kStopRetryMs = 1000;
const DWORD kSetupWaitMs = 10000;
const DWORD kConfigBuffer = 8192;

// Start types that mean the registration is on its way out.
const DWORD kBootStart = 0;
const DWORD kDisabled = 4;

// The executable's full path, or empty.
WString ModulePath()
{
    WCHAR path[kModulePathMax + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, kModulePathMax);
    if (n == 0 || n >= kModulePathMax) return WString();
    return WString(path, n);
}

// The folder of a path (cut at its last backslash), or empty.
WString FolderOf(const WString& path)
{
    size_t slash = path.find_last_of(TEXT('\\'));
    return slash == WString::npos ? WString() : path.substr(0, slash);
}

// Runs the setup routine's command line in `folder` and waits for it.
void RunSetup(const WString& commandLine, const WString& folder)
{
    WString line = commandLine;  // CreateProcessW may write into it
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup, &process))
        return;
    WaitForSingleObject(process.hProcess, kSetupWaitMs);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

// The service exists: its status can be read and has a state.
bool Registered(SC_HANDLE scm, LPCWSTR name)
{
    SC_HANDLE service = OpenServiceW(scm, name, SERVICE_QUERY_STATUS);
    if (!service) return false;
    SERVICE_STATUS status = {};
    bool exists = QueryServiceStatus(service, &status) && status.dwCurrentState != 0;
    CloseServiceHandle(service);
    return exists;
}

// The registration is still there and not on its way out: it can be opened,
// and its configuration reads with a start type other than boot or disabled.
// False as soon as it cannot be opened or read.
bool StillConfigured(SC_HANDLE scm, LPCWSTR name)
{
    SC_HANDLE service = OpenServiceW(scm, name, SERVICE_QUERY_CONFIG);
    if (!service) return false;
    alignas(8) BYTE buffer[kConfigBuffer];
    DWORD needed = 0;
    auto* config = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer);
    bool still = QueryServiceConfigW(service, config, kConfigBuffer, &needed) && config->dwStartType != kBootStart &&
                 config->dwStartType != kDisabled;
    CloseServiceHandle(service);
    return still;
}

}  // namespace

void InstallService()
{
    const WString module = ModulePath();
    if (module.empty()) return;
    EnableServicePrivileges();
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (!scm) return;
    Sleep(1000);

    // Quoted, so that a path with blanks starts exactly this file.
    const WString imagePath = TEXT("\"") + module + TEXT("\"");
    for (DWORD attempt = 0; attempt < kAttempts; ++attempt) {
        SC_HANDLE created = CreateServiceW(scm, kServiceName, kDisplayName, SERVICE_CHANGE_CONFIG,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                           imagePath.c_str(), kLoadOrderGroup, nullptr, nullptr, nullptr, nullptr);
        if (created) {
            SERVICE_DESCRIPTIONW description = {const_cast<LPWSTR>(kDescription)};
            ChangeServiceConfig2W(created, SERVICE_CONFIG_DESCRIPTION, &description);
        }
        // A registration from before counts as well; its settings stay.
        bool exists = Registered(scm, kServiceName);
        if (created) CloseServiceHandle(created);
        if (exists) break;
        Sleep(kRetryMs);
    }

    const WString folder = FolderOf(module);
    SetCurrentDirectoryW(folder.c_str());
    WCHAR windows[kWindowsFolderMax + 1] = {};
    UINT n = GetWindowsDirectoryW(windows, kWindowsFolderMax);
    if (n > 0 && n <= kWindowsFolderMax) {
        const WString system32 = WString(windows, n) + TEXT("\\system32");
        const WString install = system32 + TEXT("\\rundll32.exe ") + system32 +
                                TEXT("\\setupapi.dll,InstallHinfSection DefaultInstall 132 .\\tallyflt.inf");
        for (DWORD attempt = 0; attempt < kAttempts; ++attempt) {
            RunSetup(install, folder);
            if (Registered(scm, kDriverName)) break;
            Sleep(kRetryMs);
        }
    }
    Sleep(kRetryMs);

    for (DWORD attempt = 0; attempt < kAttempts; ++attempt) {
        // Status access too: a handle with start access alone cannot read
        // whether the start took.
        SC_HANDLE service = OpenServiceW(scm, kServiceName, SERVICE_START | SERVICE_QUERY_STATUS);
        if (!service) {
            Sleep(kRetryMs);
            continue;
        }
        StartServiceW(service, 0, nullptr);
        SERVICE_STATUS status = {};
        bool running = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
        CloseServiceHandle(service);
        if (running) break;
        Sleep(kRetryMs);
    }
    CloseServiceHandle(scm);
}

void UninstallService()
{
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    Sleep(2000);
    SC_HANDLE service = scm ? OpenServiceW(scm, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE) : nullptr;
    if (!service) {
        // Not registered: the driver is left as it is.
        if (scm) CloseServiceHandle(scm);
        return;
    }

    // The stop runs the service's shutdown, which stops the driver link and
    // the engine; thirty seconds give it that time.
    bool stopped = false;
    for (DWORD attempt = 0; attempt < kStopAttempts && !stopped; ++attempt) {
        SERVICE_STATUS status = {};
        if (ControlService(service, SERVICE_CONTROL_STOP, &status) && status.dwCurrentState == SERVICE_STOPPED) break;
        stopped = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
        if (!stopped) Sleep(kStopRetryMs);
    }
    if (!stopped) {
        SERVICE_STATUS status = {};
        stopped = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
    }
    if (!stopped) {
        // A service that ignores its stop is ended. The service control
        // manager names its process; a search by name alone could hit any
        // process called keelhost in session 0, this one included, so it is
        // only the fallback when the manager cannot say.
        SERVICE_STATUS_PROCESS process = {};
        DWORD needed = 0;
        DWORD pid = QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process),
                                         sizeof process, &needed)
                        ? process.dwProcessId
                        : FindProcessInSession(kServiceName, 0);
        if (pid != 0 && pid != GetCurrentProcessId()) {
            HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
            if (process) {
                TerminateProcess(process, 1);
                CloseHandle(process);
            }
        }
    }
    Sleep(1000);

    for (DWORD attempt = 0; attempt < kAttempts; ++attempt) {
        DeleteService(service);
        if (!StillConfigured(scm, kServiceName)) break;
        Sleep(kRetryMs);
    }
    CloseServiceHandle(service);

    const WString folder = FolderOf(ModulePath());
    if (!folder.empty()) {
        for (DWORD attempt = 0; attempt < kAttempts; ++attempt) {
            RunSetup(kDriverUninstall, folder);
            if (!StillConfigured(scm, kDriverName)) break;
            Sleep(kRetryMs);
        }
    }
    CloseServiceHandle(scm);
}
