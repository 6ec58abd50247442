// Security descriptors of the layer, shared by advapi32 (which makes and
// reads them) and the file area (which applies them). Layer-internal.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "minwinbase.h"
#include "securitybaseapi.h"

namespace tw {

// The SID the layer gives a host account: S-1-5-18 (the System account) for
// root, S-1-5-21-0-0-0-<uid> for any other. Writes it to `out` (room for 28
// bytes) and returns its length.
DWORD writeAccountSid(uid_t uid, void* out);

// What a descriptor holds: an owner and a DACL, which on the host is a mode.
struct SecurityDescriptor {
    static constexpr uint32_t kMagic = 0x44535754;  // "TWSD"
    uint32_t magic = kMagic;
    bool hasOwner = false;
    alignas(4) BYTE owner[28] = {};
    bool hasDacl = false;
    ACL dacl{2, 0, sizeof(ACL), 0, 0};
    mode_t folderMode = 0;  // what the DACL gives a folder
    mode_t fileMode = 0;    // and a file: execute only where it is named
};

// The descriptor behind a handle, or behind a DACL taken from one; null for
// anything else.
const SecurityDescriptor* securityDescriptorOf(PSECURITY_DESCRIPTOR p);
const SecurityDescriptor* securityDescriptorOfDacl(PACL acl);

// The host mode that `sa`'s descriptor gives a new folder (`folder`) or file;
// false when there is no descriptor or it has no DACL (the caller's default holds).
bool modeFromSecurity(const SECURITY_ATTRIBUTES* sa, bool folder, mode_t& mode);

}  // namespace tw
