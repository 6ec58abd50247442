// The registry database of the machine folder: one connection per process,
// serialised by one mutex, every API call one short transaction.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "wintypes.h"

namespace tw::reg {

// Fixed ids of the two hive roots; every other key hangs below one of them.
constexpr int64_t kMachineRoot = 1;  // HKEY_LOCAL_MACHINE, path "M"
constexpr int64_t kUsersRoot = 2;    // HKEY_USERS, path "U"

// Names are compared without ASCII case; the folded form (upper case, as the
// registry sorts) is what the path and lookup columns hold.
std::string foldName(std::string_view utf8);

class Stmt;

// Holds the process's registry lock and an open transaction for one call.
// Construction never throws: ok() tells whether the database could be opened
// and the transaction begun.
class Session {
public:
    explicit Session(bool write);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ok() const { return db_ != nullptr; }
    sqlite3* db() const { return db_; }
    // Commits; false (and rolled back) on failure.
    bool commit();

private:
    std::unique_lock<std::mutex> lock_;
    sqlite3* db_ = nullptr;
    bool open_ = false;
};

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
    bool isNull(int col) const;

private:
    sqlite3_stmt* st_ = nullptr;
};

// FILETIME ticks (100 ns since 1601) of now.
int64_t nowTicks();

}  // namespace tw::reg
