// Wide text for the mover: the string type, a small printf-style formatter
// (the same on every host: %s wide text, %d and %x integers, %.2f, %%) and
// case folding for names.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>

using WString = std::basic_string<WCHAR>;

struct FmtArg {
    enum Kind { Text, Signed, Unsigned, Real } kind;
    WString text;
    long long s = 0;
    unsigned long long u = 0;
    double d = 0;

    FmtArg(const WCHAR* t) : kind(Text), text(t ? t : TEXT("")) {}
    FmtArg(const WString& t) : kind(Text), text(t) {}
    FmtArg(int v) : kind(Signed), s(v) {}
    FmtArg(long v) : kind(Signed), s(v) {}
    FmtArg(long long v) : kind(Signed), s(v) {}
    FmtArg(unsigned v) : kind(Unsigned), u(v) {}
    FmtArg(unsigned long v) : kind(Unsigned), u(v) {}
    FmtArg(unsigned long long v) : kind(Unsigned), u(v) {}
    FmtArg(double v) : kind(Real), d(v) {}
};

// "%s", "%d", "%x" and "%.2f" take the arguments in order; "%%" is a percent sign.
WString Fmt(const WCHAR* pattern, std::initializer_list<FmtArg> args);

WString ToWide(const std::string& ascii);

// Names without regard to case, as Windows compares file names (ordinal).
bool EqualsNoCase(const WString& a, const WString& b);
// ASCII and Latin-1 letters in lower case, for the command line's switches.
WString LowerCase(const WString& s);
