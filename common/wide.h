// UTF-16 text helpers on WCHAR, shared by the service, the overlay handlers and
// the tools. Heap strings returned here are allocated with new WCHAR[] (or
// new char[]) and released by the caller with delete[]; null input is treated
// as the empty string unless a function says otherwise.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <string>
#include <string_view>

typedef std::basic_string<WCHAR> WString;
typedef std::basic_string_view<WCHAR> WStringView;

// 'A'..'Z' -> 'a'..'z'; every other unit (letters outside ASCII included) is
// left alone, so what compares or hashes without case does not depend on the
// system's locale.
inline WCHAR FoldAscii(WCHAR c)
{
    return (c >= 0x41 && c <= 0x5A) ? static_cast<WCHAR>(c + 0x20) : c;
}

// Number of units before the terminating NUL; 0 for null.
size_t WLen(LPCWSTR s);

// Copies src into dst (capacity in units, including the NUL), cutting it when
// it does not fit; dst is always terminated when capacity > 0. Returns the
// number of units copied (without the NUL).
size_t WCopy(LPWSTR dst, size_t capacity, LPCWSTR src);

// New heap copy of s (an empty string for null).
LPWSTR WDup(LPCWSTR s);
// New heap string a + b (+ c + d); null parts are skipped.
LPWSTR WConcat(LPCWSTR a, LPCWSTR b, LPCWSTR c = nullptr, LPCWSTR d = nullptr);

// Exact comparison, and comparison with ASCII letters folded (other units,
// accented letters included, must match exactly). Null equals "".
bool WEqual(LPCWSTR a, LPCWSTR b);
bool WEqualNoCase(LPCWSTR a, LPCWSTR b);
// True when s begins with prefix, ASCII letters folded.
bool WStartsWithNoCase(LPCWSTR s, LPCWSTR prefix);

// UTF-8 <-> UTF-16 through the system's conversion (malformed input becomes
// U+FFFD there). `length` is in bytes or units;
// a negative length means "up to the NUL".
WString Utf8ToWString(std::string_view utf8);
std::string WStringToUtf8(WStringView utf16);
LPWSTR Utf8ToWide(const char* utf8, int length = -1);      // new WCHAR[]
char* WideToUtf8(LPCWSTR utf16, int length = -1);          // new char[]

// To the system's multibyte code page, for interfaces that take narrow file
// names (zlib's gzopen, for one). Characters outside the code page come out
// as the system's default conversion makes them.
char* WideToAnsi(LPCWSTR utf16);                            // new char[]

// printf-like formatting into a UTF-16 buffer, with the Windows meaning of the
// conversions: %s is WCHAR text, %S 8-bit (UTF-8) text; %c %d %i %u %o %x %X %p;
// sizes h, l (32-bit, as on Windows), ll and I64 (64-bit), z and I
// (pointer-sized); flags - 0 + space, width and precision (also *); %% is a
// percent sign. The output is cut to capacity - 1 units and terminated; the
// result is the number of units written.
int WFormatV(WCHAR* buffer, size_t capacity, const WCHAR* format, va_list args);
int WFormat(WCHAR* buffer, size_t capacity, const WCHAR* format, ...);
