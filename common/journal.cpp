/*
 * Turns operation codes into wire names by direct indexing, and flag tokens into bits by a linear
 * scan, both over constant tables; unknown input yields "" or 0.
 */
#include "journal.h"

#include "wide.h"

// OpWireNames is indexed by these values, so a renumbered code has to stop the build.
static_assert(FILE_OP_NONE == 0 && FILE_OP_CREATED == 1 && FILE_OP_OPENED == 2 && FILE_OP_OVERWRITTEN == 4 &&
                  FILE_OP_SUPERSEDED == 5 && FILE_OP_WRITTEN == 8 && FILE_OP_RENAMED == 14 &&
                  FILE_OP_DELETED == 16,
              "the journal stores the driver's operation codes unchanged");

// Position is the code: "rename" must stay at 14, and the empty entries keep the later names in
// place.
const WCHAR* const OpWireNames[OpWireNameCount] = {
    TEXT("nop"),   TEXT("create"), TEXT("open"), TEXT(""),      TEXT("overwrite"), TEXT("supersede"),
    TEXT(""),      TEXT(""),       TEXT("write"), TEXT(""),     TEXT(""),          TEXT(""),
    TEXT(""),      TEXT(""),       TEXT("rename"), TEXT(""),    TEXT("delete"),
};

LPCWSTR OpWireName(ULONG code)
{
    return code < static_cast<ULONG>(OpWireNameCount) ? OpWireNames[code] : TEXT("");
}

const FlagToken FlagTokens[FlagTokenCount] = {
    {VOL_NETWORK, TEXT("network")}, {VOL_READONLY, TEXT("readonly")}, {VOL_REMOVABLE, TEXT("removeable")},
    {FLAG_NEW, TEXT("new")},        {FLAG_DIR, TEXT("dir")},          {FLAG_REFRESH, TEXT("refresh")},
};

ULONG FlagFromToken(LPCWSTR token)
{
    for (const FlagToken& t : FlagTokens)
        if (WEqual(t.token, token)) return t.bit;
    return 0;
}
