// The diagnostic log: only the diagnostic build of the service writes one
// (TW_DIAGNOSTIC_BUILD defined for the code that logs); in the service build
// every call below compiles to nothing.
//
// Format: a printf-like subset for UTF-16 formats: %s (WCHAR text), %S (8-bit
// text), %c, %d, %u, %x, %X, %p, the sizes l, ll, I64, z, and flags/width such
// as %08x; %% is a percent sign. One line is at most 2000 characters.
#pragma once

#include <windows.h>

#include <cstdarg>

// The implementation, always present in the library; call through the
// wrappers below so the service build drops the calls.
void DiagLogSwitchOnImpl();
bool DiagLogIsOnImpl();
void DiagLogWriteV(const WCHAR* format, va_list args);
void DiagLogCloseImpl();
// Formats one message as DiagLog does (no time, no line end); for tests.
int DiagLogFormat(WCHAR* buffer, size_t capacity, const WCHAR* format, va_list args);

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
// Flushes and closes the log at the end of the run.
inline void DiagLogClose() { DiagLogCloseImpl(); }
#else
inline void DiagLogSwitchOn() {}
inline bool DiagLogIsOn() { return false; }
inline void DiagLog(const WCHAR*, ...) {}
inline void DiagLogClose() {}
#endif
