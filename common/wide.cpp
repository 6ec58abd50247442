// UTF-16 helpers. The UTF-8 conversion is done here rather than through the
// system's code-page functions so it behaves the same on every host.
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

static const char32_t Replacement = 0xFFFD;

static void appendUtf16(WString& out, char32_t cp)
{
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<WCHAR>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<WCHAR>(cp));
    }
}

WString Utf8ToWString(std::string_view in)
{
    WString out;
    out.reserve(in.size());
    size_t i = 0;
    const size_t n = in.size();
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int extra;
        char32_t cp, min;
        if (b >= 0xC2 && b <= 0xDF) { extra = 1; cp = b & 0x1F; min = 0x80; }
        else if (b >= 0xE0 && b <= 0xEF) { extra = 2; cp = b & 0x0F; min = 0x800; }
        else if (b >= 0xF0 && b <= 0xF4) { extra = 3; cp = b & 0x07; min = 0x10000; }
        else { out.push_back(static_cast<WCHAR>(Replacement)); ++i; continue; }
        size_t j = i + 1;
        int got = 0;
        while (got < extra && j < n && (static_cast<unsigned char>(in[j]) & 0xC0) == 0x80) {
            cp = (cp << 6) | (static_cast<unsigned char>(in[j]) & 0x3F);
            ++j;
            ++got;
        }
        // A short or overlong sequence, or one naming a surrogate or a value
        // beyond Unicode, counts as one bad character.
        if (got < extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            out.push_back(static_cast<WCHAR>(Replacement));
        else
            appendUtf16(out, cp);
        i = j;
    }
    return out;
}

std::string WStringToUtf8(WStringView in)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = Replacement;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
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
