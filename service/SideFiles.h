// Side files the service shares with the engine, and the sync folder.
#pragma once

#include <windows.h>

// settingsFolder + "\drives.properties": the roots of the fixed drives, one per
// line ("c:\" CR LF), in letter order. Rewritten at every start.
void WriteDrivesFile();

// settingsFolder + "\file_descriptions.txt": ".ext" TAB description CR LF for
// every extension of the classes root with a readable description (UTF-16LE,
// no byte-order mark).
void WriteFileDescriptions();

// Takes the first line of settingsFolder + "\ifolder.db" (left by the engine)
// into the "ifolder_path" setting of tasksDb.
void ImportSyncFolder();

// Loads the "ifolder_path" setting into syncFolderPath, syncFolderLength and
// syncFolderHash; without a setting they stay null, 0 and 0.
void LoadSyncFolder();

// Replaces syncFolderPath (with a copy of path[0..length)), syncFolderLength
// and syncFolderHash. The old path is freed. Callers hold journalLock when
// worker threads run.
void SetSyncFolder(LPCWSTR path, size_t length);

// Stores `path` as the "ifolder_path" setting of tasksDb: updates the row, or
// inserts it when the database is not open or no row was changed.
void StoreSyncFolderSetting(LPCWSTR path);

// The first line of an 8-bit text file as the service reads the files others
// leave for it: CR LF read as LF, at most 4095 characters, each byte widened to
// one UTF-16 unit, the line end dropped. Null when the file cannot be opened.
// The caller frees the result with delete[].
LPWSTR ReadFirstLine(LPCWSTR path);
