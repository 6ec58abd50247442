#include "EngineComm.h"

#include <cstring>

#include "FilterComm.h"
#include "globals.h"

namespace {

// The most sync_state lines one transaction takes; their replies ("ok",
// "fail") stay far below what the socket's batch sends on its own.
const int kMaxGroup = 256;

DWORD WINAPI EngineThread(LPVOID param)
{
    static_cast<EngineComm*>(param)->Run();
    return 0;
}

}  // namespace

EngineComm::EngineComm() : firstWaitMs_(EngineFirstWaitMs) {}

EngineComm::EngineComm(ULONG addressNetOrder, USHORT port, DWORD connectPauseMs, DWORD firstWaitMs)
    : socket(addressNetOrder, port, connectPauseMs), firstWaitMs_(firstWaitMs)
{
}

EngineComm::~EngineComm()
{
    if (engineThread) CloseHandle(engineThread);
    if (startupThread) CloseHandle(startupThread);
}

bool EngineComm::Start()
{
    quit = 0;
    startupThread = CreateThread(nullptr, 0, StartupPassThread, this, 0, &startupThreadId);
    engineThread = CreateThread(nullptr, 0, EngineThread, this, 0, &engineThreadId);
    return startupThread != nullptr && engineThread != nullptr;
}

bool EngineComm::Stop()
{
    // The flag goes first: a thread woken from its connect pause must find it.
    quit = 1;
    socket.Wake();
    bool ended = true;
    if (engineThread) {
        if (WaitForSingleObject(engineThread, EngineThreadStopMs) != WAIT_OBJECT_0) {
            // Stuck in a send the engine never takes: cut the connection, so the
            // thread gets out before the databases and this object go away.
            socket.Abort();
            ended = WaitForSingleObject(engineThread, EngineThreadStopMs) == WAIT_OBJECT_0;
        }
    }
    // The pass ends at its next look at StopEvent or the quit flag; it must be
    // gone before tasksDb closes.
    if (startupThread) WaitForSingleObject(startupThread, INFINITE);
    return ended;
}

void EngineComm::FreeBuffers()
{
    filterItems_.clear();
    filterItems_.shrink_to_fit();
    backupItems_.clear();
    backupItems_.shrink_to_fit();
    text_.clear();
    text_.shrink_to_fit();
}

// Connects until the engine answers the opening line with "connect ok", or
// the quit flag is set.
bool EngineComm::Identify()
{
    while (!quit) {
        if (socket.Connect() != 0) continue;
        socket.AppendKeyword(SK_ISDRIVER).AppendChar(' ').AppendKeyword(SK_VERSION).AppendChar('=').AppendText(
            TEXT("1.5"));
        if (socket.SendLine() != 0) continue;
        int r = socket.ReadLine();
        if (r == 6) {
            // Stopping while the answer is awaited: keep this connection for
            // the "quit" that follows the shutdown's flag, instead of opening
            // another one that nobody would hear it on.
            while (!quit) WaitForSingleObject(socket.WakeEvent(), 1000);
            return false;
        }
        if (r != 0) continue;
        if (socket.ReadKeyword() == RK_CONNECT && socket.ReadKeyword() == RK_OK) return true;
    }
    return false;
}

void EngineComm::Run()
{
    DWORD w = WaitForSingleObject(StopEvent, firstWaitMs_);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) return;

    for (;;) {
        if (grouped_) {
            socket.SendLine();  // the last line's reply joins the group's
            if (quit || !socket.Connected() || !socket.LineWaiting() || grouped_ >= kMaxGroup) EndGroup();
        }
        if (!socket.Connected()) Identify();
        if (quit) {
            if (!socket.OutputEmpty()) socket.AppendChar(' ');
            socket.AppendKeyword(SK_QUIT);
            socket.SendLine();
            FreeBuffers();
            return;
        }
        socket.SendLine();
        int r = socket.ReadLine();
        if (r != 0) {
            if (r == 4) {
                // A receive error that is neither a stop nor a lost peer would
                // repeat on every pass: start over with a new connection.
                socket.Drop();
            } else if (r == 6) {
                // Stopping: wait for the shutdown's quit flag rather than spin.
                while (!quit) WaitForSingleObject(socket.WakeEvent(), 1000);
            }
            continue;
        }
        if (quit) {
            socket.AppendKeyword(SK_FAIL);
            continue;
        }
        HandleLine();
    }
}

// Each sync_state commits some ten statements, one by one. When the engine
// has sent more lines than the one at hand, consecutive sync_state lines run
// in one transaction, under the journal lock so no other thread's work joins
// it; each command's statements still run in order. Their replies wait in the
// socket's batch until the commit, so nothing the engine was told is lost on
// a kill. A group ends before any other command, when no further line has
// arrived, and at kMaxGroup lines.
void EngineComm::BeginGroup()
{
    if (filterComm) EnterCriticalSection(&filterComm->journalLock);
    tasksDb->ExecRaw(TEXT("begin"));
    socket.BeginBatch();
    grouped_ = 1;
}

void EngineComm::EndGroup()
{
    tasksDb->ExecRaw(TEXT("commit"));
    if (filterComm) LeaveCriticalSection(&filterComm->journalLock);
    socket.EndBatch();
    grouped_ = 0;
}

void EngineComm::HandleLine()
{
    if (grouped_ && listMode_ != 0) EndGroup();
    if (listMode_ == 1) {
        FilterItemLine();
        return;
    }
    if (listMode_ == 2) {
        BackupItemLine();
        return;
    }
    int keyword = socket.ReadKeyword();
    if (keyword == RK_SYNC_STATE) {
        if (grouped_)
            ++grouped_;
        else if (socket.LineWaiting())
            BeginGroup();
    } else if (grouped_) {
        EndGroup();
    }
    switch (keyword) {
    case RK_GET_VOLUMES: GetVolumes(); break;
    case RK_GET_DATA: GetData(); break;
    case RK_SET_FLAGS: SetFlags(); break;
    case RK_SET_FILTERS: SetFilters(); break;
    case RK_FLUSH_FILTERS: FlushFilters(); break;
    case RK_BACKUP_SET: BackupSet(); break;
    case RK_FLUSH_BACKUP_SET: FlushBackupSet(); break;
    case RK_LAST_PROCESSED_INDEX: LastProcessedIndex(); break;
    case RK_GET_STATUS: GetStatus(); break;
    case RK_SYNC_STATE: SyncStateCommand(); break;
    case RK_IFOLDER_PATH: IfolderPathCommand(); break;
    default: break;  // unknown words and empty lines get no reply
    }
}

bool StartEngineLink()
{
    if (engineComm) return true;
    engineComm = new EngineComm();
    return engineComm->Start();
}

void StopEngineLink()
{
    if (!engineComm) return;
    if (engineComm->Stop()) delete engineComm;
    // Otherwise the thread still uses the object: leave it for the process's end.
    engineComm = nullptr;
}

size_t CellSize(const ResultRows* rows, size_t cell)
{
    const BYTE* p = static_cast<const BYTE*>(rows->cells[cell]);
    const BYTE* end =
        cell + 1 < rows->cellCount ? static_cast<const BYTE*>(rows->cells[cell + 1]) : rows->values + rows->valueUsed;
    return static_cast<size_t>(end - p);
}

LONGLONG CellNumber(const ResultRows* rows, size_t cell)
{
    size_t size = CellSize(rows, cell);
    if (size >= 8) return CellInt64(rows, cell);
    if (size >= 4) return CellInt32(rows, cell);
    return 0;
}

void CellString(const ResultRows* rows, size_t cell, WString& out)
{
    size_t units = CellSize(rows, cell) / sizeof(WCHAR);
    out.resize(units);
    if (units) std::memcpy(out.data(), rows->cells[cell], units * sizeof(WCHAR));
    size_t n = 0;
    while (n < units && out[n]) ++n;
    out.resize(n);
}
