// Dates and times as text after a picture.
#include <windows.h>

#include <signal.h>


#include <fstream>
#include <string>

#include "tw/object.h"

using namespace tw;

namespace {

// The date part on its own, by the rules of the file-time conversion.
bool validDate(const SYSTEMTIME& t)
{
    // Clearing the time first keeps an hour such as 99 from failing a picture that only prints the
    // date.
    SYSTEMTIME day = t;
    day.wHour = day.wMinute = day.wSecond = day.wMilliseconds = 0;
    FILETIME ignored;
    return SystemTimeToFileTime(&day, &ignored) != FALSE;
}

bool validTime(const SYSTEMTIME& t) { return t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000; }

// Pads with leading zeros but never cuts: 7 at width 2 gives "07", while 123 stays "123".
void number(std::u16string& out, int value, size_t width)
{
    std::string s = std::to_string(value);
    while (s.size() < width) s.insert(s.begin(), '0');
    for (char c : s) out.push_back(static_cast<char16_t>(c));
}

// Expands a picture; `dateFields` says which letters it may use.
std::u16string expand(const SYSTEMTIME& t, std::u16string_view pic, bool dateFields)
{
    // Works through the picture one run of equal characters at a time, the run's length choosing
    // the form: at 15:05, "h:mm" gives "3:05" and "hh:mm" gives "03:05".
    std::u16string out;
    for (size_t i = 0; i < pic.size();) {
        char16_t c = pic[i];
        if (c == u'\'') {
            // Quoted text is copied as it stands, so 'o''clock' gives o'clock. Without a closing
            // quote the rest of the picture is literal; i then ends one past the size, which the
            // loop condition tolerates.
            size_t end = i + 1;
            for (; end < pic.size(); ++end) {
                if (pic[end] != u'\'') {
                    out.push_back(pic[end]);
                } else if (end + 1 < pic.size() && pic[end + 1] == u'\'') {
                    out.push_back(u'\'');  // '' inside quotes is one quote
                    ++end;
                } else {
                    break;
                }
            }
            i = end + 1;
            continue;
        }
        size_t run = 1;
        while (i + run < pic.size() && pic[i + run] == c) ++run;
        if (dateFields && c == u'd') {
            number(out, t.wDay, run >= 2 ? 2 : 1);
        } else if (dateFields && c == u'M') {
            number(out, t.wMonth, run >= 2 ? 2 : 1);
        } else if (dateFields && c == u'y') {
            // For 2005, "y" gives "5", "yy" gives "05", and three or more give "2005".
            run <= 2 ? number(out, t.wYear % 100, run) : number(out, t.wYear, 4);
        } else if (!dateFields && c == u'H') {
            number(out, t.wHour, run >= 2 ? 2 : 1);
        } else if (!dateFields && c == u'h') {
            // On the 12-hour clock both midnight and noon are 12, so a remainder of 0 is replaced;
            // 15 becomes 3.
            number(out, t.wHour % 12 == 0 ? 12 : t.wHour % 12, run >= 2 ? 2 : 1);
        } else if (!dateFields && c == u'm') {
            number(out, t.wMinute, run >= 2 ? 2 : 1);
        } else if (!dateFields && c == u's') {
            number(out, t.wSecond, run >= 2 ? 2 : 1);
        } else if (!dateFields && c == u't') {
            out += run >= 2 ? (t.wHour < 12 ? u"AM" : u"PM") : (t.wHour < 12 ? u"A" : u"P");
        } else {
            // Separators land here, and so do letters of the other kind: an H in a date picture is
            // copied, not expanded.
            out.append(run, c);
        }
        i += run;
    }
    return out;
}

// The count includes the terminating NUL, both when asked for and after copying: "2024-05-01"
// needs 11. When the text does not fit, the buffer is left untouched.
int copyOut(const std::u16string& s, LPWSTR buf, int size)
{
    int need = static_cast<int>(s.size()) + 1;
    if (size == 0) return need;  // asking for the size
    if (!buf || size < need) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    s.copy(buf, s.size());
    buf[s.size()] = 0;
    return need;
}

}  // namespace

int WINAPI GetDateFormatW(LCID, DWORD, const SYSTEMTIME* lpDate, LPCWSTR lpFormat, LPWSTR lpDateStr, int cchDate)
{
    SYSTEMTIME now;
    // A null date means the current local time. The reference t binds to either the caller's
    // structure or this local one, so the checks and expansion below are the same for both.
    if (!lpDate) GetLocalTime(&now);
    const SYSTEMTIME& t = lpDate ? *lpDate : now;
    if (!validDate(t) || cchDate < 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return copyOut(expand(t, lpFormat ? lpFormat : u"yyyy-MM-dd", true), lpDateStr, cchDate);
}

int WINAPI GetTimeFormatW(LCID, DWORD, const SYSTEMTIME* lpTime, LPCWSTR lpFormat, LPWSTR lpTimeStr, int cchTime)
{
    SYSTEMTIME now;
    if (!lpTime) GetLocalTime(&now);
    const SYSTEMTIME& t = lpTime ? *lpTime : now;
    // Only the time fields are checked, so a caller may leave the date part unset; second 60 is
    // refused.
    if (!validTime(t) || cchTime < 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return copyOut(expand(t, lpFormat ? lpFormat : u"HH:mm:ss", false), lpTimeStr, cchTime);
}

// An attached debugger stops here; without one, and with no handler for SIGTRAP, the process ends.
void WINAPI DebugBreak() { ::raise(SIGTRAP); }
