// The state file: the instants of the last full and incremental copy, and
// the shadow-copy service's backup document of the last completed run, in
// one XML file with the root element "ploverCopyState".
#pragma once

#include "Text.h"

class CBackupState {
public:
    bool hasFullTime = false;
    bool hasIncrementalTime = false;
    SYSTEMTIME fullTime{};
    SYSTEMTIME incrementalTime{};

    // Fills the fields from the file; raises on failure.
    void LoadState(const WString& path);
    // Writes the file from the fields and the backup document; raises on failure.
    void SaveState(const WString& path, const WString& backupDocument);
};

// A time at the state file's text positions (yyyy-MM-ddTHH:mm:ss): each
// field's leading digits, 0 when it has none or the text ends before it.
SYSTEMTIME ParseStateTime(const WString& text);
