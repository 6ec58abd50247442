// The service's whole configuration: one registry key written by the
// installer, read once at startup, and the folders derived from it.
#include "Service.h"
#include "globals.h"
#include "diaglog.h"
#include "wide.h"

namespace {

const DWORD kMaxModulePath = 4090;

// Reads a string value into a zeroed buffer of its size plus `spare` bytes, so a
// value stored without its terminating NUL still ends inside the buffer. The
// registry answers with its error code rather than through the last error, so
// a failure leaves that code there for the log.
LPWSTR ReadString(HKEY key, LPCWSTR name, DWORD spare)
{
    DWORD size = 0;
    LONG rc = RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    DWORD units = (size + spare) / sizeof(WCHAR) + 1;
    LPWSTR value = new WCHAR[units]();
    DWORD got = size;
    rc = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(value), &got);
    if (rc != ERROR_SUCCESS) {
        delete[] value;
        SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    return value;
}

}  // namespace

int LoadConfiguration()
{
    HKEY key = nullptr;
    LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("Software\\TWZaveduVoreva"), 0,
                                KEY_READ | KEY_SET_VALUE | KEY_WOW64_32KEY, &key);
    if (opened != ERROR_SUCCESS) {
        DWORD error = static_cast<DWORD>(opened);  // the registry's answer is the error code
        DiagLogSwitchOn();
        DiagLog(TEXT("TallyFlt: can not find ZaveduVoreva registry key, GetLastError is %u"), error);
        return 2;
    }

    DWORD writeLogs = 0;
    DWORD writeLogsSize = sizeof(writeLogs);
    if (RegQueryValueExW(key, TEXT("writelogs"), nullptr, nullptr, reinterpret_cast<LPBYTE>(&writeLogs),
                         &writeLogsSize) != ERROR_FILE_NOT_FOUND)
        DiagLogSwitchOn();

    engineCommand = ReadString(key, TEXT("command"), 10);
    if (!engineCommand) {
        DiagLog(TEXT("TallyFlt: can not find java start command in registry, GetLastError is %u"), GetLastError());
        RegCloseKey(key);
        return 2;
    }

    installFolder = ReadString(key, TEXT("install"), 100);
    if (!installFolder) {
        WCHAR* path = new WCHAR[kMaxModulePath + 1]();
        DWORD n = GetModuleFileNameW(nullptr, path, kMaxModulePath);
        // A truncated path would name some other folder: treat it as unavailable.
        if (n == 0 || n >= kMaxModulePath) {
            DiagLog(TEXT("TallyFlt: Can not get module filename, GetLastError is %u"), GetLastError());
            delete[] path;
            RegCloseKey(key);
            return 1;
        }
        for (DWORD i = n; i > 0; --i) {
            if (path[i - 1] == TEXT('\\')) {
                path[i - 1] = 0;
                break;
            }
        }
        installFolder = path;
    }

#ifdef TW_DIAGNOSTIC_BUILD
    // The diagnostic build keeps its files beside the install folder's own.
    settingsFolder = WConcat(installFolder, TEXT("\\settings"));
    databaseFolder = WConcat(installFolder, TEXT("\\database"));
#else
    settingsFolder = WConcat(installFolder, TEXT("\\settings"));
    databaseFolder = WConcat(settingsFolder, TEXT("\\database"));
#endif

    RegCloseKey(key);
    return 0;
}
