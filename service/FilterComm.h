// The driver link: the service's side of the capture driver. It loads the
// driver, connects to its port, keeps the volume table and the excluded
// folders, and runs the fetch thread (driver queue -> buffers) and the ingest
// thread (buffers -> journal). When it cannot start the service runs without
// it (filterComm stays null), and the journal threads then work without
// journalLock.
#pragma once

#include <windows.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tallywire.h"

// One volume the service has seen.
struct DIZodUzar {
    DWORD typeFlags = 0;     // VOL_FIXED, VOL_NETWORK, VOL_READONLY, VOL_REMOVABLE
    DWORD volumeFlags = 0;   // last non-zero VolumeFlags the driver reported
    DWORD attached = 0;      // 0 or 1
    std::basic_string<WCHAR> deviceName;  // lowercase, such as \device\harddiskvolume2
    std::basic_string<WCHAR> dosName;     // such as C:, empty when it has none
};

// One buffer of records as CMD_GET_RECORDS returns them, back to back.
struct RecordBuffer {
    static constexpr DWORD Size = 16384;
    // The fetch thread hands a buffer on once it holds this much: the rest
    // (1224 bytes) is more than the largest record, so a pass never stops
    // for want of room before this.
    static constexpr DWORD FillThreshold = 15160;

    RecordBuffer* next = nullptr;
    DWORD used = 0;
    alignas(8) BYTE data[Size];  // the driver wants an 8-aligned reply area
};

// A singly linked list of buffers with head and tail.
struct RecordBufferList {
    RecordBuffer* head = nullptr;
    RecordBuffer* tail = nullptr;

    RecordBuffer* TakeHead();
    void Append(RecordBuffer* buffer);
    void FreeAll();
};

class FilterComm {
public:
    FilterComm();
    // Frees the table, the buffers and the locks. Stop must have run (or
    // Start never succeeded): the threads are gone by then.
    ~FilterComm();
    FilterComm(const FilterComm&) = delete;
    FilterComm& operator=(const FilterComm&) = delete;

    // Loads the driver, connects to its port, reads the volumes and starts the
    // ingest and fetch threads: 0, or 1 when the driver cannot be loaded or
    // its port cannot be reached.
    int Start();
    // Ends both threads, closes the port, and detaches and unloads the driver
    // (given at most UnloadWaitMs). Nothing happens unless Start succeeded.
    void Stop();
    static constexpr DWORD UnloadWaitMs = 20000;

    // The operations below are called with journalLock held (or before any
    // other thread of the link runs).

    // Reads the driver's volume list into `volumes`; volumesListed becomes
    // true only when the whole list was read.
    void ReadDriverVolumes();
    // Applies the engine's choice of volume types to monitor (bits of `mask`):
    // tells the driver, then attaches or detaches every volume in the table.
    void SetMonitoredTypes(DWORD mask);
    // The volume of a device name, in any letter case; null when unknown.
    DIZodUzar* FindVolume(LPCWSTR deviceName);
    // Enters a volume (its DOS name asked of the filter manager) and gives it;
    // a volume already in the table is given as it is.
    DIZodUzar* AddVolume(LPCWSTR deviceName, DWORD typeFlags, DWORD attached);
    // Excludes a folder's contents from the journal (`on`) or takes the
    // exclusion back; a null path changes nothing.
    void ExcludeFolder(LPCWSTR path, bool on);
    void ClearExcludedFolders();

    HANDLE port = nullptr;
    // Only membership counts, so a folder excluded twice is held once and one
    // "off" takes it back whole.
    std::set<ULONGLONG> excludedFolders;
    std::map<std::basic_string<WCHAR>, DIZodUzar> volumes;  // key: lowercase device name
    DWORD excludedTypes = 0xFFFFFFF0u;
    bool volumesListed = false;

    CRITICAL_SECTION journalLock;  // serialises journal work across the service's threads
    CRITICAL_SECTION queueLock;    // guards the buffer lists; may be taken under journalLock, never the reverse

    RecordBufferList freeList;    // waiting to be filled by the fetch thread
    RecordBufferList filledList;  // waiting for the ingest thread
    volatile LONG stopIngest = 0;
    volatile LONG stopFetch = 0;  // also set by the fetch thread when the port is gone
    bool running = false;
    // Set when a buffer is filled, so the ingest thread need not wait out its
    // idle second.
    HANDLE bufferFilled = nullptr;

    // What the ingest thread has walked: every record, and those the driver
    // had to send in its static record because its pool was spent (each one
    // stands for changes it lost).
    std::atomic<ULONGLONG> recordsWalked{0};
    std::atomic<ULONGLONG> staticRecords{0};

    // The fetch thread's loop and the ingest thread's loop (run on their own
    // threads by Start; tests may drive them directly).
    void FetchLoop();
    void IngestLoop();

private:
    void EnumerateVolumes();

    HANDLE ingestThread_ = nullptr;
    HANDLE fetchThread_ = nullptr;
};

// The CMD_SET_OPTIONS message for a mask of volume types to monitor.
SET_OPTIONS_COMMAND BuildSetOptions(DWORD mask);

// Takes one VOLUME_ENTRY of the driver's list into a volume: its type from
// the device type and characteristics, its attachment, and its volume flags
// when the driver reported any.
void ApplyVolumeEntry(DIZodUzar& volume, const VOLUME_ENTRY& entry);

// One entry of a CMD_GET_VOLUMES reply with its device name as sent.
struct VolumeListItem {
    VOLUME_ENTRY entry;
    std::basic_string<WCHAR> deviceName;
};

// The entries of a CMD_GET_VOLUMES reply of `bytes` bytes (header included).
// The walk (VolumeEntryWalk) ends early at an entry that does not lie whole
// inside the reply or whose length no driver sends.
std::vector<VolumeListItem> ParseVolumeList(const void* reply, DWORD bytes);

// Holds journalLock for a scope when the driver link exists; without a driver
// link there is no lock to take.
class JournalLock {
public:
    explicit JournalLock(FilterComm* link) : link_(link)
    {
        if (link_) EnterCriticalSection(&link_->journalLock);
    }
    ~JournalLock()
    {
        if (link_) LeaveCriticalSection(&link_->journalLock);
    }
    JournalLock(const JournalLock&) = delete;
    JournalLock& operator=(const JournalLock&) = delete;

private:
    FilterComm* link_;
};
