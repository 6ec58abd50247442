// Debug output: reaches <machine>/debug.log only while the machine's
// debug-print filter is on.
#pragma once

#include "winnt.h"

void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
void WINAPI OutputDebugStringA(LPCSTR lpOutputString);
