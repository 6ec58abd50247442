// The executable's path, the operating-system version, time, memory blocks.
#include <windows.h>

#include <dlfcn.h>
#include <link.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tw/object.h"
#include "tw/paths.h"
#include "tw/settings.h"
#include "tw/text.h"

using namespace tw;

namespace {

// Windows' rule for GetModuleFileName: a buffer too small gets as much as fits
// plus a NUL, the call returns nSize and reports ERROR_INSUFFICIENT_BUFFER.
template <class Ch, class Str>
DWORD truncatingCopy(const Str& s, Ch* buf, DWORD size)
{
    if (!buf || size == 0) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The NUL needs its own slot. With a 10-character path, a size of 11 returns 10 with
    // ERROR_SUCCESS, while a size of 10 stores 9 characters plus the NUL and also returns 10. Only
    // the last error tells the two apart, which is why the success path sets it as well.
    if (s.size() + 1 > size) {
        std::copy(s.begin(), s.begin() + (size - 1), buf);
        buf[size - 1] = 0;
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(s.begin(), s.end(), buf);
    buf[s.size()] = 0;
    setLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(s.size());
}

// The executable's path, or that of a library loaded by LoadLibrary (an
// HMODULE here is the library's dlopen handle).
std::u16string modulePath(HMODULE module)
{
    if (module) {
        struct link_map* map = nullptr;
        if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) return {};
        if (map->l_name && map->l_name[0]) {
            char real[PATH_MAX];
            return hostToDos(::realpath(map->l_name, real) ? real : map->l_name);
        }
        // The main program's own handle has no name: it is the executable.
    }
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the NUL stored below.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    return hostToDos(buf);
}

// "6.1" from os.version (major.minor[.build]); Windows 7 SP1 by default.
void osVersion(DWORD& major, DWORD& minor, DWORD& build)
{
    std::string v = machineSetting("os.version", "6.1");
    major = 6;
    minor = 1;
    build = 7601;
    unsigned a = 0, b = 0, c = 0;
    int got = std::sscanf(v.c_str(), "%u.%u.%u", &a, &b, &c);
    // Only the fields that sscanf parsed replace the defaults. "10.0.19045" sets all three; "10.0"
    // gives build 0, because 7601 belongs to 6.1 alone; "6.1" keeps 7601; text with no leading
    // number leaves 6.1.7601.
    if (got >= 1) major = a;
    if (got >= 2) minor = b;
    if (got >= 3) build = c;
    else if (got >= 1 && !(major == 6 && minor == 1)) build = 0;
}

}  // namespace

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    std::u16string p = modulePath(hModule);
    if (p.empty()) {
        setLastError(hModule ? ERROR_MOD_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return truncatingCopy(p, lpFilename, nSize);
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    // The path is narrowed before it is measured, so nSize and the returned length count bytes,
    // not UTF-16 units.
    std::string p = narrow(modulePath(hModule));
    if (p.empty()) {
        setLastError(hModule ? ERROR_MOD_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return truncatingCopy(p, lpFilename, nSize);
}

NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW info)
{
    // The caller must fill in the size field first: it is the only sign of which of the two
    // structures was passed, and so of how many bytes may be written.
    if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                  info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)))
        return STATUS_INVALID_PARAMETER;
    DWORD size = info->dwOSVersionInfoSize;
    std::memset(reinterpret_cast<char*>(info) + sizeof(DWORD), 0, size - sizeof(DWORD));
    osVersion(info->dwMajorVersion, info->dwMinorVersion, info->dwBuildNumber);
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::u16string sp = widen(machineSetting("os.servicepack",
                                             info->dwMajorVersion == 6 && info->dwMinorVersion == 1 ? "Service Pack 1" : ""));
    // szCSDVersion holds 128 characters. Copying at most 127 leaves a zero from the memset above
    // as its terminator.
    sp.resize(std::min<size_t>(sp.size(), 127));
    std::copy(sp.begin(), sp.end(), info->szCSDVersion);
    if (size == sizeof(OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<OSVERSIONINFOEXW*>(info);
        ex->wServicePackMajor = sp.empty() ? 0 : 1;
        ex->wProductType = VER_NT_WORKSTATION;
    }
    return STATUS_SUCCESS;
}

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info)
{
    if (RtlGetVersion(info) != STATUS_SUCCESS) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// Time. FILETIME counts 100 ns units since 1601-01-01 UTC.
namespace {

// Must agree with the day count below: 134774 days * 86400 s * 10000000 = 116444736000000000.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;
constexpr int64_t kDays1601To1970 = 134774;

ULONGLONG fileTimeValue(const FILETIME* ft)
{
    // Joined from halves because a FILETIME is only guaranteed 4-byte alignment. The cast comes
    // before the shift, as shifting a 32-bit value by 32 is undefined.
    return (static_cast<ULONGLONG>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
}

void setFileTime(LPFILETIME ft, ULONGLONG v)
{
    ft->dwLowDateTime = static_cast<DWORD>(v);
    ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

void fillSystemTime(const struct tm& t, long nsec, LPSYSTEMTIME st)
{
    st->wYear = static_cast<WORD>(t.tm_year + 1900);
    st->wMonth = static_cast<WORD>(t.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
    st->wDay = static_cast<WORD>(t.tm_mday);
    st->wHour = static_cast<WORD>(t.tm_hour);
    st->wMinute = static_cast<WORD>(t.tm_min);
    st->wSecond = static_cast<WORD>(t.tm_sec);
    st->wMilliseconds = static_cast<WORD>(nsec / 1000000);
}

}  // namespace

void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    setFileTime(ft, static_cast<ULONGLONG>(ts.tv_sec) * 10000000ull + ts.tv_nsec / 100 + kUnixEpochIn100ns);
}

static void currentTime(bool local, LPSYSTEMTIME st)
{
    timespec ts;
    // A single clock reading supplies both the calendar fields and the milliseconds, so they
    // cannot straddle a second boundary.
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    if (local)
        localtime_r(&ts.tv_sec, &t);
    else
        gmtime_r(&ts.tv_sec, &t);
    fillSystemTime(t, ts.tv_nsec, st);
}

void WINAPI GetSystemTime(LPSYSTEMTIME st) { currentTime(false, st); }
void WINAPI GetLocalTime(LPSYSTEMTIME st) { currentTime(true, st); }

BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st)
{
    ULONGLONG v = fileTimeValue(ft);
    if (v >= 0x8000000000000000ull) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Days since 1601-01-01 (a Monday), then the civil date of that day.
    int64_t totalMs = static_cast<int64_t>(v / 10000);
    int64_t days = totalMs / 86400000;
    int64_t msOfDay = totalMs % 86400000;
    // Years are counted from 1 March here, which puts the leap day at the very end, and 146097 is
    // the number of days in 400 years. For 1970-01-01, days is 134774 and z is 719468, giving era
    // 4, doe 135080, yoe 369 and y 1969. Then doy is 306, mp 10, d 1 and m 1, and the January step
    // below raises y to 1970.
    int64_t z = days - kDays1601To1970 + 719468;  // days since 0000-03-01
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // Sunday is 0, so day 0, a Monday, must give 1. Day 134774 gives 134775 % 7 = 4, a Thursday.
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
    st->wHour = static_cast<WORD>(msOfDay / 3600000);
    st->wMinute = static_cast<WORD>(msOfDay / 60000 % 60);
    st->wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
    st->wMilliseconds = static_cast<WORD>(msOfDay % 1000);
    return TRUE;
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft)
{
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int y = st->wYear, m = st->wMonth;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month test has to come before the table lookup, since m - 1 is the index. wDayOfWeek is
    // neither checked nor used.
    if (y < 1601 || y > 30827 || m < 1 || m > 12 || st->wDay < 1 ||
        st->wDay > mdays[m - 1] + (m == 2 && leap ? 1 : 0) || st->wHour > 23 || st->wMinute > 59 ||
        st->wSecond > 59 || st->wMilliseconds > 999) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Days from the civil date, counted from 1601-01-01.
    int64_t yy = m <= 2 ? y - 1 : y;
    int64_t era = yy / 400;
    int64_t yoe = yy - era * 400;
    // The inverse of the conversion above, again with March as month 0. For 2000-02-29, yy is
    // 1999, era 4 and yoe 399; doy is 337 + 28 = 365 and doe 146096, the last day of its 400-year
    // cycle. That makes days 145790.
    int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + st->wDay - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468 + kDays1601To1970;
    int64_t ms = ((days * 24 + st->wHour) * 60 + st->wMinute) * 60000LL + st->wSecond * 1000LL + st->wMilliseconds;
    setFileTime(ft, static_cast<ULONGLONG>(ms) * 10000ull);
    return TRUE;
}

BOOL WINAPI SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                            const SYSTEMTIME* lpUniversalTime, LPSYSTEMTIME lpLocalTime)
{
    // Only the machine's own zone, requested with null, is served; an explicit zone fails.
    if (lpTimeZoneInformation) {
        setLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    FILETIME checked;
    // The conversion doubles as the range check on the caller's fields.
    if (!lpUniversalTime || !lpLocalTime || !SystemTimeToFileTime(lpUniversalTime, &checked)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Whole seconds since 1970, rounded down, in the machine's zone.
    int64_t ticks = static_cast<int64_t>(fileTimeValue(&checked)) - kUnixEpochIn100ns;
    // Integer division truncates toward zero, so times before 1970 need the extra term to round
    // down: -1 tick gives second -1, not 0, and -10000000 ticks also gives -1.
    time_t secs = static_cast<time_t>(ticks >= 0 ? ticks / 10000000 : -((-ticks + 9999999) / 10000000));
    struct tm l;
    if (!::localtime_r(&secs, &l)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Rounding down leaves the input's milliseconds valid as they are. They are read before the
    // output is written, so both pointers may name the same structure.
    fillSystemTime(l, lpUniversalTime->wMilliseconds * 1000000L, lpLocalTime);
    return TRUE;
}

LONG WINAPI CompareFileTime(const FILETIME* a, const FILETIME* b)
{
    ULONGLONG x = fileTimeValue(a), y = fileTimeValue(b);
    // Compared rather than subtracted, because a 64-bit difference need not fit in a LONG.
    return x < y ? -1 : x > y ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Memory blocks: the C heap serves all of them.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    // malloc(0) may return null, which would look like a failure here, so an empty request gets
    // one byte. The handle is the block's address itself, and LMEM_ZEROINIT is the only flag
    // consulted.
    void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1) : std::malloc(uBytes ? uBytes : 1);
    if (!p) setLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    // free ignores null, so a null handle is accepted; the null result means success.
    std::free(hMem);
    return nullptr;
}
