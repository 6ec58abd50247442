// The service database: HKLM\SYSTEM\CurrentControlSet\Services\<name>, with the
// values Windows keeps there (Type, Start, ErrorControl, ImagePath, ...). It is
// read afresh on every use, so keys written by the provisioning command or
// `reg` are seen without telling svcmgr.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <winreg.h>
#include <winsvc.h>

namespace svcmgr {

struct ServiceConfig {
    std::u16string name;         // as the key is spelt
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD start = SERVICE_DEMAND_START;
    DWORD errorControl = SERVICE_ERROR_NORMAL;
    std::u16string imagePath;
    std::u16string displayName;  // the name when the key has none
    std::u16string group;
    std::vector<std::u16string> dependencies;
    std::u16string objectName;
    std::optional<std::u16string> description;
    bool deleteFlag = false;
};

// A service name as Windows accepts one: 1 to 256 characters, no slash or backslash.
bool validServiceName(std::u16string_view name);

// The service's configuration; nullopt with ERROR_SERVICE_DOES_NOT_EXIST when
// there is no such key or it has no Type (not a service).
std::optional<ServiceConfig> readConfig(std::u16string_view name, DWORD& error);
// Writes the service's key (new, or over what it holds). Returns a Win32 error.
DWORD writeService(const ServiceConfig& config);
// Sets (or with nullopt leaves) the description; an empty text removes it.
DWORD writeDescription(std::u16string_view name, const std::u16string& text);
DWORD writeDeleteFlag(std::u16string_view name);
// Removes the service's key with everything below it.
DWORD removeService(std::u16string_view name);
// Every subkey of Services that is a service.
std::vector<ServiceConfig> listServices();

// A value under HKLM\SYSTEM\CurrentControlSet\Control in milliseconds
// (REG_DWORD, or REG_SZ with a decimal number as Windows keeps
// WaitToKillServiceTimeout); `fallback` when missing or malformed.
DWORD controlSettingMs(const char16_t* value, DWORD fallback);

// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\SystemRoot, else "C:\Windows".
std::u16string systemRoot();

}  // namespace svcmgr
