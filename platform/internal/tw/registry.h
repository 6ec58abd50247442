// Registry helpers for the layer's own tools and areas (reg, svcmgr, the
// driver host's ZwOpenKey). Layer-internal: the system's code uses winreg.h.
#pragma once

#include <string>
#include <string_view>

#include <winreg.h>

namespace tw {

// A full key name split at its root: "HKLM\Software\X", "HKEY_LOCAL_MACHINE\...",
// "HKCU", "HKCR", "HKU" and their long forms (any letter case), and the
// kernel's "\Registry\Machine\..." and "\Registry\User\...". `rest` is what
// follows the root's separator ("" for the root alone) and `rootName` the
// root's long name ("HKEY_LOCAL_MACHINE"). False for anything else.
struct RegistryPath {
    HKEY root = nullptr;
    std::u16string rootName;
    std::u16string rest;
};
bool parseRegistryPath(std::u16string_view full, RegistryPath& out);

// Provisioning only: an existing empty registry file is made a new registry
// instead of being refused as damaged (ERROR_REGISTRY_CORRUPT).
void setRegistryProvisioning(bool on);

}  // namespace tw
