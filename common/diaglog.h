// The diagnostic log: only the diagnostic build of the service writes one
// (TW_DIAGNOSTIC_BUILD defined for the code that logs); in the service build
// every call below compiles to nothing.
//
// Formats are those of WFormat (wide.h): %s is WCHAR text, as on Windows. A
// message is at most 2000 characters.
#pragma once

#include <windows.h>

#include <cstdarg>

// The implementation, always present in the library; call through the
// wrappers below so the service build drops the calls.
void DiagLogSwitchOnImpl();
bool DiagLogIsOnImpl();
void DiagLogWriteV(const WCHAR* format, va_list args);
void DiagLogCloseImpl();
// The pieces of one log, for tests: a message formatted as DiagLog does (cut
// to capacity - 1 units; returns the length), the log's file name for an
// executable path and an opening time, and a line's time prefix.
int DiagLogFormat(WCHAR* buffer, size_t capacity, const WCHAR* format, va_list args);
LPWSTR DiagLogFileName(LPCWSTR exePath, const SYSTEMTIME& opened);  // new WCHAR[]; the folder ends in "\logs\"
void DiagLogLinePrefix(WCHAR* buffer, size_t capacity, const SYSTEMTIME& now);
// A log of this kind for another program (shellkick keeps one too): the file
// named from the executable and the opening time, its folder made when
// missing (INVALID_HANDLE_VALUE when it cannot be created), and one formatted
// line written to it and to the debugger output. The caller serialises.
HANDLE DiagLogOpenFile();
void DiagLogWriteLine(HANDLE file, const WCHAR* format, va_list args);

#ifdef TW_DIAGNOSTIC_BUILD
// Turns the log on for the rest of the process.
inline void DiagLogSwitchOn() { DiagLogSwitchOnImpl(); }
inline bool DiagLogIsOn() { return DiagLogIsOnImpl(); }
// One line "H:M:S  message\r\n" in <exe folder>\logs\<base>-<month>.<day>-<h>.<m>.<s>.log,
// opened at the first message; the text also goes to the debugger output.
inline void DiagLog(const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    DiagLogWriteV(format, args);
    va_end(args);
}
// Flushes and closes the log at the end of the run; later messages are dropped.
inline void DiagLogClose() { DiagLogCloseImpl(); }
#else
inline void DiagLogSwitchOn() {}
inline bool DiagLogIsOn() { return false; }
inline void DiagLog(const WCHAR*, ...) {}
inline void DiagLogClose() {}
#endif
