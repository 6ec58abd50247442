/*
 * Builds account SIDs in binary form and finds the layer's own security descriptors behind opaque
 * Windows pointers, telling them by a magic value. modeFromSecurity uses that lookup to turn
 * security attributes into a Unix mode.
 */
#include "tw/security.h"

#include <cstddef>
#include <cstring>

namespace tw {

DWORD writeAccountSid(uid_t uid, void* out)
{
    // LocalSystem is S-1-5-18; a host account is S-1-5-21-0-0-0-<uid>.
    bool system = uid == 0;
    BYTE subCount = system ? 1 : 5;
    auto* sid = static_cast<SID*>(out);
    sid->Revision = 1;
    sid->SubAuthorityCount = subCount;
    std::memset(sid->IdentifierAuthority.Value, 0, 6);
    sid->IdentifierAuthority.Value[5] = 5;  // NT authority
    // Only the first subCount entries are copied: uid 0 gives 12 bytes, uid 1000 gives 28, so out
    // needs room for 28.
    DWORD subs[5] = {system ? 18u : 21u, 0, 0, 0, static_cast<DWORD>(uid)};
    std::memcpy(sid->SubAuthority, subs, 4u * subCount);
    return 8 + 4u * subCount;
}

const SecurityDescriptor* securityDescriptorOf(PSECURITY_DESCRIPTOR p)
{
    auto* d = static_cast<const SecurityDescriptor*>(p);
    return d && d->magic == SecurityDescriptor::kMagic ? d : nullptr;
}

const SecurityDescriptor* securityDescriptorOfDacl(PACL acl)
{
    if (!acl) return nullptr;
    // dacl lies inside SecurityDescriptor, so stepping back by its offset gives the owner.
    auto* d = reinterpret_cast<const SecurityDescriptor*>(reinterpret_cast<const BYTE*>(acl) -
                                                          offsetof(SecurityDescriptor, dacl));
    return d->magic == SecurityDescriptor::kMagic ? d : nullptr;
}

bool modeFromSecurity(const SECURITY_ATTRIBUTES* sa, bool folder, mode_t& mode)
{
    const SecurityDescriptor* d = sa ? securityDescriptorOf(sa->lpSecurityDescriptor) : nullptr;
    // mode stays untouched here, so the caller's value stands.
    if (!d || !d->hasDacl) return false;
    mode = folder ? d->folderMode : d->fileMode;
    return true;
}

}  // namespace tw
