// The mover's entry points, exported by the program and by its library.
#pragma once

#include <windows.h>

#ifdef _WIN32
#define SNAPFERRY_API extern "C" __declspec(dllexport)
#else
#define SNAPFERRY_API extern "C" __attribute__((visibility("default")))
#endif

// The program's main: snapferry <source> <filespec> <destination>, a full
// copy. The exit code is 0 whatever the run gave.
SNAPFERRY_API int DoCopy(int argc, WCHAR** argv);
// The same run from a program; returns the run's result code.
SNAPFERRY_API LONG CopySrcToDest(const WCHAR* source, const WCHAR* filespec, const WCHAR* destination);

// Parses vector[1..4] and runs: 0 done (also after /simulate), 1 failed,
// 2 bad options, 3 the user declined to clear the destination.
int RunCopy(int count, const WCHAR* const* vector);
