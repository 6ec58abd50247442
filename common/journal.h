// The journal's codes: flag bits and volume type bits of filter.flags, sync
// states, and the operation codes of the cache queue with the names get_data
// writes for them.
#pragma once

#include <windows.h>

// Volume type bits (the driver link's volume table); 0x2, 0x4 and 0x8 are
// copied into filter.flags when a row is inserted, VOL_FIXED is not.
#define VOL_FIXED 0x0001
#define VOL_NETWORK 0x0002
#define VOL_READONLY 0x0004
#define VOL_REMOVABLE 0x0008
#define VOL_COPIED_TO_FLAGS (VOL_NETWORK | VOL_READONLY | VOL_REMOVABLE)

// filter.flags
#define FLAG_NEW 0x1000
#define FLAG_DIR 0x2000
#define FLAG_REFRESH 0x4000

// filter.state
#define STATE_NONE 0
#define STATE_UNSYNCED 1
#define STATE_SYNCED 2

// Operation codes: the driver's FILE_OP_* values, which the cache queue keeps
// as they come. The two codes no driver of this system sends are named here.
#include "tallywire.h"
#ifndef FILE_OP_OPENED
#define FILE_OP_OPENED 2u
#endif
#ifndef FILE_OP_RENAMED
#define FILE_OP_RENAMED 14u
#endif

// Wire names indexed by operation code 0..16; unnamed codes have "".
const int OpWireNameCount = 17;
extern const WCHAR* const OpWireNames[OpWireNameCount];
// The wire name of a code; "" for every code without one (also beyond 16).
LPCWSTR OpWireName(ULONG code);

// Wire tokens of the filter.flags bits ("network", "readonly", "removeable",
// "new", "dir", "refresh"), in that order.
struct FlagToken {
    ULONG bit;
    const WCHAR* token;
};
const int FlagTokenCount = 6;
extern const FlagToken FlagTokens[FlagTokenCount];
// The bit named by a token (exact match), 0 when it names none.
ULONG FlagFromToken(LPCWSTR token);
