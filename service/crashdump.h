// The service's crash filter: a compressed full-memory dump in the Dumps
// folder beside the executable when an exception is not handled.
#pragma once

#include <windows.h>

// The unhandled-exception filter installed at process entry. Writes the dump
// and returns EXCEPTION_EXECUTE_HANDLER, so the process ends after it.
LONG WINAPI CrashFilter(EXCEPTION_POINTERS* exceptionPointers);

// <exe folder>\Dumps\<exe name>.YYYYMMDD-hhmmss.dmp, then gzip-compressed to
// the same name + ".gz" (the uncompressed dump is deleted) when "zlibwapi.dll"
// is available. A second crashing thread waits for the first.
void WriteCrashDump(EXCEPTION_POINTERS* exceptionPointers);
