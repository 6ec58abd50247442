#include "Ingest.h"

#include <fltuser.h>


#include "SyncState.h"
#include "globals.h"
#include "journal.h"
#include "pathhash.h"

namespace {

const WCHAR kFilterName[] = TEXT("tallyflt");

// The walk needs a whole fixed part and at least one unit of name. It stops
// at a record that is shorter, runs past the buffer, or leaves the 8-byte grid
// every record of the driver keeps (a stream off that grid is broken). A
// record may be as long as a buffer.
const DWORD kFixedPart = LOG_RECORD_NAME_OFFSET;
const ULONG kShortestRecord = LOG_RECORD_NAME_OFFSET + 2;
using IngestWalk = WireWalk<LOG_RECORD, &LOG_RECORD::Length, kShortestRecord, RecordBuffer::Size, LOG_RECORD_NAME_OFFSET>;

// A path shorter than this cannot hold a device name.
const size_t kShortestVolumeName = 4;

// Folders whose operation is at most this only came into being (created,
// overwritten, superseded): nothing about them waits for a backup.
const ULONG kFolderSettledOp = FILE_OP_SUPERSEDED;

const ULONG kIdleWaitMs = 1000;

}  // namespace

RecordIngest::RecordIngest(FilterComm& link) : link_(link)
{
    name_.reserve(2048);
    path_.reserve(2048);
    folded_.reserve(2048);
}

void RecordIngest::Buffer(const BYTE* data, DWORD used)
{
    if (used < kFixedPart) return;
    if (tasksDb) tasksDb->ExecRaw(TEXT("begin"));
    IngestWalk walk(data, used);
    IngestWalk::Item item;
    while (walk.Next(&item)) {
        link_.recordsWalked.fetch_add(1, std::memory_order_relaxed);
        if (item.fixed.RecordType & RECORD_FLAG_STATIC) link_.staticRecords.fetch_add(1, std::memory_order_relaxed);
        name_.clear();
        for (ULONG b = 0; b < item.textBytes; b += 2)
            name_.push_back(static_cast<WCHAR>(item.text[b] | (item.text[b + 1] << 8)));
        if (item.fixed.VolumeDeviceType != 0)
            AnnounceVolume(item.fixed, name_.data(), name_.size());
        else
            Record(item.fixed, name_.data(), name_.size());
    }
    if (tasksDb) tasksDb->ExecRaw(TEXT("commit"));
}

void RecordIngest::AnnounceVolume(const LOG_RECORD& record, const WCHAR* name, size_t units)
{
    WString device(name, units);
    FoldPathN(device.data(), device.size());
    if (device.empty()) return;
    DIZodUzar* volume = link_.FindVolume(device.c_str());
    if (!volume) volume = link_.AddVolume(device.c_str(), 0, 0);
    VOLUME_ENTRY entry = {0, record.VolumeDeviceType, record.VolumeCharacteristics, record.VolumeFlags,
                          record.VolumeAttached, 0};
    ApplyVolumeEntry(*volume, entry);
}

void RecordIngest::Record(const LOG_RECORD& record, const WCHAR* name, size_t units)
{
    // 1. The engine's and the service's own changes.
    if (record.ProcessId == static_cast<ULONGLONG>(enginePid) || record.ProcessId == static_cast<ULONGLONG>(servicePid))
        return;

    // 2. The volume part of the name; a record that names only the volume, or
    // that the driver could not split, says nothing about a file.
    size_t v = record.VolumeNameLength / sizeof(WCHAR);
    size_t n = record.NameLength / sizeof(WCHAR);
    if (v == n || v < kShortestVolumeName || v > units) return;

    // 3. The volume, entered when first seen.
    WString device(name, v);
    FoldPathN(device.data(), device.size());
    DIZodUzar* volume = link_.FindVolume(device.c_str());
    bool addedWithoutDosName = false;
    if (!volume) {
        volume = link_.AddVolume(device.c_str(), VOL_FIXED, 1);
        addedWithoutDosName = volume->dosName.empty();
        if (volume->typeFlags & link_.excludedTypes) {
            FilterDetach(kFilterName, volume->deviceName.c_str(), nullptr);
            volume->attached = 0;
        }
    }
    // 4. Kinds of volume the engine does not want.
    if (volume->typeFlags & link_.excludedTypes) return;

    // 5. The DOS path, in the record's letter case. A local volume without a
    // DOS name keeps its device name in front, for every record alike, so
    // that one file never shows under two paths; only a network volume's
    // paths start below its root (\server\share\...).
    ULONG volumeLength;
    if (addedWithoutDosName || (volume->dosName.empty() && !(volume->typeFlags & VOL_NETWORK))) {
        path_.assign(device);
        volumeLength = static_cast<ULONG>(v);
    } else {
        path_.assign(volume->dosName);
        volumeLength = static_cast<ULONG>(volume->dosName.size());
    }
    path_.append(name + v, units - v);

    // 6. The path's hash, with the folders above it tested from the drive down.
    folded_.assign(path_);
    FoldPathN(folded_.data(), folded_.size());
    bool insideSync = false;
    ULONGLONG h = 0;
    for (WCHAR c : folded_) {
        if (c == TEXT('\\')) {
            if (link_.excludedFolders.count(h)) return;
            // Without a sync folder the hash 0 (of an empty text) is no folder.
            if (syncFolderLength > 0 && h == syncFolderHash) insideSync = true;
        }
        h = h * PathHashMultiplier + static_cast<ULONGLONG>(c);
    }

    // 7. Files the engine declared outside the backup.
    if (commonDb) {
        int rows = 0;
        ResultRows* found = commonDb->QueryBound(TEXT("select * from files where hash=?"), &rows, TEXT("l"), h);
        Database::FreeRows(found);
        if (rows > 0) return;
    }
    if (!tasksDb) return;
    ++journaled;

    // 8. The first sync state.
    int state = STATE_NONE;
    if (insideSync) state = record.FileOp == FILE_OP_DELETED ? STATE_SYNCED : STATE_UNSYNCED;

    // 9. The entry's row: updated when it exists, made when it does not.
    int rows = 0;
    ResultRows* flags = tasksDb->QueryBound(TEXT("select \"flags\" from filter where hash=?"), &rows, TEXT("l"), h);
    bool folder;
    if (rows > 0) {
        folder = (CellInt32(flags, 0) & FLAG_DIR) != 0;
        Database::FreeRows(flags);
        if (folder && record.FileOp <= kFolderSettledOp && state != STATE_NONE) state = STATE_SYNCED;
        tasksDb->Exec(TEXT("update filter set lastmod=?,state=? where hash=?"), TEXT("lil"), record.ChangeTime, state,
                      h);
    } else {
        Database::FreeRows(flags);
        DWORD attributes = GetFileAttributesW(path_.c_str());
        folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        if (folder && record.FileOp <= kFolderSettledOp && state != STATE_NONE) state = STATE_SYNCED;
        int rowFlags = FLAG_NEW | static_cast<int>(volume->typeFlags & VOL_COPIED_TO_FLAGS);
        if (state != STATE_NONE) rowFlags |= FLAG_REFRESH;
        if (folder) rowFlags |= FLAG_DIR;
        tasksDb->Exec(TEXT("insert into filter (hash,path,lastmod,size,flags,volume_plength,share_plength,state) "
                           "values (?,?,?,?,?,?,?,?)"),
                      TEXT("lwlliiii"), h, path_.c_str(), record.ChangeTime, record.FileSize, rowFlags,
                      static_cast<int>(volumeLength), static_cast<int>(record.ShareNameLength), state);
    }

    // 10. Queued operations this one outweighs.
    tasksDb->Exec(TEXT("delete from cache where hash=? and op<=?"), TEXT("li"), h, static_cast<int>(record.FileOp));

    // 11. A deleted folder takes everything below it along. The buffer's
    // transaction already spans these statements.
    if (folder && record.FileOp == FILE_OP_DELETED) {
        folded_.push_back(TEXT('\\'));
        WString pattern = FolderLikePattern(folded_.data(), folded_.size());
        int below = 0;
        ResultRows* hashes = tasksDb->QueryBound(TEXT("select \"hash\" from filter where path like ?" LIKE_ESCAPE_CLAUSE),
                                                 &below, TEXT("w"), pattern.c_str());
        for (int r = 0; r < below; ++r) {
            LONGLONG child = CellInt64(hashes, r);
            tasksDb->Exec(TEXT("delete from filter where hash=?"), TEXT("l"), child);
            tasksDb->Exec(TEXT("delete from cache where hash=?"), TEXT("l"), child);
        }
        Database::FreeRows(hashes);
    }

    // 12. The operation joins the queue.
    tasksDb->Exec(TEXT("insert into cache (op,hash) values (?,?)"), TEXT("il"), static_cast<int>(record.FileOp), h);
}

void FilterComm::IngestLoop()
{
    RecordIngest ingest(*this);
    EnterCriticalSection(&journalLock);
    while (!stopIngest) {
        EnterCriticalSection(&queueLock);
        RecordBuffer* buffer = filledList.TakeHead();
        LeaveCriticalSection(&queueLock);
        if (!buffer) {
            // Only between bursts do the other threads get at the journal.
            LeaveCriticalSection(&journalLock);
            HANDLE wake[2] = {bufferFilled, StopEvent};
            WaitForMultipleObjects(StopEvent ? 2 : 1, wake, FALSE, kIdleWaitMs);
            EnterCriticalSection(&journalLock);
            continue;
        }
        ingest.Buffer(buffer->data, buffer->used);
        EnterCriticalSection(&queueLock);
        freeList.Append(buffer);
        LeaveCriticalSection(&queueLock);
    }
    LeaveCriticalSection(&journalLock);
}
