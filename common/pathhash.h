// The identity of a path in the journal: a 64-bit hash over its UTF-16 units
// with ASCII letters folded to lower case. Key of every journal table, the
// file's name on the engine wire and the overlay handlers' lookup key.
#pragma once

#include <windows.h>

#include <vector>

#include "wide.h"

// Folds (FoldAscii) a NUL-terminated text in place (null is ignored).
void FoldPath(LPWSTR text);
// Folds the first `length` units in place.
void FoldPathN(LPWSTR text, size_t length);

const ULONGLONG PathHashMultiplier = 65599;  // 0x1003F

// h = h * 65599 + unit over the folded text, modulo 2^64; nothing else is added
// (no length, terminator or separator). The empty text hashes to 0.
ULONGLONG PathHash(LPCWSTR text);
ULONGLONG PathHashN(const WCHAR* text, size_t length);

// The hash continued from `seed` over the folded text from unit `start` to its
// end. PathHash(t) == PathHashFrom(0, t, 0). A start beyond the end gives the seed.
ULONGLONG PathHashFrom(ULONGLONG seed, LPCWSTR text, size_t start);

// One folder above a path: the hash of the text cut before the backslash at
// `position`, and that position (the folder's path is text[0, position)).
struct AncestorEntry {
    ULONGLONG hash;
    size_t position;
};

// The folders above a path, shallowest first, and the path's own hash.
struct AncestorInfo {
    std::vector<AncestorEntry> entries;
    ULONGLONG hash = 0;  // the whole path's hash (PathHashFrom(seed, text, start))
};

// Walks the folded text from `start` with the running hash starting at
// `seed`; every backslash (0x5C) adds (hash before the backslash, its position).
// Only '\' separates: a forward slash is an ordinary unit.
AncestorInfo AncestorList(LPCWSTR text, size_t start, ULONGLONG seed);
