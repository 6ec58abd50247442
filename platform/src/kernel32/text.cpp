// Code-page conversion and the lstr* string calls. Every 8-bit code page of
// this machine (ANSI, OEM, UTF-8) is UTF-8.
#include <windows.h>

#include <algorithm>
#include <string>

#include "tw/object.h"
#include "tw/text.h"

using namespace tw;

namespace {

// Any other code page, such as 1252, makes both conversion calls fail with
// ERROR_INVALID_PARAMETER.
bool isUtf8CodePage(UINT cp)
{
    return cp == CP_ACP || cp == CP_OEMCP || cp == CP_MACCP || cp == CP_THREAD_ACP || cp == CP_UTF8;
}

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool validUtf8(std::string_view s)
{
    char32_t cp;
    // decodeUtf8 gives the length of the sequence at i, and 0 means malformed. Returning on 0 also
    // keeps the loop from standing still.
    for (size_t i = 0, n; i < s.size(); i += n)
        if ((n = decodeUtf8(s, i, &cp)) == 0) return false;
    return true;
}

bool hasLoneSurrogate(std::u16string_view s)
{
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
                // Steps over the low half too, so D83D DE00 passes as one pair.
                ++i;
                continue;
            }
            return true;
        }
        // Paired low halves were skipped above, so one met here has no high half before it.
        if (c >= 0xDC00 && c <= 0xDFFF) return true;
    }
    return false;
}

// Windows' output rule: size 0 asks for the count; too small fails.
template <class Ch, class Str>
int deliver(const Str& out, Ch* dst, int dstSize)
{
    // The count covers the NUL only if the input did: "abc" passed with length -1 gives 4, with
    // length 3 it gives 3 and no NUL is written later.
    if (dstSize == 0) return static_cast<int>(out.size());
    // An exact fit is enough; on failure nothing is copied, not even a part.
    if (!dst || static_cast<size_t>(dstSize) < out.size()) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(out.begin(), out.end(), dst);
    return static_cast<int>(out.size());
}

}  // namespace

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar)
{
    if (!isUtf8CodePage(CodePage) || !lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (CodePage == CP_UTF8 && (dwFlags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)))) {
        // A bad flag with CP_UTF8 is reported ahead of any other bad argument. The other accepted
        // code pages ignore flags they don't know.
        setLastError(isUtf8CodePage(CodePage) && CodePage == CP_UTF8 && dwFlags & ~MB_ERR_INVALID_CHARS
                         ? ERROR_INVALID_FLAGS
                         : ERROR_INVALID_PARAMETER);
        return 0;
    }
    // -1: up to and including the terminating NUL.
    size_t len = cbMultiByte == -1 ? std::char_traits<char>::length(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    std::string_view in(lpMultiByteStr, len);
    if ((dwFlags & MB_ERR_INVALID_CHARS) && !validUtf8(in)) {
        setLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return deliver(widen(in), lpWideCharStr, cchWideChar);
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar)
{
    if (!isUtf8CodePage(CodePage) || !lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // UTF-8 has no default character; Windows refuses one for it.
    if (CodePage == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (CodePage == CP_UTF8 && (dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS))) {
        setLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    size_t len = cchWideChar == -1 ? wlen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    std::u16string_view in(lpWideCharStr, len);
    if ((dwFlags & WC_ERR_INVALID_CHARS) && hasLoneSurrogate(in)) {
        setLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // Only the code pages other than CP_UTF8 get here with this pointer set. It is written before
    // the size check, so also when just the count is asked for.
    if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;  // every character has a UTF-8 form
    return deliver(narrow(in), lpMultiByteStr, cbMultiByte);
}

int WINAPI lstrlenW(LPCWSTR s) { return s ? static_cast<int>(wlen(s)) : 0; }

LPWSTR WINAPI lstrcpyW(LPWSTR dst, LPCWSTR src)
{
    if (!dst || !src) return nullptr;
    size_t n = wlen(src);
    // The + 1 takes the NUL along. dst must have room for n + 1 units, as no size is passed to
    // check against.
    std::copy(src, src + n + 1, dst);
    return dst;
}

LPWSTR WINAPI lstrcatW(LPWSTR dst, LPCWSTR src)
{
    if (!dst || !src) return nullptr;
    // Starts on dst's own NUL, which the first unit of src replaces.
    lstrcpyW(dst + wlen(dst), src);
    return dst;
}

// Windows compares these linguistically: letters without case first, then
// lower case before upper case as the tie-break.
static int compareText(LPCWSTR a, LPCWSTR b, bool ignoreCase)
{
    // Null equals null and sorts before every string, even an empty one.
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    size_t i = 0;
    int tie = 0;
    for (;; ++i) {
        char16_t x = a[i], y = b[i];
        char16_t fx = foldAscii(x), fy = foldAscii(y);
        // A difference in letters outranks any earlier case difference: "Ab" against "ac" sets tie
        // to 1 at the first letter, yet returns -1 at the second. A shorter string ends here too,
        // its NUL differing from the other's letter.
        if (fx != fy) return fx < fy ? -1 : 1;
        if (!x) break;
        if (!tie && x != y) tie = (x == fx) ? -1 : 1;  // the lower-case one sorts first
    }
    return ignoreCase ? 0 : tie;
}

int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) { return compareText(a, b, false); }
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) { return compareText(a, b, true); }

// Compares code unit values, not linguistically: "a" (0x61) is greater than "B" (0x42), but less
// once ignoreCase raises it to 0x41. The CSTR_ results are 1, 2 and 3, which leaves 0 for failure.
int WINAPI CompareStringOrdinal(LPCWCH a, int na, LPCWCH b, int nb, BOOL ignoreCase)
{
    if (!a || !b || na < -1 || nb < -1) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With an explicit length, a NUL inside the text is compared like any other unit.
    size_t la = na < 0 ? wlen(a) : static_cast<size_t>(na), lb = nb < 0 ? wlen(b) : static_cast<size_t>(nb);
    for (size_t i = 0; i < la && i < lb; ++i) {
        char16_t x = ignoreCase ? upcase(a[i]) : a[i], y = ignoreCase ? upcase(b[i]) : b[i];
        if (x != y) return x < y ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
    // One is a prefix of the other here, so the shorter sorts first.
    return la == lb ? CSTR_EQUAL : (la < lb ? CSTR_LESS_THAN : CSTR_GREATER_THAN);
}
