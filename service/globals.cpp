/*
 * Defines the process-wide handles, folder paths, databases and sync folder values that the
 * service's code shares, each null or 0 until set.
 */
#include "globals.h"

HANDLE StopEvent = nullptr;

LPWSTR installFolder = nullptr;
LPWSTR settingsFolder = nullptr;
LPWSTR databaseFolder = nullptr;
LPWSTR engineCommand = nullptr;

Database* commonDb = nullptr;
Database* tasksDb = nullptr;

LPWSTR syncFolderPath = nullptr;
ULONGLONG syncFolderLength = 0;
ULONGLONG syncFolderHash = 0;

DWORD enginePid = 0;
DWORD servicePid = 0;

FilterComm* filterComm = nullptr;
EngineComm* engineComm = nullptr;
