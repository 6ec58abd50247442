// shellkick's log: "logs\<base>-<month>.<day>-<h>.<m>.<s>.log" beside the
// executable, UTF-16 little-endian lines "H:M:S  message\r\n"; each message
// also goes to the debugger output. Always on; lines are dropped when the
// file cannot be created.
#pragma once

#include <windows.h>

void Log(const WCHAR* format, ...);
// Flushes and closes the file at the end of the run.
void CloseLog();
