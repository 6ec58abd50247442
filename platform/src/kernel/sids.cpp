/*
 * Checks, measures and compares Windows security identifiers in their binary form, and builds one
 * from a host user id. The exported calls first pass their pointers through one validity check, so
 * a null or malformed SID is answered before its length is worked out.
 */
#include <securitybaseapi.h>

#include <cstring>

#include "tw/object.h"
#include "tw/security.h"

namespace {

constexpr BYTE kMaxSubAuthorities = 15;

const SID* asSid(PSID p)
{
    auto* sid = static_cast<const SID*>(p);
    return sid && sid->Revision == 1 && sid->SubAuthorityCount <= kMaxSubAuthorities ? sid : nullptr;
}

// Eight fixed bytes (revision, count, six of authority) plus four for each subauthority: a count
// of 5 gives 28.
DWORD lengthOf(const SID* sid) { return 8 + 4u * sid->SubAuthorityCount; }

}  // namespace

BOOL WINAPI IsValidSid(PSID pSid) { return asSid(pSid) != nullptr; }

DWORD WINAPI GetLengthSid(PSID pSid)
{
    const SID* sid = asSid(pSid);
    return sid ? lengthOf(sid) : 0;
}

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2)
{
    const SID* a = asSid(pSid1);
    const SID* b = asSid(pSid2);
    if (!a || !b) {
        tw::setLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // Clearing the error lets a caller tell two valid but different SIDs from an invalid one, as
    // both return FALSE.
    tw::setLastError(ERROR_SUCCESS);
    return lengthOf(a) == lengthOf(b) && std::memcmp(a, b, lengthOf(a)) == 0;
}

namespace tw {

// The caller provides the room, up to 28 bytes; the return value is the size written: 12 for uid
// 0, 28 for others.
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
    DWORD subs[5] = {system ? 18u : 21u, 0, 0, 0, static_cast<DWORD>(uid)};
    std::memcpy(sid->SubAuthority, subs, 4u * subCount);
    return 8 + 4u * subCount;
}

}  // namespace tw
