// Security identifiers: comparing and measuring them (SID is in winbase.h).
#pragma once

#include "wintypes.h"
#include "winbase.h"

BOOL WINAPI IsValidSid(PSID pSid);
DWORD WINAPI GetLengthSid(PSID pSid);
// TRUE when both are valid and equal; FALSE with ERROR_SUCCESS when they
// differ, with ERROR_INVALID_SID when either is not a valid SID.
BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2);
