// The engine link: the connection to the backup engine, the thread that
// serves the engine's commands against the journal, and the one pass over
// unsynchronised entries made at startup.
#pragma once

#include "CommSocket.h"  // first: it brings winsock2.h before windows.h

#include <windows.h>

#include <atomic>
#include <vector>

#include "database.h"
#include "wide.h"

const DWORD EngineFirstWaitMs = 20000;   // the engine thread's wait before its first connection
const DWORD EngineThreadStopMs = 22000;  // how long the shutdown waits for the engine thread

class EngineComm {
public:
    EngineComm();  // the product's engine endpoint and pauses
    // Tests point the link elsewhere and shorten the waits.
    EngineComm(ULONG addressNetOrder, USHORT port, DWORD connectPauseMs, DWORD firstWaitMs);
    ~EngineComm();
    EngineComm(const EngineComm&) = delete;
    EngineComm& operator=(const EngineComm&) = delete;

    // Clears the quit flag and starts the startup pass, then the engine thread.
    bool Start();
    // Sets the quit flag, ends a pending connect pause, waits for the engine
    // thread (up to 22000 ms, then cuts the connection and waits once more) and
    // for the startup pass. False when the engine thread could not be made to
    // end: the object must then stay allocated.
    bool Stop();

    // The engine thread's body.
    void Run();
    // One line read in command mode or list mode (the loop's last step).
    void HandleLine();

    CommSocket socket;
    std::atomic<BYTE> quit{0};
    HANDLE engineThread = nullptr;
    DWORD engineThreadId = 0;
    HANDLE startupThread = nullptr;
    DWORD startupThreadId = 0;

private:
    bool Identify();
    void FreeBuffers();
    // sync_state lines that arrived together share one journal transaction.
    void BeginGroup();
    void EndGroup();
    int grouped_ = 0;  // lines handled in the open group; 0 when none is open

    // Commands of the engine (EngineCommands.cpp).
    void GetVolumes();
    void GetData();
    void SetFlags();
    bool OpenList(int mode);
    void SetFilters();
    void FilterItemLine();
    void FlushFilters();
    void BackupSet();
    void BackupItemLine();
    void FlushBackupSet();
    void LastProcessedIndex();
    void GetStatus();
    // Sync states (SyncState.cpp).
    void SyncStateCommand();
    void IfolderPathCommand();

    DWORD firstWaitMs_;

    // State kept between lines.
    struct FilterItem {
        WString path;
        bool on;
    };
    struct BackupItem {
        ULONGLONG hash;
        bool included;  // "true"
        bool refresh;
    };
    int listMode_ = 0;  // 0 commands, 1 set_filters items, 2 backup_set items
    DWORD expected_ = 0;
    DWORD received_ = 0;
    bool flush_ = false;
    std::vector<FilterItem> filterItems_;
    std::vector<BackupItem> backupItems_;
    WString text_;  // scratch for cell texts
};

// The service's startup and shutdown: create the link and start its two
// threads; stop them (the startup pass included, before the databases close)
// and destroy the link.
bool StartEngineLink();
void StopEngineLink();

// The startup pass over unsynchronised entries (its own thread).
DWORD WINAPI StartupPassThread(LPVOID engineComm);

// Cells of a result by their stored size, so a NULL (4 bytes) is never read
// as a 64-bit value.
size_t CellSize(const ResultRows* rows, size_t cell);
LONGLONG CellNumber(const ResultRows* rows, size_t cell);
// Copies a text cell (NULL gives the empty text).
void CellString(const ResultRows* rows, size_t cell, WString& out);
