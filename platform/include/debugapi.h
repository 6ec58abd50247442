// Breaking into the debugger.
#pragma once

#include "wintypes.h"

// Raises a breakpoint: a debugger attached to the process stops here; without
// one the process ends as on an unhandled breakpoint exception.
void WINAPI DebugBreak();
BOOL WINAPI IsDebuggerPresent();
