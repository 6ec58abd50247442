// The process's standard handles.
#pragma once

#include "wintypes.h"

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

// A handle to the process's standard input, output or error, made once and
// then the same for every call (INVALID_HANDLE_VALUE when that stream is closed).
HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
