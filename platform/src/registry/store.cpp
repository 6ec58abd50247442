#include "store.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "tw/machine.h"

namespace tw::reg {

namespace {

// Long enough for a burst of writers from many processes; a call never waits
// forever on a stuck peer.
constexpr int kBusyTimeoutMs = 20000;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " path TEXT NOT NULL UNIQUE,"
    " class TEXT,"
    " mtime INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent, path);"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, fold));"
    "INSERT OR IGNORE INTO keys(id, parent, name, path) VALUES (1, 0, 'HKEY_LOCAL_MACHINE', 'M');"
    "INSERT OR IGNORE INTO keys(id, parent, name, path) VALUES (2, 0, 'HKEY_USERS', 'U');"
    // Keys every Windows machine has; HKEY_CLASSES_ROOT is Software\Classes.
    "INSERT OR IGNORE INTO keys(parent, name, path) VALUES (1, 'SOFTWARE', 'M\\SOFTWARE');"
    "INSERT OR IGNORE INTO keys(parent, name, path) VALUES (1, 'SYSTEM', 'M\\SYSTEM');"
    "INSERT OR IGNORE INTO keys(parent, name, path)"
    " SELECT id, 'Classes', 'M\\SOFTWARE\\CLASSES' FROM keys WHERE path='M\\SOFTWARE';";

struct Connection {
    sqlite3* db = nullptr;
    pid_t pid = 0;
    std::string file;
    std::map<const char*, sqlite3_stmt*> stmts;
};

std::mutex& registryMutex()
{
    static std::mutex* m = [] {
        auto* mu = new std::mutex;
        // A fork while another thread is inside a call would leave the child
        // with the lock held for good: forks wait for the call to end.
        pthread_atfork([] { registryMutex().lock(); }, [] { registryMutex().unlock(); },
                       [] { registryMutex().unlock(); });
        return mu;
    }();
    return *m;
}

Connection& conn()
{
    static Connection c;
    return c;
}

void dropConnection(Connection& c, bool closeIt)
{
    if (closeIt) {
        for (auto& [sql, st] : c.stmts) sqlite3_finalize(st);
        sqlite3_close_v2(c.db);
    }
    // After fork the parent's connection is not ours to touch: it is left
    // as it is and a new one opened.
    c.stmts.clear();
    c.db = nullptr;
    c.file.clear();
}

bool execRetry(sqlite3* db, const char* sql)
{
    // The busy handler covers most waits; journal-mode changes and schema
    // set-up by a first user of a new file can still report busy once.
    for (int attempt = 0; attempt < 200; ++attempt) {
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) return true;
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

sqlite3* openDatabase(const std::string& file)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    bool existed = std::filesystem::exists(file, ec);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    // Every user reads the machine hive and writes their own tree, so the
    // file must be writable by all; the rights are enforced by this layer
    // (see docs/registry.md). SQLite gives the -wal and -shm files the mode
    // of the database.
    if (!existed) ::chmod(file.c_str(), 0666);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Keep the -wal and -shm files when the last connection closes: a user
    // who may not create files in the machine folder can then still open
    // the registry.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    sqlite3_extended_result_codes(db, 0);
    if (!execRetry(db, "PRAGMA journal_mode=WAL") || !execRetry(db, "PRAGMA synchronous=NORMAL") ||
        !execRetry(db, "PRAGMA foreign_keys=OFF")) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    std::string setup = std::string("BEGIN IMMEDIATE;") + kSchema + "COMMIT;";
    if (!execRetry(db, setup.c_str())) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db);
        return nullptr;
    }
    return db;
}

sqlite3* currentDb()
{
    Connection& c = conn();
    std::string file = tw::machinePath("registry.sqlite");
    if (c.db && c.pid != ::getpid()) dropConnection(c, false);
    // A test may point the process at another machine folder between calls.
    if (c.db && c.file != file) dropConnection(c, true);
    if (!c.db) {
        c.db = openDatabase(file);
        if (!c.db) return nullptr;
        c.file = file;
        c.pid = ::getpid();
    }
    return c.db;
}

}  // namespace

std::string foldName(std::string_view s)
{
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    return out;
}

Session::Session(bool write) : lock_(registryMutex())
{
    sqlite3* db = currentDb();
    if (!db) return;
    if (!execRetry(db, write ? "BEGIN IMMEDIATE" : "BEGIN")) return;
    db_ = db;
    open_ = true;
}

Session::~Session()
{
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Session::commit()
{
    if (!open_) return false;
    open_ = false;
    if (execRetry(db_, "COMMIT")) return true;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

Stmt::Stmt(Session& s, const char* sql)
{
    if (!s.ok()) return;
    Connection& c = conn();
    auto it = c.stmts.find(sql);
    if (it != c.stmts.end()) {
        st_ = it->second;
        return;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(s.db(), sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return;
    }
    c.stmts.emplace(sql, st);
    st_ = st;
}

Stmt::~Stmt()
{
    if (st_) {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
}

Stmt& Stmt::bind(int i, int64_t v)
{
    if (st_) sqlite3_bind_int64(st_, i, v);
    return *this;
}

Stmt& Stmt::bind(int i, std::string_view t)
{
    if (st_) sqlite3_bind_text(st_, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    return *this;
}

Stmt& Stmt::bindBlob(int i, const void* p, size_t n)
{
    // A zero-length blob must still be a blob, not NULL.
    static const char empty = 0;
    if (st_) sqlite3_bind_blob(st_, i, n ? p : &empty, static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
}

int Stmt::step()
{
    return st_ ? sqlite3_step(st_) : SQLITE_ERROR;
}

int64_t Stmt::i64(int col) const { return sqlite3_column_int64(st_, col); }

std::string Stmt::text(int col) const
{
    const unsigned char* p = sqlite3_column_text(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::string Stmt::blobString(int col) const
{
    const void* p = sqlite3_column_blob(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

bool Stmt::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

int64_t nowTicks()
{
    using namespace std::chrono;
    // 1601-01-01 to 1970-01-01 in 100 ns ticks.
    constexpr int64_t kEpochDelta = 116444736000000000LL;
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return kEpochDelta + ns / 100;
}

}  // namespace tw::reg
