// Debug output and breaking into the debugger. Debug output reaches
// <machine>/debug.log only while the machine's debug-print filter is on.
#pragma once

#include "winnt.h"

void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
void WINAPI OutputDebugStringA(LPCSTR lpOutputString);

// Raises a breakpoint: a debugger attached to the process stops here; without
// one the process ends as on an unhandled breakpoint exception.
void WINAPI DebugBreak();
