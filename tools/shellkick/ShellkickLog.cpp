#include "ShellkickLog.h"

#include <cstdarg>

#include "diaglog.h"
#include "wide.h"

namespace {

const size_t MessageUnits = 2000;
HANDLE logFile = INVALID_HANDLE_VALUE;
bool openTried = false;

void OpenLog()
{
    openTried = true;
    static WCHAR exe[32768];
    DWORD n = GetModuleFileNameW(nullptr, exe, 32767);
    if (n == 0 || n >= 32767) return;
    exe[n] = 0;
    SYSTEMTIME now;
    GetLocalTime(&now);
    // The same naming as the service's diagnostic log: folder "logs" and the
    // executable's base name with the opening time.
    LPWSTR name = DiagLogFileName(exe, now);
    WString folder(name);
    folder.resize(folder.rfind(TEXT('\\')));
    DWORD attrs = GetFileAttributesW(folder.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) CreateDirectoryW(folder.c_str(), nullptr);
    logFile = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    delete[] name;
}

}  // namespace

void Log(const WCHAR* format, ...)
{
    if (!openTried) OpenLog();
    static WCHAR line[MessageUnits + 32];
    SYSTEMTIME now;
    GetLocalTime(&now);
    DiagLogLinePrefix(line, 32, now);
    size_t prefix = WLen(line);
    va_list args;
    va_start(args, format);
    int n = DiagLogFormat(line + prefix, MessageUnits + 1, format, args);
    va_end(args);
    OutputDebugStringW(line + prefix);
    size_t end = prefix + static_cast<size_t>(n);
    line[end++] = TEXT('\r');
    line[end++] = TEXT('\n');
    if (logFile == INVALID_HANDLE_VALUE) return;
    BYTE bytes[(MessageUnits + 32) * 2];
    for (size_t i = 0; i < end; ++i) {
        bytes[2 * i] = static_cast<BYTE>(line[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<BYTE>((line[i] >> 8) & 0xFF);
    }
    DWORD written = 0;
    WriteFile(logFile, bytes, static_cast<DWORD>(end * 2), &written, nullptr);
}

void CloseLog()
{
    if (logFile == INVALID_HANDLE_VALUE) return;
    FlushFileBuffers(logFile);
    CloseHandle(logFile);
    logFile = INVALID_HANDLE_VALUE;
}
