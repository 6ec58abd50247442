// UTF-16 helpers. Conversions go through the system's code-page functions.
#include "wide.h"

#include <cstring>

// Null is answered here, so the functions below can take null text: they get length 0 and their
// loops never touch the pointer.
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
    // Capacity is at least 1 by now, so the subtraction cannot wrap. With capacity 4, "hello" is
    // cut to "hel" and the NUL goes to dst[3].
    if (n > capacity - 1) n = capacity - 1;
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    dst[n] = 0;
    return n;
}

// The other parts are null and add nothing. A null s therefore gives a new one-unit array holding
// just the NUL, which the caller still has to delete[].
LPWSTR WDup(LPCWSTR s)
{
    return WConcat(s, nullptr);
}

LPWSTR WConcat(LPCWSTR a, LPCWSTR b, LPCWSTR c, LPCWSTR d)
{
    LPCWSTR parts[4] = {a, b, c, d};
    // A first pass sums the lengths so that one allocation is enough: "ab", null and "c" give
    // total 3 and an array of 4 units.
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

bool WEqual(LPCWSTR a, LPCWSTR b)
{
    // With equal lengths established first, the loop can index both strings without watching for a
    // NUL in either.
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
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

bool WStartsWithNoCase(LPCWSTR s, LPCWSTR prefix)
{
    size_t n = WLen(prefix);
    // Keeps s[i] below within s. An empty or null prefix has n = 0 and matches any s, null
    // included.
    if (WLen(s) < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (FoldAscii(s[i]) != FoldAscii(prefix[i])) return false;
    return true;
}

WString Utf8ToWString(std::string_view in)
{
    // The system call treats a zero length as an error, so empty input is answered before it.
    if (in.empty()) return WString();
    int length = static_cast<int>(in.size());
    // Without a buffer the call just measures. The length is explicit, so no terminator is
    // counted, and a NUL inside the text is converted like any other character.
    int need = MultiByteToWideChar(CP_UTF8, 0, in.data(), length, nullptr, 0);
    if (need <= 0) return WString();
    WString out(static_cast<size_t>(need), 0);
    int got = MultiByteToWideChar(CP_UTF8, 0, in.data(), length, &out[0], need);
    // If the second call fails, the result becomes empty instead of a run of zero units.
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

std::string WStringToUtf8(WStringView in)
{
    if (in.empty()) return std::string();
    int length = static_cast<int>(in.size());
    // The last two arguments must stay null: with CP_UTF8 the system rejects a default character
    // or a used-default flag. One U+00E9 unit gives need = 2.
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
    // Null input and a failed conversion both leave w empty, so the caller still gets a terminated
    // array to delete[].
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
    // Length -1 makes the system count the NUL too. An empty string gives need = 1, and the array
    // below needs no extra byte.
    int need = WideCharToMultiByte(CP_ACP, 0, utf16, -1, nullptr, 0, nullptr, nullptr);
    if (need <= 0) {
        // Failure also returns a heap array, so the caller's delete[] fits every path.
        char* empty = new char[1];
        empty[0] = 0;
        return empty;
    }
    char* out = new char[static_cast<size_t>(need)];
    if (WideCharToMultiByte(CP_ACP, 0, utf16, -1, out, need, nullptr, nullptr) <= 0) out[0] = 0;
    out[need - 1] = 0;
    return out;
}

namespace {

// Bounded output for the formatter. used counts the units offered, not those stored, so it can run
// past capacity; finish and WFormatV's result both clamp it.
struct Sink {
    WCHAR* buffer;
    size_t capacity;  // including the NUL
    size_t used = 0;
    void put(WCHAR c)
    {
        // The last unit is kept for the NUL. Adding to used, rather than subtracting from
        // capacity, keeps a capacity of 0 from wrapping.
        if (used + 1 < capacity) buffer[used] = c;
        ++used;
    }
    void finish()
    {
        if (capacity) buffer[used < capacity ? used : capacity - 1] = 0;
    }
};

void putPadded(Sink& out, const WCHAR* text, size_t length, int width, bool left, WCHAR pad)
{
    // The comparison comes before the unsigned subtraction: width 5 with length 3 fills 2, width 2
    // with length 3 fills 0.
    size_t fill = width > 0 && static_cast<size_t>(width) > length ? static_cast<size_t>(width) - length : 0;
    if (!left)
        for (size_t i = 0; i < fill; ++i) out.put(pad);
    for (size_t i = 0; i < length; ++i) out.put(text[i]);
    // Fill on the right is a blank whatever pad says, since other characters there would change
    // how the text reads.
    if (left)
        for (size_t i = 0; i < fill; ++i) out.put(TEXT(' '));
}

// Builds sign, zeros and digits into one text, then lets putPadded add the blanks. The value
// arrives as a magnitude, with its sign in negative.
void putNumber(Sink& out, ULONGLONG value, bool negative, unsigned base, bool upper, int width, int precision,
               bool left, bool zero, bool plus, bool space)
{
    WCHAR digits[72];
    size_t n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits come out lowest first and are read back in reverse: 26 in base 16 stores 'a', '1' and
    // prints "1a". The do loop gives zero its one digit.
    do {
        digits[n++] = static_cast<WCHAR>(set[value % base]);
        value /= base;
    } while (value);
    while (precision > 0 && n < static_cast<size_t>(precision) && n < 64) digits[n++] = TEXT('0');
    WCHAR sign = negative ? TEXT('-') : plus ? TEXT('+') : space ? TEXT(' ') : 0;
    WCHAR text[72];
    size_t len = 0;
    size_t total = n + (sign ? 1 : 0);
    // Zero fill goes between sign and digits, and gives way to left alignment or an explicit
    // precision. For -42 with width 6, total is 3, so three zeros make "-00042".
    if (zero && !left && precision < 0 && width > 0) {
        if (sign) text[len++] = sign;
        for (size_t i = total; i < static_cast<size_t>(width) && len < 64; ++i) text[len++] = TEXT('0');
    } else if (sign) {
        text[len++] = sign;
    }
    while (n) text[len++] = digits[--n];
    putPadded(out, text, len, width, left, TEXT(' '));
}

}  // namespace

// Arguments are taken strictly in order: a * width, a * precision, then the value. The size prefix
// decides how wide an integer is read, so it must match what the caller passed or later arguments
// are misread.
int WFormatV(WCHAR* buffer, size_t capacity, const WCHAR* format, va_list args)
{
    Sink out{buffer, capacity};
    if (!format) format = TEXT("");
    for (const WCHAR* p = format; *p; ++p) {
        if (*p != TEXT('%')) {
            out.put(*p);
            continue;
        }
        const WCHAR* start = p;
        ++p;
        bool left = false, zero = false, plus = false, space = false;
        // Flags may come in any order and repeat. A leading 0 is taken here, so it never counts as
        // a width digit; # is accepted and has no effect.
        for (;; ++p) {
            if (*p == TEXT('-')) left = true;
            else if (*p == TEXT('0')) zero = true;
            else if (*p == TEXT('+')) plus = true;
            else if (*p == TEXT(' ')) space = true;
            else if (*p == TEXT('#')) {}
            else break;
        }
        int width = 0;
        if (*p == TEXT('*')) {
            width = va_arg(args, int);
            if (width < 0) { left = true; width = -width; }
            ++p;
        } else {
            while (*p >= TEXT('0') && *p <= TEXT('9')) width = width * 10 + (*p++ - TEXT('0'));
        }
        int precision = -1;
        if (*p == TEXT('.')) {
            ++p;
            // A bare dot means precision 0, so "%.s" prints nothing. Below zero means no
            // precision, which also covers a negative * argument.
            precision = 0;
            if (*p == TEXT('*')) {
                precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= TEXT('0') && *p <= TEXT('9')) precision = precision * 10 + (*p++ - TEXT('0'));
            }
        }
        int size = 32;  // bits of the integer argument
        if (*p == TEXT('h')) {
            size = 16;
            ++p;
            if (*p == TEXT('h')) { size = 8; ++p; }
        } else if (*p == TEXT('l')) {
            ++p;
            if (*p == TEXT('l')) { size = 64; ++p; }
        } else if (*p == TEXT('I') && p[1] == TEXT('6') && p[2] == TEXT('4')) {
            size = 64;
            p += 3;
        } else if (*p == TEXT('I') && p[1] == TEXT('3') && p[2] == TEXT('2')) {
            p += 3;
        } else if (*p == TEXT('z') || *p == TEXT('I')) {
            size = static_cast<int>(sizeof(size_t) * 8);
            ++p;
        }
        WCHAR conv = *p;
        switch (conv) {
        case TEXT('d'):
        case TEXT('i'): {
            // Short types arrive promoted to int and are narrowed afterwards: %hd with 40000
            // prints -25536.
            LONGLONG v = size == 64 ? va_arg(args, LONGLONG) : static_cast<LONGLONG>(va_arg(args, int));
            if (size == 16) v = static_cast<SHORT>(v);
            if (size == 8) v = static_cast<signed char>(v);
            // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose
            // magnitude does not fit a LONGLONG.
            ULONGLONG mag = v < 0 ? 0 - static_cast<ULONGLONG>(v) : static_cast<ULONGLONG>(v);
            putNumber(out, mag, v < 0, 10, false, width, precision, left, zero, plus, space);
            break;
        }
        case TEXT('u'):
        case TEXT('x'):
        case TEXT('X'):
        case TEXT('o'): {
            ULONGLONG v = size == 64 ? va_arg(args, ULONGLONG) : static_cast<ULONGLONG>(va_arg(args, unsigned));
            if (size == 16) v &= 0xFFFF;
            if (size == 8) v &= 0xFF;
            unsigned base = conv == TEXT('u') ? 10 : conv == TEXT('o') ? 8 : 16;
            putNumber(out, v, false, base, conv == TEXT('X'), width, precision, left, zero, false, false);
            break;
        }
        case TEXT('p'):
            // Width and flags from the format are ignored: a pointer is uppercase hex, zero-filled
            // to 8 or 16 digits by pointer size.
            putNumber(out, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false, 16, true,
                      static_cast<int>(sizeof(void*) * 2), -1, false, true, false, false);
            break;
        case TEXT('c'): {
            WCHAR c = static_cast<WCHAR>(va_arg(args, int));
            putPadded(out, &c, 1, width, left, TEXT(' '));
            break;
        }
        case TEXT('s'): {
            const WCHAR* s = va_arg(args, const WCHAR*);
            if (!s) s = TEXT("(null)");
            // The length is taken up to the NUL before precision cuts it, so the text must be
            // terminated even when a precision is given.
            size_t len = WLen(s);
            if (precision >= 0 && static_cast<size_t>(precision) < len) len = static_cast<size_t>(precision);
            putPadded(out, s, len, width, left, TEXT(' '));
            break;
        }
        case TEXT('S'): {
            const char* s = va_arg(args, const char*);
            WString w = s ? Utf8ToWString(s) : WString(TEXT("(null)"));
            // Precision counts UTF-16 units after the conversion, not bytes of the UTF-8 argument.
            if (precision >= 0 && static_cast<size_t>(precision) < w.size()) w.resize(static_cast<size_t>(precision));
            putPadded(out, w.c_str(), w.size(), width, left, TEXT(' '));
            break;
        }
        case TEXT('%'):
            out.put(TEXT('%'));
            break;
        default:
            // Not a conversion we know: written as it stands.
            for (const WCHAR* q = start; q <= p && *q; ++q) out.put(*q);
            // When the format ends inside a conversion, p steps back so that the loop's ++p lands
            // on the NUL again. "50%" thus prints whole and stops.
            if (!*p) --p;
            break;
        }
    }
    out.finish();
    // Reports what was stored, not what was needed: "hello" with capacity 4 returns 3.
    return static_cast<int>(out.used < capacity ? out.used : (capacity ? capacity - 1 : 0));
}


int WFormat(WCHAR* buffer, size_t capacity, const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = WFormatV(buffer, capacity, format, args);
    va_end(args);
    return n;
}
