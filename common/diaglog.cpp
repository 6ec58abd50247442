// The diagnostic log. Always built; only code compiled with TW_DIAGNOSTIC_BUILD
// calls it (see diaglog.h).
#include "diaglog.h"

#include "wide.h"

namespace {

// Longest message in units, without its NUL. The line buffer's 32 extra units hold the time prefix
// (at most 10, as in "23:59:59  ") and the line end.
const size_t MessageUnits = 2000;

// Formatting and writing one line is one step with respect to other threads.
CRITICAL_SECTION& logLock()
{
    static CRITICAL_SECTION cs;
    // The comma expression ties InitializeCriticalSection to the setup of a local static, which
    // C++ runs once even when several threads arrive together.
    static bool ready = (InitializeCriticalSection(&cs), true);
    (void)ready;
    return cs;
}

class LogGuard {
public:
    LogGuard() { EnterCriticalSection(&logLock()); }
    ~LogGuard() { LeaveCriticalSection(&logLock()); }
    LogGuard(const LogGuard&) = delete;
    LogGuard& operator=(const LogGuard&) = delete;
};
bool logOn = false;
bool openTried = false;
bool closed = false;  // after the end of the run nothing more is written
HANDLE logFile = INVALID_HANDLE_VALUE;

}  // namespace

int DiagLogFormat(WCHAR* buffer, size_t capacity, const WCHAR* format, va_list args)
{
    return WFormatV(buffer, capacity, format, args);
}

LPWSTR DiagLogFileName(LPCWSTR exePath, const SYSTEMTIME& t)
{
    // Folder and base name: the name's extension goes, a dot in a folder
    // name stays where it is.
    size_t length = WLen(exePath);
    // slash == length means the path has no backslash; folder is then empty and the whole text is
    // the name.
    size_t slash = length;
    for (size_t i = length; i > 0; --i)
        if (exePath[i - 1] == TEXT('\\')) { slash = i - 1; break; }
    // The dot search stops here. "C:\a.b\svc.exe" gives slash 6, nameStart 7 and dot 10, so base
    // is "svc"; opened on 5 March at 14:07:09, the log is "C:\a.b\logs\svc-3.5-14.7.9.log".
    size_t nameStart = slash == length ? 0 : slash + 1;
    size_t dot = length;
    for (size_t i = length; i > nameStart; --i)
        if (exePath[i - 1] == TEXT('.')) { dot = i - 1; break; }
    WString folder(exePath, slash == length ? 0 : slash);
    WString base(exePath + nameStart, dot - nameStart);
    WString logs = folder + TEXT("\\logs\\");
    WCHAR name[MessageUnits + 1];
    WFormat(name, MessageUnits + 1, TEXT("%s%s-%u.%u-%u.%u.%u.log"), logs.c_str(), base.c_str(),
                      static_cast<unsigned>(t.wMonth), static_cast<unsigned>(t.wDay), static_cast<unsigned>(t.wHour),
                      static_cast<unsigned>(t.wMinute), static_cast<unsigned>(t.wSecond));
    return WDup(name);
}

void DiagLogLinePrefix(WCHAR* buffer, size_t capacity, const SYSTEMTIME& t)
{
    // Numbers are not zero-padded: 09:05:03 gives "9:5:3  ".
    WFormat(buffer, capacity, TEXT("%u:%u:%u  "), static_cast<unsigned>(t.wHour),
                      static_cast<unsigned>(t.wMinute), static_cast<unsigned>(t.wSecond));
}

void DiagLogSwitchOnImpl()
{
    LogGuard g;
    logOn = true;
}

bool DiagLogIsOnImpl()
{
    LogGuard g;
    return logOn;
}

HANDLE DiagLogOpenFile()
{
    static WCHAR exe[32768];
    DWORD n = GetModuleFileNameW(nullptr, exe, 32767);
    // A path that does not fit is reported as the full buffer size, so that value counts as
    // failure too.
    if (n == 0 || n >= 32767) return INVALID_HANDLE_VALUE;
    exe[n] = 0;
    SYSTEMTIME now;
    GetLocalTime(&now);
    LPWSTR name = DiagLogFileName(exe, now);
    // The folder is the name up to its last backslash.
    WString folder(name);
    folder.resize(folder.rfind(TEXT('\\')));
    DWORD attrs = GetFileAttributesW(folder.c_str());
    // The result is not checked: if the folder is still missing, CreateFileW fails and the caller
    // gets INVALID_HANDLE_VALUE.
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) CreateDirectoryW(folder.c_str(), nullptr);
    // Others may read the log while it is open. A second start within the same second has the same
    // name and empties the earlier file.
    HANDLE file = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    delete[] name;
    return file;
}

void DiagLogWriteLine(HANDLE file, const WCHAR* format, va_list args)
{
    // This buffer and bytes below are static, which is why calls must not overlap.
    static WCHAR line[MessageUnits + 32];
    SYSTEMTIME now;
    GetLocalTime(&now);
    DiagLogLinePrefix(line, 32, now);
    size_t prefix = WLen(line);
    int n = DiagLogFormat(line + prefix, MessageUnits + 1, format, args);
    // Must run before the line end is added: '\r' overwrites the NUL that ends the message.
    OutputDebugStringW(line + prefix);
    size_t end = prefix + static_cast<size_t>(n);
    line[end++] = TEXT('\r');
    line[end++] = TEXT('\n');
    if (file == INVALID_HANDLE_VALUE) return;  // messages are dropped
    // UTF-16 little-endian, no byte-order mark.
    static BYTE bytes[(MessageUnits + 32) * 2];
    for (size_t i = 0; i < end; ++i) {
        bytes[2 * i] = static_cast<BYTE>(line[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<BYTE>((line[i] >> 8) & 0xFF);
    }
    DWORD written = 0;
    WriteFile(file, bytes, static_cast<DWORD>(end * 2), &written, nullptr);
}

void DiagLogWriteV(const WCHAR* format, va_list args)
{
    // Held through opening and writing, since both helpers use static buffers.
    LogGuard g;
    if (!logOn || closed) return;
    if (!openTried) {
        // Set before the attempt, so a failed open is not repeated for each message; later ones
        // reach only the debugger output.
        openTried = true;
        logFile = DiagLogOpenFile();
    }
    DiagLogWriteLine(logFile, format, args);
}

void DiagLogCloseImpl()
{
    LogGuard g;
    if (logFile != INVALID_HANDLE_VALUE) {
        FlushFileBuffers(logFile);
        CloseHandle(logFile);
        logFile = INVALID_HANDLE_VALUE;
    }
    // Set even when no file was opened, otherwise a late message could still create one.
    closed = true;
}
