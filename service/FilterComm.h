// The driver link: the service's side of the capture driver. Until the link to
// the driver is built the service runs without it (filterComm stays null), and
// the journal threads then work without journalLock.
#pragma once

#include <windows.h>

#include <map>
#include <set>
#include <string>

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

    HANDLE port = nullptr;
    std::set<ULONGLONG> excludedFolders;
    std::map<std::basic_string<WCHAR>, DIZodUzar> volumes;  // key: lowercase device name
    DWORD excludedTypes = 0xFFFFFFF0u;
    bool volumesListed = false;

    CRITICAL_SECTION journalLock;  // serialises journal work across the service's threads
    CRITICAL_SECTION queueLock;    // guards the buffer lists; may be taken under journalLock, never the reverse
};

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
