// Security descriptors of the layer, as the file area applies them.
// Layer-internal.
#pragma once

#include <sys/types.h>

#include "../../include/wintypes.h"

namespace tw {

// The SID the layer gives a host account: S-1-5-18 (the System account) for
// root, S-1-5-21-0-0-0-<uid> for any other. Writes it to `out` (room for 28
// bytes) and returns its length.
DWORD writeAccountSid(uid_t uid, void* out);

// The host mode that `sa`'s descriptor gives a new folder (`folder`) or file;
// false when there is no descriptor or it has no DACL (the caller's default holds).
bool modeFromSecurity(const SECURITY_ATTRIBUTES* sa, bool folder, mode_t& mode);

}  // namespace tw
