/*
 * Writes the program's console messages and builds the texts that go into them. Say drops a
 * message whose level is not shown and passes the rest to WriteOut, which converts them to the
 * console's code page and writes them under a lock. ErrorText and FormatTime only return strings.
 */
#include "Output.h"

#include <mutex>
#include <vector>

#include "Exceptions.h"

// Starts at the same value as CRunOptions::verbosity; change both together.
std::atomic<int> verbosity{3};

namespace {

// A duplicate of the standard-output handle, made once: later changes to the
// process's standard handles do not redirect a run half-way.
HANDLE Out()
{
    static HANDLE out = [] {
        HANDLE dup = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(), &dup, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            return INVALID_HANDLE_VALUE;
        return dup;
    }();
    return out;
}

std::mutex writeLock;  // the console control handler writes from a thread of its own

}  // namespace

void WriteOut(const WString& text)
{
    // The conversion call fails on a length of zero, so empty text ends here.
    if (text.empty()) return;
    // The first call only measures. The OEM code page may need more than one byte for a character,
    // so the text's length can't size the buffer.
    int n = WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::vector<char> bytes(static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0)
        WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
    std::lock_guard<std::mutex> g(writeLock);
    DWORD written = 0;
    HANDLE out = Out();
    if (out == INVALID_HANDLE_VALUE || !WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        throw CTWMoveException(Fmt(TEXT("Unable to write to the console. %s."), {ErrorText(GetLastError())}));
}

void Say(int level, const WString& message)
{
    if (!Shown(level)) return;
    WriteOut(message);
    WriteOut(TEXT("\r\n"));
}

WString ErrorText(DWORD code)
{
    // A message that does not fit makes the call fail, and the bare number is returned instead.
    WCHAR buf[1024];
    // Inserts are ignored because system messages may hold marks such as %1, for which no
    // arguments are passed here.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             sizeof buf / sizeof buf[0], nullptr);
    if (n == 0) return Fmt(TEXT("Error %d"), {static_cast<long long>(code)});
    return Fmt(TEXT("%s (Error number %d)"), {WString(buf, n), static_cast<long long>(code)});
}

// With local set, the time is taken as UTC and moved to the system's current time zone; otherwise
// it is printed as given. A failed conversion throws, but a failed format returns the error text
// in place of the time.
WString FormatTime(const SYSTEMTIME& time, const WString& separator, bool local)
{
    SYSTEMTIME t = time;
    if (local && !SystemTimeToTzSpecificLocalTime(nullptr, &time, &t))
        throw CTWMoveException(
            Fmt(TEXT("Unable to convert UTC time to local time. Error was %s."), {ErrorText(GetLastError())}));
    WCHAR date[64], clock[64];
    if (!GetDateFormatW(LOCALE_USER_DEFAULT, 0, &t, TEXT("yyyy'-'MM'-'dd"), date, 64))
        return Fmt(TEXT("Unable to retrieve date. Error was %s."), {ErrorText(GetLastError())});
    // HH gives a 24-hour clock with a leading zero, as in 09:05:07, and the quoted colons stay the
    // same in every locale.
    if (!GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, TEXT("HH':'mm':'ss"), clock, 64))
        return Fmt(TEXT("Unable to retrieve time. Error was %s."), {ErrorText(GetLastError())});
    return WString(date) + separator + clock;
}
