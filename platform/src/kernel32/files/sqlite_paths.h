// Makes SQLite open DOS paths of the machine (see sqlite_paths.cpp).
#pragma once

namespace tw {

// Idempotent; run before the first database is opened (the loader does it at
// start-up, since every program with a database also loads zlib through it).
void registerSqliteDosPaths();

}  // namespace tw
