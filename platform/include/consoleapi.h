// The console: control events and reading typed characters.
//
// Control events come from signals (docs/sessions.md has the table):
// SIGINT is Ctrl+C, SIGQUIT Ctrl+Break, SIGHUP the console window closed,
// SIGUSR1 the user logging off, SIGTERM and SIGPWR the system shutting down.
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

typedef struct _CONSOLE_READCONSOLE_CONTROL {
    ULONG nLength;
    ULONG nInitialChars;
    ULONG dwCtrlWakeupMask;
    ULONG dwControlKeyState;
} CONSOLE_READCONSOLE_CONTROL, *PCONSOLE_READCONSOLE_CONTROL;

// Reads typed characters: the console's input is the process's standard
// input, read as UTF-8, at most nNumberOfCharsToRead UTF-16 units and never
// past what has arrived. At the end of the input it succeeds with 0 read.
BOOL WINAPI ReadConsoleW(HANDLE hConsoleInput, LPVOID lpBuffer, DWORD nNumberOfCharsToRead,
                         LPDWORD lpNumberOfCharsRead, PCONSOLE_READCONSOLE_CONTROL pInputControl);
