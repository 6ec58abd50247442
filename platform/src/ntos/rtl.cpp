// Run-time library routines of the kernel: counted strings, memory compare,
// assertions, raised statuses and buffer probes; and DbgPrint with the
// kernel's own conversions (%wZ, %ws, %S).
#include <winbase.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <string>

#include "tw/fltmgr_internal.h"
#include "tw/settings.h"
#include "tw/text.h"

using namespace tw::flt;

// Counted-string helpers, asserts, status raising and address checks sit beside a debug printer
// that formats text itself. String lengths are in bytes, so the code halves them to index
// characters. A raised status travels as a C++ exception, and the probes report bad addresses that
// way. DbgPrint and DbgPrintEx both pass their arguments to vDbgPrintEx, which checks the debug
// filter, has formatKernel build the text and hands it to OutputDebugStringA. RtlAssert prints
// through the same path before it ends the process.
extern "C" VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t n = tw::wlen((const char16_t*)SourceString) * 2;
    if (n > 0xFFFC) n = 0xFFFC;
    DestinationString->Length = (USHORT)n;
    DestinationString->MaximumLength = (USHORT)(n + 2);
}

// All or nothing: if the joined text does not fit, Destination stays as it was. The terminator is
// a courtesy, written only when two more bytes are free. With Length 6, MaximumLength 10 and a
// 4-byte source, the total of 10 fits and no NUL is added.
extern "C" NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    if (!Source || !Source->Length) return STATUS_SUCCESS;
    ULONG total = (ULONG)Destination->Length + Source->Length;
    if (total > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<char*>(Destination->Buffer) + Destination->Length, Source->Buffer, Source->Length);
    Destination->Length = (USHORT)total;
    if (total + 2 <= Destination->MaximumLength) Destination->Buffer[total / 2] = 0;
    return STATUS_SUCCESS;
}

// ASCII is answered directly, so only characters from 0x80 up depend on the C locale that towupper
// consults.
extern "C" WCHAR RtlUpcaseUnicodeChar(WCHAR c)
{
    if (c >= u'a' && c <= u'z') return (WCHAR)(c - 32);
    if (c < 0x80) return c;
    return (WCHAR)std::towupper((wint_t)c);
}

// The sign gives the order: the first differing character decides, and if there is none the
// shorter string sorts first, so "ab" against "abc" gives -1. Lengths come from the structures, so
// neither buffer needs a terminator.
extern "C" LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    size_t n1 = String1->Length / 2, n2 = String2->Length / 2;
    size_t n = n1 < n2 ? n1 : n2;
    for (size_t i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = RtlUpcaseUnicodeChar(a);
            b = RtlUpcaseUnicodeChar(b);
        }
        if (a != b) return (LONG)a - (LONG)b;
    }
    return (LONG)n1 - (LONG)n2;
}

extern "C" VOID NTAPI RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber, PCSTR MutableMessage)
{
    // DbgPrint drops its text when the debug filter is off; the copy to stderr below does not
    // depend on it.
    DbgPrint("\n*** Assertion failed: %s%s\n***   Source File: %s, line %lu\n\n", MutableMessage ? MutableMessage : "",
             (const char*)VoidFailedAssertion, (const char*)VoidFileName, (unsigned long)LineNumber);
    std::fprintf(stderr, "*** Assertion failed: %s%s\n***   Source File: %s, line %lu\n",
                 MutableMessage ? MutableMessage : "", (const char*)VoidFailedAssertion, (const char*)VoidFileName,
                 (unsigned long)LineNumber);
    std::abort();
}

// Does not return: the exception unwinds to whichever caller catches TwRaisedStatus, so code after
// a call to it is not reached.
extern "C" VOID ExRaiseStatus(NTSTATUS Status) { throw TwRaisedStatus{Status}; }

static void probe(const volatile void* Address, SIZE_T Length, ULONG Alignment)
{
    // An empty range passes whatever its address, even null, so this test has to come before the
    // others.
    if (Length == 0) return;
    auto a = (uintptr_t)Address;
    if (Alignment && (a % Alignment)) ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
    // Null gets past the alignment test, since 0 is a multiple of everything, and is caught here.
    // The sum detects a range that wraps past the top of the address space: with 64-bit addresses,
    // 0xFFFFFFFFFFFFFFF0 plus 0x20 comes out as 0x10, below the start.
    if (!a || a + Length < a) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}

extern "C" VOID ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG Alignment)
{
    probe(Address, Length, Alignment);
}

extern "C" VOID ProbeForWrite(volatile VOID* Address, SIZE_T Length, ULONG Alignment)
{
    probe(Address, Length, Alignment);
}

// ---------------------------------------------------------------------------
// DbgPrint

namespace {

void appendWide(std::string& out, const char16_t* s, size_t n, int precision)
{
    if (!s) {
        out += "(null)";
        return;
    }
    // Precision caps the count in UTF-16 units, before narrowing; a negative one means no cap.
    if (precision >= 0 && (size_t)precision < n) n = (size_t)precision;
    out += tw::narrow(std::u16string_view(s, n));
}

// Widens what was appended since start, so callers must note out.size() before adding their text.
// Longer text is never cut: width 6 turns "abc" into three spaces and "abc", or the reverse when
// left is set.
void pad(std::string& out, size_t start, int width, bool left)
{
    size_t len = out.size() - start;
    if (width <= 0 || len >= (size_t)width) return;
    std::string fill((size_t)width - len, ' ');
    if (left)
        out += fill;
    else
        out.insert(start, fill);
}

}  // namespace

namespace tw::flt {

// printf with the kernel's additions: %wZ takes a PUNICODE_STRING, %ws, %ls
// and %S a wide string, %I64 and %I32 size prefixes; %p prints the full
// 16 digits as the kernel debugger does.
std::string formatKernel(const char* fmt, va_list ap)
{
    // Each pass copies one plain character or parses one conversion in the order flags, width,
    // precision, size, letter. Arguments can be read only once and in sequence, so every branch
    // must take exactly the type the caller passed, or all later conversions print the wrong
    // values.
    std::string out;
    for (const char* p = fmt; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* specStart = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string flags;
        while (*p && std::strchr("-+ #0", *p)) flags += *p++;
        // -1 stands for "not given", because 0 is a meaningful precision: "%.s" prints nothing.
        int width = -1, precision = -1;
        if (*p == '*') {
            width = va_arg(ap, int);
            ++p;
        } else if (std::isdigit((unsigned char)*p)) {
            width = 0;
            while (std::isdigit((unsigned char)*p)) width = width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(ap, int);
                ++p;
            } else {
                while (std::isdigit((unsigned char)*p)) precision = precision * 10 + (*p++ - '0');
            }
        }
        enum { None, H, HH, L, LL, Z, W } len = None;
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            len = LL;
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            // len stays None, so the value is read as a plain 32-bit int.
            p += 3;
        } else if (*p == 'I') {
            len = Z;
            ++p;
        } else if (p[0] == 'h' && p[1] == 'h') {
            len = HH;
            p += 2;
        } else if (*p == 'h') {
            len = H;
            ++p;
        } else if (p[0] == 'l' && p[1] == 'l') {
            len = LL;
            p += 2;
        } else if (*p == 'l') {
            len = L;
            ++p;
        } else if (*p == 'z' || *p == 'j' || *p == 't') {
            len = Z;
            ++p;
        } else if (*p == 'w') {
            len = W;
            ++p;
        }
        // If the format ends in mid-conversion, p stays on the terminator, the default case copies
        // the fragment, and the loop stops.
        char conv = *p ? *p++ : 0;
        bool left = flags.find('-') != std::string::npos;
        size_t start = out.size();
        char buf[128];
        // The specification is rebuilt for snprintf without the caller's size prefix. Integers
        // always go out as long long, so "%08lx" becomes "%08llx".
        std::string spec = "%" + flags;
        if (width >= 0) spec += std::to_string(width);
        if (precision >= 0) spec += "." + std::to_string(precision);
        switch (conv) {
        case 'Z':
            if (len == W) {
                auto* u = va_arg(ap, PCUNICODE_STRING);
                if (!u || !u->Buffer)
                    out += "(null)";
                else
                    appendWide(out, (const char16_t*)u->Buffer, u->Length / 2, precision);
            } else {
                // The pointer is still taken from the list, to keep the following conversions in
                // step.
                va_arg(ap, void*);  // ANSI_STRING: not used by our drivers
                out += "(ansi)";
            }
            pad(out, start, width, left);
            break;
        case 'S':
        {
            const WCHAR* w = va_arg(ap, const WCHAR*);
            appendWide(out, (const char16_t*)w, w ? tw::wlen((const char16_t*)w) : 0, precision);
            pad(out, start, width, left);
        }
            break;
        case 's':
            if (len == W || len == L) {
                const WCHAR* w = va_arg(ap, const WCHAR*);
                appendWide(out, (const char16_t*)w, w ? tw::wlen((const char16_t*)w) : 0, precision);
            } else {
                const char* s = va_arg(ap, const char*);
                if (!s) s = "(null)";
                size_t n = std::strlen(s);
                if (precision >= 0 && (size_t)precision < n) n = (size_t)precision;
                out.append(s, n);
            }
            pad(out, start, width, left);
            break;
        case 'c':
        case 'C':
            if (len == W || len == L || conv == 'C') {
                // A character passed through an ellipsis is promoted to int, so it must be read as
                // one.
                char16_t w = (char16_t)va_arg(ap, int);
                out += tw::narrow(std::u16string_view(&w, 1));
            } else {
                out += (char)va_arg(ap, int);
            }
            pad(out, start, width, left);
            break;
        case 'p':
            std::snprintf(buf, sizeof(buf), "%016llX", (unsigned long long)(uintptr_t)va_arg(ap, void*));
            out += buf;
            pad(out, start, width, left);
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            bool isSigned = conv == 'd' || conv == 'i';
            spec += "ll";
            spec += conv;
            long long sv = 0;
            unsigned long long uv = 0;
            // Reads the argument at the size it was passed and widens it to 64 bits, with sign
            // extension for d and i. The lines after the switch then cut it to the size the prefix
            // names.
            switch (len) {
            case LL: uv = va_arg(ap, unsigned long long); break;
            case L: uv = isSigned ? (unsigned long long)(long long)va_arg(ap, long) : va_arg(ap, unsigned long); break;
            case Z: uv = (unsigned long long)va_arg(ap, size_t); break;
            default: uv = isSigned ? (unsigned long long)(long long)va_arg(ap, int) : va_arg(ap, unsigned int); break;
            }
            // ULONG and LONG are 32-bit in the kernel, also with %l.
            if (len == L) uv = isSigned ? (unsigned long long)(long long)(int32_t)uv : (uint32_t)uv;
            // Keeps the low 16 bits: 0xFFFF prints as -1 with %hd and as 65535 with %hu.
            if (len == H) uv = isSigned ? (unsigned long long)(long long)(int16_t)uv : (uint16_t)uv;
            if (len == HH) uv = isSigned ? (unsigned long long)(long long)(int8_t)uv : (uint8_t)uv;
            sv = (long long)uv;
            if (isSigned)
                std::snprintf(buf, sizeof(buf), spec.c_str(), sv);
            else
                std::snprintf(buf, sizeof(buf), spec.c_str(), uv);
            out += buf;
            // No pad call here or for floating point: snprintf has already applied the width held
            // in spec.
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
            spec += conv;
            std::snprintf(buf, sizeof(buf), spec.c_str(), va_arg(ap, double));
            out += buf;
            break;
        default:
            // Unknown conversion: shown as written, consumes nothing.
            out.append(specStart, p);
            break;
        }
    }
    return out;
}

}  // namespace tw::flt

// Returns STATUS_SUCCESS in every case, also when nothing was printed. When text is formatted,
// arglist is used up, and the caller that started it must end it.
extern "C" ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist)
{
    (void)ComponentId;
    (void)Level;
    if (!Format) return STATUS_SUCCESS;
    // Nothing listens unless the debug-print filter is on: skip the formatting.
    if (!tw::debugOutputOn()) return STATUS_SUCCESS;
    std::string text = tw::flt::formatKernel(Format, arglist);
    // The kernel's debug output and user programs' share one log and one
    // filter: the base services decide whether it is kept.
    OutputDebugStringA(text.c_str());
    return STATUS_SUCCESS;
}

extern "C" ULONG DbgPrint(PCSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    ULONG r = vDbgPrintEx(0, 0, Format, ap);
    va_end(ap);
    return r;
}

extern "C" ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    ULONG r = vDbgPrintEx(ComponentId, Level, Format, ap);
    va_end(ap);
    return r;
}
