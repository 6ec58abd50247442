// The performance counter.
#pragma once

#include "winnt.h"

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
// Counts per second: divide a counter difference by it for seconds.
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
