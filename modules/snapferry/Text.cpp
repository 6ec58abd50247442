#include "Text.h"

#include <cstdio>

WString ToWide(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }

WString Fmt(const WCHAR* pattern, std::initializer_list<FmtArg> args)
{
    WString out;
    auto next = args.begin();
    for (const WCHAR* p = pattern; *p; ++p) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        // Only %f formats with these digits: "%5d" given 7 yields "7", without padding.
        WString spec;
        const WCHAR* q = p + 1;
        while (*q == '.' || (*q >= '0' && *q <= '9')) spec.push_back(*q++);
        WCHAR kind = *q;
        if (kind == '%') {
            out.push_back('%');
            p = q;
            continue;
        }
        if (kind == 0 || next == args.end()) {  // a pattern with more fields than arguments keeps them as written
            out.push_back('%');
            // p stays on the percent sign, so the loop copies the rest of the field as plain text
            // and "%.2f" without an argument comes out as "%.2f".
            continue;
        }
        const FmtArg& a = *next++;
        char buf[64];
        switch (kind) {
        case 's':
            out += a.kind == FmtArg::Text ? a.text : WString();
            break;
        case 'd':
            std::snprintf(buf, sizeof buf, "%lld", a.kind == FmtArg::Unsigned ? static_cast<long long>(a.u) : a.s);
            out += ToWide(buf);
            break;
        case 'x':
            // Result codes are 32-bit: a negative HRESULT prints as its eight hex digits.
            std::snprintf(buf, sizeof buf, "%llx",
                          a.kind == FmtArg::Unsigned ? a.u : static_cast<unsigned long long>(static_cast<uint32_t>(a.s)));
            out += ToWide(buf);
            break;
        case 'f': {
            std::string f = "%" + std::string(spec.begin(), spec.end()) + "f";
            std::snprintf(buf, sizeof buf, f.c_str(), a.kind == FmtArg::Real ? a.d : static_cast<double>(a.s));
            out += ToWide(buf);
            break;
        }
        default:
            // An unknown letter is written back as it stood, but its argument is already used up.
            out.push_back('%');
            out += spec;
            out.push_back(kind);
            break;
        }
        p = q;
    }
    return out;
}

bool EqualsNoCase(const WString& a, const WString& b)
{
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

namespace {

// The switches' keywords are ASCII; Latin-1 letters are lowered too so that
// a switch named back in a message reads as typed.
WCHAR LowerLetter(WCHAR c)
{
    if (c >= 'A' && c <= 'Z') return static_cast<WCHAR>(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<WCHAR>(c + 32);
    return c;
}

}  // namespace

WString LowerCase(const WString& s)
{
    WString out = s;
    for (WCHAR& c : out) c = LowerLetter(c);
    return out;
}
