#include "ShellkickLog.h"

#include <cstdarg>

#include "diaglog.h"

namespace {

HANDLE logFile = INVALID_HANDLE_VALUE;
bool openTried = false;

}  // namespace

// The service's diagnostic-log naming and line format; one thread, no lock.
void Log(const WCHAR* format, ...)
{
    if (!openTried) {
        openTried = true;
        logFile = DiagLogOpenFile();
    }
    va_list args;
    va_start(args, format);
    DiagLogWriteLine(logFile, format, args);
    va_end(args);
}

void CloseLog()
{
    if (logFile == INVALID_HANDLE_VALUE) return;
    FlushFileBuffers(logFile);
    CloseHandle(logFile);
    logFile = INVALID_HANDLE_VALUE;
}
