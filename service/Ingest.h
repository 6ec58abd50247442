// Record ingestion: the driver's change records, as the fetch thread drained
// them into buffers, become journal rows in filter and cache.
#pragma once

#include <windows.h>

#include "FilterComm.h"
#include "wide.h"

class RecordIngest {
public:
    explicit RecordIngest(FilterComm& link);

    // Journals the records of one filled buffer in one transaction of
    // tasksDb. Called with journalLock held. The walk stops at the first
    // record that is too short or would end beyond `used`: what follows it
    // in the buffer is dropped.
    void Buffer(const BYTE* data, DWORD used);

    // Change records that reached the journal's statements since the object
    // was made (skipped ones not counted).
    ULONGLONG journaled = 0;

private:
    void Record(const LOG_RECORD& record, const WCHAR* name, size_t units);
    void AnnounceVolume(const LOG_RECORD& record, const WCHAR* name, size_t units);

    FilterComm& link_;
    WString name_;    // the record's name as the driver sent it
    WString path_;    // the DOS path of the record being handled
    WString folded_;  // its folded copy
};
