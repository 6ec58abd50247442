// The registry databases of the machine folder: one connection per file and
// process, all serialised by one mutex, every API call one short transaction
// on one file.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hives.h"
#include "winnt.h"

namespace tw::reg {

// Fixed ids of the two hive roots; every other key hangs below one of them.
constexpr int64_t kMachineRoot = 1;  // HKEY_LOCAL_MACHINE, path "M"
constexpr int64_t kUsersRoot = 2;    // HKEY_USERS, path "U"

// Names are compared without ASCII case; the folded form (upper case, as the
// registry sorts) is what the path and lookup columns hold.
std::string foldName(std::string_view utf8);

struct Connection;

// Holds the process's registry lock and an open transaction on one store for
// one call. Construction never throws: ok() tells whether the store could be
// opened and the transaction begun, error() why not (ERROR_ACCESS_DENIED or
// ERROR_REGISTRY_IO_FAILED). A store that has no file yet reads as empty
// hives; a write session makes the file, where the caller may. `euid` is the
// process's effective user, looked up once by the caller for the whole call.
class Session {
public:
    Session(StoreId store, bool write, uid_t euid);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ok() const { return db_ != nullptr; }
    LONG error() const { return err_; }
    sqlite3* db() const { return db_; }
    Connection& connection() const { return *conn_; }
    StoreId store() const { return store_; }
    // Commits; false (and rolled back) on failure.
    bool commit();
    // The error a failed statement or commit of this session stands for:
    // ERROR_DISK_FULL, ERROR_REGISTRY_CORRUPT (a file that is no registry
    // database), else ERROR_REGISTRY_IO_FAILED.
    LONG failure() const;

private:
    std::unique_lock<std::mutex> lock_;
    std::optional<ActingAs> as_;  // released after the transaction has ended
    StoreId store_;
    Connection* conn_ = nullptr;
    sqlite3* db_ = nullptr;
    bool open_ = false;
    LONG err_ = 0;
    int failedWith_ = 0;  // SQLite's code for a failed commit
};

// The registry error for SQLite's result code `rc` of a failed call.
LONG errorOfSqlite(int rc);

// A cached prepared statement, reset and cleared when it goes out of scope.
class Stmt {
public:
    Stmt(Session& s, const char* sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return st_ != nullptr; }
    Stmt& bind(int i, int64_t v);
    Stmt& bind(int i, std::string_view text);
    Stmt& bindBlob(int i, const void* p, size_t n);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    int64_t i64(int col) const;
    std::string text(int col) const;
    std::string blobString(int col) const;

private:
    sqlite3_stmt* st_ = nullptr;
};

// FILETIME ticks (100 ns since 1601) of now, and of a host time.
int64_t nowTicks();
int64_t ticksFromUnix(int64_t sec, int64_t nsec);

}  // namespace tw::reg
