// The mover's option set and the parsing of its four argument slots.
#pragma once

#include <vector>

#include "Text.h"

constexpr int kBackupFull = 1;
constexpr int kBackupIncremental = 2;

struct CRunOptions {
    int backupType = kBackupFull;
    bool clear = false;
    bool acceptAll = false;
    bool skipDenied = false;
    bool debug = false;
    bool simulate = false;
    bool recursive = false;
    int verbosity = 3;
    WString source;
    WString destination;
    WString stateFile;
    std::vector<WString> filespecs;
};

// Parses the vector's elements 1 to 4 (an absent element is empty). Raises
// CParseOptionsException for an unknown switch. Paths are left as given.
CRunOptions ParseOptions(int count, const WCHAR* const* vector);

// The source, destination and state file as full path names; raises
// CTWMoveException when the system cannot make one.
void MakeFullPaths(CRunOptions& options);

extern const WCHAR* const kUsageText;
