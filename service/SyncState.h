// Sync states inside the sync folder: folder states follow their contents by
// roll-up, and every change of a folder's state queues a notice (an op-0
// entry in cache) so that the engine learns of it through get_data.
#pragma once

#include <windows.h>

#include "pathhash.h"
#include "wide.h"

enum NoticeMode {
    NoticeDeleteInsert,  // the notice moves to the end of the queue
    NoticeIfNone,        // a notice already queued keeps its place
};

void QueueNotice(ULONGLONG hash, NoticeMode mode);

// The folders from the sync folder down to the path's parent (start
// syncFolderLength, seed syncFolderHash), and the path's own hash.
AncestorInfo SyncAncestors(LPCWSTR path);

// The LIKE pattern of the rows below a folder: path[0, length) (the folder's
// path followed by its backslash, as given) and "%". The folder's own '%',
// '_' and '|' are escaped with '|', so a folder called 50% or a_b matches only
// what lies below it; use it with LIKE_ESCAPE_CLAUSE.
WString FolderLikePattern(const WCHAR* path, size_t length);
#define LIKE_ESCAPE_CLAUSE " escape '|'"

// Walks the ancestors deepest first and marks them synced until one still has
// something unsynced below it. Missing rows are inserted with `insertFlags`
// when `insertMissing`; notices are queued in `mode` either way.
void MarkAncestorsSynced(LPCWSTR path, const AncestorInfo& ancestors, DWORD insertFlags, NoticeMode mode,
                         bool insertMissing);
// Marks every ancestor unsynced, up to the sync folder; inserted rows get
// FLAG_DIR | FLAG_REFRESH, notices move to the end of the queue.
void MarkAncestorsUnsynced(LPCWSTR path, const AncestorInfo& ancestors, bool insertMissing);
