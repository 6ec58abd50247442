// The engine's commands about volumes, journal data, filters and the backup
// set. Replies are composed into the output line and go out at the start of
// the loop's next pass, except the counted lists, which are sent at once.
#include <cstring>

#include "EngineComm.h"
#include "FilterComm.h"
#include "SyncState.h"
#include "globals.h"
#include "journal.h"

namespace {

// Columns of "index", "op", filter.*; filter.* alone starts at kHash - 2.
enum DataColumn {
    // The order must match the select lists in GetData, because cells are addressed by position: a
    // row takes 10 cells, so the path of row 2 is cell 2 * 10 + 3 = 23.
    kIndex = 0,
    kOp,
    kHash,
    kPath,
    kLastmod,
    kSize,
    kVolumeLength,
    kShareLength,
    kFlags,
    kState,
    kDataColumns
};
const size_t kFilterColumns = 8;  // hash, path, lastmod, size, volume_plength, share_plength, flags, state

// A copy of one volume's fields, so that GetVolumes can send its lines after it has released the
// journal lock.
struct VolumeLine {
    DWORD typeFlags;
    DWORD attached;
    WString deviceName;
    WString dosName;
};

bool IsNullCell(const ResultRows* rows, size_t cell)
{
    // Integer columns hold 8 bytes; NULL is the 4-byte zero.
    return CellSize(rows, cell) < 8;
}

void MarkFlushed()
{
    // Touches every filter row. BackupItemLine clears the bit again for each hash the engine
    // reports as included.
    tasksDb->Exec(TEXT("update filter set flags = flags|?"), TEXT("i"), FLAG_NEW);
}

}  // namespace

void EngineComm::GetStatus()
{
    socket.AppendKeyword(SK_STATUS).AppendChar(' ').AppendKeyword(filterComm ? SK_OK : SK_NO_DRIVER);
}

void EngineComm::GetVolumes()
{
    // Without the driver the engine still gets a count, 0, and so knows that no volume lines
    // follow.
    if (!filterComm) {
        socket.AppendKeyword(SK_VOLUMES_RECNB).AppendChar('=').AppendUnsigned(0);
        return;
    }
    std::vector<VolumeLine> lines;
    {
        // The lock covers only the driver query and the copying. The sends below can block on a
        // slow engine and must not hold up other users of the journal.
        JournalLock lock(filterComm);
        if (!filterComm->volumesListed) filterComm->ReadDriverVolumes();
        for (const auto& v : filterComm->volumes)
            lines.push_back({v.second.typeFlags, v.second.attached, v.second.deviceName, v.second.dosName});
    }
    // The count goes out first and must equal the number of lines after it. Both come from the
    // same copy, so a volume arriving meanwhile cannot make them differ.
    socket.AppendKeyword(SK_VOLUMES_RECNB).AppendChar('=').AppendUnsigned(static_cast<DWORD>(lines.size()));
    if (socket.SendLine() != 0) return;
    static const struct {
        DWORD bit;
        int keyword;
    } kTypes[] = {{VOL_READONLY, SK_READONLY}, {VOL_REMOVABLE, SK_REMOVEABLE}, {VOL_NETWORK, SK_NETWORK},
                  {VOL_FIXED, SK_FIXED}};
    for (const VolumeLine& v : lines) {
        // One volume can carry several types. With VOL_READONLY and VOL_NETWORK set it gets both
        // words in table order, each followed by a blank, and then the tab that ends the field.
        for (const auto& t : kTypes)
            if (v.typeFlags & t.bit) socket.AppendKeyword(t.keyword).AppendChar(' ');
        if (v.attached == 1) socket.AppendKeyword(SK_ATTACHED).AppendChar(' ');
        socket.AppendChar('\t').AppendText(v.deviceName.c_str()).AppendChar('\t').AppendText(v.dosName.c_str());
        if (socket.SendLine() != 0) return;
    }
}

void EngineComm::GetData()
{
    // A missing or unreadable number also reads as 0, which selects the whole queue instead of a
    // part of it.
    DWORD limit = socket.ReadUnsigned();
    ResultRows* rows;
    int count = 0;
    {
        JournalLock lock(filterComm);
        if (limit > 0)
            rows = tasksDb->QueryBound(TEXT("select \"index\", \"op\", filter.* \t\t\t\t\t\t\t\t\t  from cache left "
                                            "join filter on filter.hash=cache.hash limit ?"),
                                       &count, TEXT("l"), static_cast<LONGLONG>(limit));
        else
            rows = tasksDb->Query(TEXT("select \"index\", \"op\", filter.* \t\t\t\t\t\t\t\t\t  from cache left join "
                                       "filter on filter.hash=cache.hash"),
                                  &count);
    }
    // A failed query is reported as an empty list; the count of 0 also keeps the loop below away
    // from the null rows.
    if (!rows) count = 0;
    socket.AppendKeyword(SK_DATA_RECNB).AppendChar('=').AppendUnsigned(static_cast<DWORD>(count));
    if (socket.SendLine() != 0) {
        Database::FreeRows(rows);
        return;
    }

    // The loop may update ancestor states for many rows; one transaction spares a commit per
    // statement. The batch does the same for the sends, joining the lines into large writes.
    tasksDb->ExecRaw(TEXT("begin"));
    socket.BeginBatch();
    for (int r = 0; r < count; ++r) {
        size_t base = static_cast<size_t>(r) * kDataColumns;
        LONGLONG op = CellNumber(rows, base + kOp);
        DWORD flags = static_cast<DWORD>(CellNumber(rows, base + kFlags));
        // A cache entry whose filter row is gone has NULL in all filter columns. These read as 0
        // and as an empty path, and the line is still sent so that the announced count holds.
        CellString(rows, base + kPath, text_);

        socket.AppendInt64(CellNumber(rows, base + kIndex)).AppendChar('\t');
        socket.AppendUInt64(static_cast<ULONGLONG>(CellNumber(rows, base + kHash))).AppendChar('\t');
        socket.AppendText(OpWireName(static_cast<ULONG>(op))).AppendChar('\t');
        // Blanks go between the words only, so a row with no flag set gives an empty field between
        // its two tabs.
        bool first = true;
        for (const auto& f : {std::pair<DWORD, int>{FLAG_NEW, SK_NEW}, {FLAG_DIR, SK_DIR}, {FLAG_REFRESH, SK_REFRESH}}) {
            if (!(flags & f.first)) continue;
            if (!first) socket.AppendChar(' ');
            socket.AppendKeyword(f.second);
            first = false;
        }
        socket.AppendChar('\t').AppendUInt64(static_cast<ULONGLONG>(CellNumber(rows, base + kLastmod)));
        socket.AppendChar('\t').AppendUInt64(static_cast<ULONGLONG>(CellNumber(rows, base + kSize)));
        socket.AppendChar('\t').AppendUnsigned(static_cast<DWORD>(CellNumber(rows, base + kVolumeLength)));
        socket.AppendChar('\t').AppendUnsigned(static_cast<DWORD>(CellNumber(rows, base + kShareLength)));
        socket.AppendChar('\t').AppendText(text_.c_str(), text_.size());

        // Handing out a refresh entry also carries its state up to the folders above it: as synced
        // if the entry's own state is STATE_SYNCED, otherwise as unsynced. Rows without a filter
        // entry have flags 0 and never get here.
        if ((flags & FLAG_REFRESH) && op != FILE_OP_NONE) {
            AncestorInfo ancestors = SyncAncestors(text_.c_str());
            if (CellNumber(rows, base + kState) == STATE_SYNCED)
                MarkAncestorsSynced(text_.c_str(), ancestors, FLAG_DIR | FLAG_REFRESH, NoticeDeleteInsert, true);
            else
                MarkAncestorsUnsynced(text_.c_str(), ancestors, true);
        }
        // Leaves the loop rather than the method, because the batch must still be closed, the
        // transaction committed and the rows freed.
        if (socket.SendLine() != 0) break;
    }
    socket.EndBatch();
    tasksDb->ExecRaw(TEXT("commit"));
    Database::FreeRows(rows);
}

void EngineComm::SetFlags()
{
    // Starts with every type monitored; the line holds pairs of a type and a value, and only a
    // "false" takes a type out. "Network" false followed by "fixed" true leaves all bits but
    // VOL_NETWORK.
    DWORD mask = 0xFFFFFFFFu;
    for (;;) {
        int type = socket.ReadKeyword();
        // The end of the line and an unknown word look the same here; either ends the reading, and
        // the pairs read so far still apply.
        if (type == RK_NONE) break;
        int value = socket.ReadKeyword();
        if (value == RK_NONE) break;
        if (value != RK_FALSE) continue;
        switch (type) {
        case RK_NETWORK: mask ^= VOL_NETWORK; break;
        case RK_REMOVABLE: mask ^= VOL_REMOVABLE; break;
        case RK_READONLY: mask ^= VOL_READONLY; break;
        case RK_FIXED: mask ^= VOL_FIXED; break;
        default: break;
        }
    }
    if (filterComm) {
        JournalLock lock(filterComm);
        filterComm->SetMonitoredTypes(mask);
    }
    socket.AppendKeyword(SK_OK);
}

// Reads the announced count of a list and enters its list mode; a count of 0
// is answered with "fail".
bool EngineComm::OpenList(int mode)
{
    DWORD n = socket.ReadUnsigned();
    if (n == 0) {
        socket.AppendKeyword(SK_FAIL);
        return false;
    }
    // From the next line on, HandleLine passes each line to the item handler instead of reading a
    // command, until that handler sets the mode back to 0.
    listMode_ = mode;
    expected_ = n;
    received_ = 0;
    // Items are stored as they arrive: an announced count is no promise, and
    // room for all of it up front could exhaust memory.
    size_t room = n < 100 ? 100 : (n < 4096 ? n : 4096);
    filterItems_.clear();
    backupItems_.clear();
    // For example, 5 announced items reserve 100, 500 reserve 500 and a million reserve 4096;
    // beyond that the vector grows as items really arrive.
    if (mode == 1)
        filterItems_.reserve(room);
    else
        backupItems_.reserve(room);
    return true;
}

void EngineComm::SetFilters()
{
    if (!OpenList(1)) return;
    // Kept in a member because it is acted on only after the last item line, several calls later.
    flush_ = socket.ReadKeyword() == RK_FLUSH;
    socket.AppendKeyword(SK_OK);
}

void EngineComm::FilterItemLine()
{
    // The text is valid only until the next ReadLine, so it is copied into the item. A line
    // without a path still counts towards the announced number and is skipped when the list is
    // applied.
    LPCWSTR path = socket.ReadText();
    FilterItem item{path ? WString(path) : WString(), true};
    // Anything but "false", a missing word included, means on.
    item.on = socket.ReadKeyword() != RK_FALSE;
    filterItems_.push_back(std::move(item));
    if (++received_ < expected_) return;

    if (filterComm) {
        JournalLock lock(filterComm);
        // The flush must come before the new items, or it would clear them as well.
        if (flush_) {
            filterComm->ClearExcludedFolders();
            MarkFlushed();
        }
        for (const FilterItem& f : filterItems_)
            if (!f.path.empty()) filterComm->ExcludeFolder(f.path.c_str(), f.on);
    }
    filterItems_.clear();
    listMode_ = 0;
    socket.AppendKeyword(SK_OK);
}

void EngineComm::FlushFilters()
{
    if (!filterComm) return;
    JournalLock lock(filterComm);
    filterComm->ClearExcludedFolders();
    MarkFlushed();
}

void EngineComm::BackupSet()
{
    OpenList(2);  // no reply until the last item line
}

void EngineComm::BackupItemLine()
{
    // Returns 0 when no number can be read. Such a line, or one without "true" or "false", is not
    // counted: received_ stays as it is and the list goes on waiting for expected_ usable items.
    ULONGLONG hash = socket.ReadUInt64();
    if (hash == 0) return;
    int verdict = socket.ReadKeyword();
    if (verdict != RK_TRUE && verdict != RK_FALSE) return;
    bool refresh = false;
    for (int k = socket.ReadKeyword(); k != RK_NONE; k = socket.ReadKeyword()) {
        if (k == RK_REFRESH) {
            refresh = true;
            break;
        }
    }
    backupItems_.push_back({hash, verdict == RK_TRUE, refresh});
    if (++received_ < expected_) return;

    // Reset before the driver check, so that both ways out return to command mode.
    listMode_ = 0;
    if (!filterComm) {
        backupItems_.clear();
        return;
    }
    {
        JournalLock lock(filterComm);
        // The list changes both databases, each in one transaction instead of a commit per
        // statement; the lock keeps other threads' journal work out of them.
        tasksDb->ExecRaw(TEXT("begin"));
        commonDb->ExecRaw(TEXT("begin"));
        for (const BackupItem& item : backupItems_) {
            LONGLONG h = static_cast<LONGLONG>(item.hash);
            // An included file keeps its filter row, no longer marked new, and the continue keeps
            // its hash out of the files table. Only excluded hashes reach the insert at the end of
            // the loop.
            if (item.included) {
                tasksDb->Exec(TEXT("update filter set flags=flags&? where hash=?"), TEXT("il"),
                              static_cast<int>(~FLAG_NEW), h);
                continue;
            }
            // An excluded entry marked for refresh keeps its row and is set to state 2, with a
            // notice queued and its ancestors updated; one without the mark loses its row.
            if (item.refresh) {
                int found = 0;
                ResultRows* row = tasksDb->QueryBound(TEXT("select * from filter where hash=?"), &found, TEXT("l"), h);
                if (row && found > 0) {
                    CellString(row, 1, text_);
                    AncestorInfo ancestors = SyncAncestors(text_.c_str());
                    LONGLONG own = static_cast<LONGLONG>(ancestors.hash);
                    tasksDb->Exec(TEXT("update filter set state=2 where hash=?"), TEXT("l"), own);
                    QueueNotice(ancestors.hash, NoticeIfNone);
                    MarkAncestorsSynced(text_.c_str(), ancestors, FLAG_NEW | FLAG_DIR | FLAG_REFRESH, NoticeIfNone,
                                        true);
                }
                Database::FreeRows(row);
            } else {
                tasksDb->Exec(TEXT("delete from filter where hash=?"), TEXT("l"), h);
            }
            commonDb->Exec(TEXT("insert into files (hash) values (?)"), TEXT("l"), h);
        }
        tasksDb->ExecRaw(TEXT("commit"));
        commonDb->ExecRaw(TEXT("commit"));
    }
    backupItems_.clear();
    socket.AppendKeyword(SK_OK);
}

// Undoes what backup_set recorded: every filter row is marked new again and the table of excluded
// hashes is emptied. No reply is sent.
void EngineComm::FlushBackupSet()
{
    JournalLock lock(filterComm);
    MarkFlushed();
    commonDb->Exec(TEXT("delete from files"), TEXT(""));
}

void EngineComm::LastProcessedIndex()
{
    LONGLONG n = socket.ReadInt64();
    if (n == 0) {
        socket.AppendKeyword(SK_FAIL);
        return;
    }
    {
        JournalLock lock(filterComm);
        int count = 0;
        ResultRows* rows = tasksDb->QueryBound(TEXT("select filter.* \t\t\t\t\t\t\t\t\t  from cache left join filter "
                                                    "on filter.hash=cache.hash where op=? and \"index\"<=?"),
                                               &count, TEXT("il"), FILE_OP_DELETED, n);
        tasksDb->ExecRaw(TEXT("begin"));
        for (int r = 0; rows && r < count; ++r) {
            // This query returns filter.* alone, so a row has 8 cells: for row 1 the hash is cell
            // 8, the path cell 9 and the flags cell 14.
            size_t base = static_cast<size_t>(r) * kFilterColumns;
            if (IsNullCell(rows, base)) continue;  // no filter row any more
            LONGLONG hash = CellNumber(rows, base);
            int newer = 0;
            // Only the number of rows matters. The index is not restricted, so any queued
            // operation other than a deletion, before or after n, keeps the filter row.
            ResultRows* work = tasksDb->QueryBound(TEXT("select \"op\" from cache where hash=? and op!=?"), &newer,
                                                   TEXT("li"), hash, FILE_OP_DELETED);
            Database::FreeRows(work);
            if (newer > 0) continue;  // newer work is queued for it

            DWORD flags = static_cast<DWORD>(CellNumber(rows, base + 6));
            if (flags & FLAG_DIR) {
                CellString(rows, base + 1, text_);
                // The backslash limits the pattern to what lies inside the folder: deleting C:\a
                // must not take C:\ab along. The folder's own path has no trailing backslash, so
                // its row needs the separate delete by hash.
                WString folder = text_ + TEXT("\\");
                WString pattern = FolderLikePattern(folder.c_str(), folder.size());
                tasksDb->Exec(TEXT("delete from filter where path like ?" LIKE_ESCAPE_CLAUSE), TEXT("w"),
                              pattern.c_str());
                tasksDb->Exec(TEXT("delete from filter where hash=?"), TEXT("l"), hash);
                if (flags & FLAG_REFRESH) {
                    AncestorInfo ancestors = SyncAncestors(text_.c_str());
                    MarkAncestorsSynced(text_.c_str(), ancestors, FLAG_DIR | FLAG_REFRESH, NoticeIfNone, true);
                }
            } else {
                tasksDb->Exec(TEXT("delete from filter where hash=?"), TEXT("l"), hash);
            }
        }
        tasksDb->ExecRaw(TEXT("commit"));
        Database::FreeRows(rows);
        // The query above finds its rows through cache, so the entries go only after the filter
        // deletions are committed. This removes every operation up to n, not just deletions: with
        // n = 50, all entries with an index of 50 or less.
        tasksDb->Exec(TEXT("delete from cache where \"index\" <= ?"), TEXT("l"), n);
    }
    socket.AppendKeyword(SK_OK);
}
