/*
 * Computes the case-folded path hash over a counted text, onward from a seed, or while noting the
 * hash of each folder passed. All forms share one step, h * multiplier + folded unit, so a
 * prefix's hash can seed the rest of the path.
 */
#include "pathhash.h"

void FoldPath(LPWSTR text)
{
    if (!text) return;
    for (; *text; ++text) *text = FoldAscii(*text);
}

void FoldPathN(LPWSTR text, size_t length)
{
    if (!text) return;
    for (size_t i = 0; i < length; ++i) text[i] = FoldAscii(text[i]);
}

ULONGLONG PathHashN(const WCHAR* text, size_t length)
{
    ULONGLONG h = 0;
    // "AB" and "ab" both give 97 * 65599 + 98 = 6363201.
    for (size_t i = 0; i < length; ++i) h = h * PathHashMultiplier + FoldAscii(text[i]);
    return h;
}

ULONGLONG PathHash(LPCWSTR text)
{
    return PathHashFrom(0, text, 0);
}

ULONGLONG PathHashFrom(ULONGLONG seed, LPCWSTR text, size_t start)
{
    ULONGLONG h = seed;
    if (!text) return h;
    // Walk to the start without running past a shorter text's terminator.
    for (size_t i = 0; i < start; ++i)
        if (!text[i]) return h;
    for (const WCHAR* p = text + start; *p; ++p) h = h * PathHashMultiplier + FoldAscii(*p);
    return h;
}

AncestorInfo AncestorList(LPCWSTR text, size_t start, ULONGLONG seed)
{
    AncestorInfo info;
    info.entries.reserve(100);
    ULONGLONG h = seed;
    if (text) {
        size_t p = 0;
        while (p < start && text[p]) ++p;
        // A text that ends before start adds no entries, and the hash stays the seed.
        if (p == start) {
            for (; text[p]; ++p) {
                WCHAR c = FoldAscii(text[p]);
                // Recorded before the backslash is hashed: "C:\a" with start 0 and seed 0 yields
                // the hash of "c:" at position 2.
                if (c == 0x5C) info.entries.push_back({h, p});
                h = h * PathHashMultiplier + c;
            }
        }
    }
    info.hash = h;
    return info;
}
