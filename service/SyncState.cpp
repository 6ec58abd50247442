/*
 * Keeps the states in the filter table in step with commands read from a socket, with a moved sync
 * folder, and with entries whose files are gone at startup. A change is carried upward:
 * AncestorList yields the parent folders with their hashes, MarkAncestorsUnsynced changes them up
 * to the top, and MarkAncestorsSynced stops at the first folder with unsynced rows below. Rows are
 * keyed by path hash, so a move of the sync folder rewrites paths and hashes together, in filter
 * and in cache. The roll-ups run under JournalLock.
 */
#include "EngineComm.h"  // first: winsock2.h before windows.h
#include "SyncState.h"

#include "FilterComm.h"
#include "Launcher.h"
#include "SideFiles.h"
#include "globals.h"
#include "journal.h"

namespace {

// Must be the same character as in LIKE_ESCAPE_CLAUSE, or the patterns stop matching names that
// hold a wildcard.
const WCHAR kLikeEscape = '|';

// The stored state of an entry, or `missing` when it has no row.
LONG StoredState(ULONGLONG hash, LONG missing, bool* exists)
{
    int count = 0;
    ResultRows* rows = tasksDb->QueryBound(TEXT("select \"state\" from filter where hash=?"), &count, TEXT("l"),
                                           static_cast<LONGLONG>(hash));
    // The caller picks the default so that a missing row takes the branch it wants; exists tells a
    // stored state from that default.
    LONG state = missing;
    *exists = rows && count > 0;
    if (*exists) state = static_cast<LONG>(CellNumber(rows, 0));
    Database::FreeRows(rows);
    return state;
}

// Any state other than STATE_SYNCED is written as 1. The letters in the second argument give the
// types of the bound values in order, here a 64-bit hash, a text and an int.
void InsertFolderRow(ULONGLONG hash, const WString& path, int state, DWORD flags)
{
    LPCWSTR sql = state == STATE_SYNCED ? TEXT("insert into filter (hash,path,state,flags) values (?,?,2,?)")
                                        : TEXT("insert into filter (hash,path,state,flags) values (?,?,1,?)");
    tasksDb->Exec(sql, TEXT("lwi"), static_cast<LONGLONG>(hash), path.c_str(), static_cast<int>(flags));
}

bool PathExists(LPCWSTR path)
{
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

// Either mode leaves a notice queued for the hash. Only FILE_OP_NONE entries are looked at or
// deleted, so other operations queued for the same hash stay.
void QueueNotice(ULONGLONG hash, NoticeMode mode)
{
    LONGLONG h = static_cast<LONGLONG>(hash);
    if (mode == NoticeDeleteInsert) {
        tasksDb->Exec(TEXT("delete from cache where hash=? and op=?"), TEXT("li"), h, FILE_OP_NONE);
    } else {
        int count = 0;
        ResultRows* rows = tasksDb->QueryBound(TEXT("select \"op\" from cache where hash=? and op=?"), &count,
                                               TEXT("li"), h, FILE_OP_NONE);
        Database::FreeRows(rows);
        if (count > 0) return;
    }
    tasksDb->Exec(TEXT("insert into cache (op, hash) values (?,?)"), TEXT("il"), FILE_OP_NONE, h);
}

AncestorInfo SyncAncestors(LPCWSTR path)
{
    return AncestorList(path, static_cast<size_t>(syncFolderLength), syncFolderHash);
}

WString FolderLikePattern(const WCHAR* path, size_t length)
{
    WString pattern;
    pattern.reserve(length + 8);
    for (size_t i = 0; i < length; ++i) {
        WCHAR c = path[i];
        // The folder "C:\a_b\" becomes "C:\a|_b\%"; unescaped, the underscore would match
        // "C:\axb\" as well.
        if (c == '%' || c == '_' || c == kLikeEscape) pattern.push_back(kLikeEscape);
        pattern.push_back(c);
    }
    pattern.push_back('%');
    return pattern;
}

void MarkAncestorsSynced(LPCWSTR path, const AncestorInfo& ancestors, DWORD insertFlags, NoticeMode mode,
                         bool insertMissing)
{
    // Deepest first, so that a parent's query already sees its subfolder's row at state 2. The
    // other way round, the subfolder's old state would stop the parent.
    for (size_t k = ancestors.entries.size(); k-- > 0;) {
        const AncestorEntry& a = ancestors.entries[k];
        // The position is that of the backslash after the folder's name. For "C:\s\d\f.txt" and
        // the folder "C:\s\d" it is 6: the pattern takes 7 characters, so "C:\s\d2" does not
        // match, and neither does the folder's own row.
        WString pattern = FolderLikePattern(path, a.position + 1);
        int below = 0;
        ResultRows* rows = tasksDb->QueryBound(
            TEXT("select hash from filter where state!=2 and path like ?" LIKE_ESCAPE_CLAUSE), &below, TEXT("w"),
            pattern.c_str());
        Database::FreeRows(rows);
        // Whatever is unsynced here also lies below every folder further up, so their queries
        // would find it too.
        if (below > 0) return;  // this folder and those above keep their states

        bool exists = false;
        // A missing row reads as unsynced here, so it is not passed over. A folder already synced
        // is skipped without ending the walk, as one above it may still need the change.
        if (StoredState(a.hash, STATE_UNSYNCED, &exists) == STATE_SYNCED) continue;
        if (exists)
            tasksDb->Exec(TEXT("update filter set state=2 where hash=?"), TEXT("l"), static_cast<LONGLONG>(a.hash));
        else if (insertMissing)
            InsertFolderRow(a.hash, WString(path, a.position), STATE_SYNCED, insertFlags);
        QueueNotice(a.hash, mode);
    }
}

// Needs no query for other rows: one unsynced entry is enough to make every folder above it
// unsynced. Missing rows read as synced, the opposite of MarkAncestorsSynced, so that they too
// reach the insert and the notice.
void MarkAncestorsUnsynced(LPCWSTR path, const AncestorInfo& ancestors, bool insertMissing)
{
    for (size_t k = ancestors.entries.size(); k-- > 0;) {
        const AncestorEntry& a = ancestors.entries[k];
        bool exists = false;
        if (StoredState(a.hash, STATE_SYNCED, &exists) == STATE_UNSYNCED) continue;
        if (exists)
            tasksDb->Exec(TEXT("update filter set state=1 where hash=?"), TEXT("l"), static_cast<LONGLONG>(a.hash));
        else if (insertMissing)
            InsertFolderRow(a.hash, WString(path, a.position), STATE_UNSYNCED, FLAG_DIR | FLAG_REFRESH);
        QueueNotice(a.hash, NoticeDeleteInsert);
    }
}

void EngineComm::SyncStateCommand()
{
    LONG state = socket.ReadSigned();
    if (state == 0) {
        socket.AppendKeyword(SK_FAIL);
        return;
    }
    LPCWSTR text = socket.ReadText();
    if (!text) {
        socket.AppendKeyword(SK_FAIL);
        return;
    }
    bool missing = !PathExists(text);
    WString path(text);
    AncestorInfo ancestors = SyncAncestors(path.c_str());
    LONGLONG h = static_cast<LONGLONG>(ancestors.hash);

    // Nothing is left to sync: the row goes, the reply is a failure, and the ancestors keep their
    // states.
    if (missing && state == STATE_UNSYNCED) {
        tasksDb->Exec(TEXT("delete from filter where hash=?"), TEXT("l"), h);
        socket.AppendKeyword(SK_FAIL);
        return;
    }
    {
        // Held from the read of the old state to the end of the roll-up, so the entry and its
        // folders change as one step for others who take the lock.
        JournalLock lock(filterComm);
        bool exists = false;
        // No row reads as a state that always differs from the one asked for.
        LONG stored = StoredState(ancestors.hash, static_cast<LONG>(static_cast<DWORD>(state) + 1), &exists);
        // Equality can only come from a stored row: when 2 is asked for, a missing row reads as 3.
        // Adding in DWORD makes the largest LONG wrap instead of overflowing.
        if (stored == state) {
            socket.AppendKeyword(SK_OK);
            return;
        }
        // The state asked for is not unsynced here, as that case returned above. The roll-up still
        // runs, because the deleted row may have been the last unsynced one in its folder.
        if (exists && missing) {
            tasksDb->Exec(TEXT("delete from filter where hash=?"), TEXT("l"), h);
        } else if (exists) {
            tasksDb->Exec(TEXT("update filter set state=? where hash=?"), TEXT("il"), static_cast<int>(state), h);
            QueueNotice(ancestors.hash, NoticeDeleteInsert);
        } else if (!missing) {
            // FLAG_REFRESH is what lets IfolderPathCommand find this row when the sync folder
            // moves.
            tasksDb->Exec(TEXT("insert into filter (hash,path,state,flags,volume_plength) values (?,?,?,?,2)"),
                          TEXT("lwii"), h, path.c_str(), static_cast<int>(state),
                          static_cast<int>(FLAG_NEW | FLAG_REFRESH));
            QueueNotice(ancestors.hash, NoticeDeleteInsert);
        }
        // For a missing path no folder rows are inserted, only existing ones are updated. States
        // other than synced and unsynced take the second branch too, where a row so stored stops
        // the walk at its parent.
        if (state == STATE_UNSYNCED)
            MarkAncestorsUnsynced(path.c_str(), ancestors, !missing);
        else
            MarkAncestorsSynced(path.c_str(), ancestors, FLAG_DIR | FLAG_REFRESH, NoticeDeleteInsert, !missing);
    }
    socket.AppendKeyword(SK_OK);
}

void EngineComm::IfolderPathCommand()
{
    LPCWSTR text = socket.ReadText();
    // Read before the text is tested, so the keyword is consumed even when there is no path.
    int keyword = socket.ReadKeyword();
    if (!text) {
        socket.AppendKeyword(SK_OK);
        return;
    }
    WString path(text);
    // Stored paths continue with a backslash after the sync folder's part, so a trailing one here
    // would be doubled when they are joined.
    if (!path.empty() && path.back() == '\\') path.pop_back();
    {
        JournalLock lock(filterComm);
        // Saved before SetSyncFolder overwrites them; the old length is needed to cut the old
        // folder off each stored path.
        ULONGLONG oldHash = syncFolderHash;
        size_t oldLength = static_cast<size_t>(syncFolderLength);
        SetSyncFolder(path.c_str(), path.size());
        if (syncFolderHash != oldHash) {
            // One transaction for the whole move, so that the rows do not end up split between the
            // old and the new folder.
            tasksDb->ExecRaw(TEXT("begin"));
            int count = 0;
            ResultRows* rows =
                tasksDb->QueryBound(TEXT("select * from filter where flags & ?"), &count, TEXT("i"), FLAG_REFRESH);
            for (int r = 0; rows && r < count; ++r) {
                // The result is one flat run of cells, 8 to a row: row 2 starts at cell 16, with
                // the hash first and the path next.
                size_t base = static_cast<size_t>(r) * 8;
                LONGLONG old = CellNumber(rows, base);
                CellString(rows, base + 1, text_);
                WString moved(syncFolderPath, static_cast<size_t>(syncFolderLength));
                // With the old folder "C:\s" (length 4) and the new one "D:\t", "C:\s\a.txt"
                // becomes "D:\t\a.txt". The row of the sync folder itself has nothing after the
                // old length and becomes just the new path.
                if (text_.size() > oldLength) moved.append(text_, oldLength, WString::npos);
                tasksDb->Exec(TEXT("update filter set path=? where hash=?"), TEXT("wl"), moved.c_str(), old);
                LONGLONG now = static_cast<LONGLONG>(PathHash(moved.c_str()));
                // A row already journaled at the new place without a sync state
                // gives way: hashes are unique, and a failed rename would leave
                // this row with a hash that is not its path's.
                if (now != old)
                    tasksDb->Exec(TEXT("delete from filter where hash=? and not (flags & ?)"), TEXT("li"), now,
                                  FLAG_REFRESH);
                tasksDb->Exec(TEXT("update filter set hash=? where hash=?"), TEXT("ll"), now, old);
                // Queued entries refer to files by hash, so they must follow the row to its new
                // hash.
                tasksDb->Exec(TEXT("update cache set hash=? where hash=?"), TEXT("ll"), now, old);
            }
            Database::FreeRows(rows);
            tasksDb->ExecRaw(TEXT("commit"));
        }
        StoreSyncFolderSetting(syncFolderPath);
    }
    if (keyword == RK_RESEXP) {
        // Quoted: the install folder may hold blanks, and the program of a
        // command line is never guessed from an unquoted path.
        WString command = WString(TEXT("\"")) + (installFolder ? installFolder : TEXT("")) + TEXT("\\shellkick.exe\"");
        RunInUserSession(command.c_str());
    }
    socket.AppendKeyword(SK_OK);
}

DWORD WINAPI StartupPassThread(LPVOID param)
{
    EngineComm* link = static_cast<EngineComm*>(param);
    int count = 0;
    ResultRows* rows;
    {
        // Held only for the query; the rows are then worked through without it, so the long loop
        // does not block the others. Without tasksDb the result is null and the loop does not run.
        JournalLock lock(filterComm);
        rows = tasksDb ? tasksDb->Query(TEXT("select * from filter where state=1"), &count) : nullptr;
    }
    WString path;
    for (int r = 0; rows && r < count; ++r) {
        size_t base = static_cast<size_t>(r) * 8;
        CellString(rows, base + 1, path);
        if (!PathExists(path.c_str())) {
            // Deleted before the roll-up, or this row with its state 1 would itself keep its
            // folders from being marked synced.
            tasksDb->Exec(TEXT("delete from filter where hash=?"), TEXT("l"), CellNumber(rows, base));
            if (CellNumber(rows, base + 6) != 0) {
                AncestorInfo ancestors = SyncAncestors(path.c_str());
                JournalLock lock(filterComm);
                // Nothing is inserted in this call, so the flags of 0 are not used.
                MarkAncestorsSynced(path.c_str(), ancestors, 0, NoticeDeleteInsert, false);
            }
        }
        if (link->quit) break;
        // Paces the pass and listens for the stop at once: at most five rows a second, so 50 rows
        // take about 10 seconds.
        DWORD w = WaitForSingleObject(StopEvent, 200);
        if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) break;
    }
    Database::FreeRows(rows);
    return 0;
}
