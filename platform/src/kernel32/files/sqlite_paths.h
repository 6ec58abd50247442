// Makes SQLite open DOS paths of the machine (see sqlite_paths.cpp).
#pragma once

namespace tw {

// Idempotent; runs before main in whatever links kernel32 (see
// sqlite_paths.cpp), before the first database is opened.
void registerSqliteDosPaths();

}  // namespace tw
