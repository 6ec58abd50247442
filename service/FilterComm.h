// The driver link: the service's side of the capture driver. Until the link to
// the driver is built the service runs without it (filterComm stays null), and
// the journal threads then work without journalLock.
#pragma once

#include <windows.h>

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

class FilterComm {
public:
    FilterComm();
    ~FilterComm();
    FilterComm(const FilterComm&) = delete;
    FilterComm& operator=(const FilterComm&) = delete;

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
// The walk ends early at an entry that does not lie whole inside the reply.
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
