// Process-wide state of keelhost. Everything here lives for the life of the
// process; ServiceShutdown releases what the startup created.
#pragma once

#include <windows.h>

#include "database.h"

class FilterComm;
class EngineComm;

// The one stop signal: manual reset, never reset once set.
extern HANDLE StopEvent;

// Every heap-owned string here is allocated with new WCHAR[] and released with
// delete[] (at shutdown, or by whoever replaces it).

// Configuration and the folders derived from it (heap-owned, released at shutdown).
extern LPWSTR installFolder;
extern LPWSTR settingsFolder;
extern LPWSTR databaseFolder;
extern LPWSTR engineCommand;

extern Database* commonDb;  // "common.sqlite"
extern Database* tasksDb;   // "tasks.sqlite"

// The sync folder, as loaded at startup and moved by the engine.
extern LPWSTR syncFolderPath;
extern ULONGLONG syncFolderLength;
extern ULONGLONG syncFolderHash;

extern DWORD enginePid;   // 0: no engine
extern DWORD servicePid;

extern FilterComm* filterComm;  // the driver link; null when the driver could not start
extern EngineComm* engineComm;  // the engine link
