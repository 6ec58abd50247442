// UTF-16 helpers. Conversions go through the system's code-page functions.
#include "wide.h"

#include <cstring>

size_t WLen(LPCWSTR s)
{
    if (!s) return 0;
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

size_t WCopy(LPWSTR dst, size_t capacity, LPCWSTR src)
{
    if (!dst || capacity == 0) return 0;
    size_t n = WLen(src);
    if (n > capacity - 1) n = capacity - 1;
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    dst[n] = 0;
    return n;
}

LPWSTR WDup(LPCWSTR s)
{
    return WConcat(s, nullptr);
}

LPWSTR WConcat(LPCWSTR a, LPCWSTR b, LPCWSTR c, LPCWSTR d)
{
    LPCWSTR parts[4] = {a, b, c, d};
    size_t total = 0;
    for (LPCWSTR p : parts) total += WLen(p);
    LPWSTR out = new WCHAR[total + 1];
    size_t at = 0;
    for (LPCWSTR p : parts) {
        size_t n = WLen(p);
        for (size_t i = 0; i < n; ++i) out[at++] = p[i];
    }
    out[at] = 0;
    return out;
}

static WCHAR foldAscii(WCHAR c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<WCHAR>(c + 0x20) : c;
}

bool WEqual(LPCWSTR a, LPCWSTR b)
{
    size_t n = WLen(a);
    if (n != WLen(b)) return false;
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool WEqualNoCase(LPCWSTR a, LPCWSTR b)
{
    size_t n = WLen(a);
    if (n != WLen(b)) return false;
    for (size_t i = 0; i < n; ++i)
        if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    return true;
}

bool WStartsWithNoCase(LPCWSTR s, LPCWSTR prefix)
{
    size_t n = WLen(prefix);
    if (WLen(s) < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (foldAscii(s[i]) != foldAscii(prefix[i])) return false;
    return true;
}

WString Utf8ToWString(std::string_view in)
{
    if (in.empty()) return WString();
    int length = static_cast<int>(in.size());
    int need = MultiByteToWideChar(CP_UTF8, 0, in.data(), length, nullptr, 0);
    if (need <= 0) return WString();
    WString out(static_cast<size_t>(need), 0);
    int got = MultiByteToWideChar(CP_UTF8, 0, in.data(), length, &out[0], need);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

std::string WStringToUtf8(WStringView in)
{
    if (in.empty()) return std::string();
    int length = static_cast<int>(in.size());
    int need = WideCharToMultiByte(CP_UTF8, 0, in.data(), length, nullptr, 0, nullptr, nullptr);
    if (need <= 0) return std::string();
    std::string out(static_cast<size_t>(need), 0);
    int got = WideCharToMultiByte(CP_UTF8, 0, in.data(), length, &out[0], need, nullptr, nullptr);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

LPWSTR Utf8ToWide(const char* utf8, int length)
{
    std::string_view in;
    if (utf8) in = length < 0 ? std::string_view(utf8) : std::string_view(utf8, static_cast<size_t>(length));
    WString w = Utf8ToWString(in);
    LPWSTR out = new WCHAR[w.size() + 1];
    for (size_t i = 0; i < w.size(); ++i) out[i] = w[i];
    out[w.size()] = 0;
    return out;
}

char* WideToUtf8(LPCWSTR utf16, int length)
{
    WStringView in;
    if (utf16) in = length < 0 ? WStringView(utf16, WLen(utf16)) : WStringView(utf16, static_cast<size_t>(length));
    std::string s = WStringToUtf8(in);
    char* out = new char[s.size() + 1];
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

char* WideToAnsi(LPCWSTR utf16)
{
    if (!utf16) utf16 = TEXT("");
    int need = WideCharToMultiByte(CP_ACP, 0, utf16, -1, nullptr, 0, nullptr, nullptr);
    if (need <= 0) {
        char* empty = new char[1];
        empty[0] = 0;
        return empty;
    }
    char* out = new char[static_cast<size_t>(need)];
    if (WideCharToMultiByte(CP_ACP, 0, utf16, -1, out, need, nullptr, nullptr) <= 0) out[0] = 0;
    out[need - 1] = 0;
    return out;
}
