// Console control events: Ctrl+C and closing the console reach the handlers
// registered with SetConsoleCtrlHandler (SIGINT, SIGTERM and SIGHUP here).
#pragma once

#include "minwinbase.h"

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD ctrlType);

// Handlers run on a thread of their own, the most recently added first; the
// first that returns TRUE ends the search. When none does, the process exits.
BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
