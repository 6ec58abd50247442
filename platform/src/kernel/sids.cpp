#include <securitybaseapi.h>

#include <cstring>

#include "tw/object.h"

namespace {

constexpr BYTE kMaxSubAuthorities = 15;

const SID* asSid(PSID p)
{
    auto* sid = static_cast<const SID*>(p);
    return sid && sid->Revision == 1 && sid->SubAuthorityCount <= kMaxSubAuthorities ? sid : nullptr;
}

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
    tw::setLastError(ERROR_SUCCESS);
    return lengthOf(a) == lengthOf(b) && std::memcmp(a, b, lengthOf(a)) == 0;
}
