#include "store.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "tw/inotify_events.h"
#include "tw/machine.h"
#include "winerror.h"

namespace tw::reg {

namespace {

// Long enough for a burst of writers from many processes; a call never waits
// longer than this in all, on a stuck peer or anything else.
constexpr auto kBusyTimeout = std::chrono::milliseconds(20000);
using Clock = std::chrono::steady_clock;

// Counts the forks this process is a child of, so the connections can tell
// they were made by the parent without asking for the process id on every call.
unsigned g_forkGeneration = 0;  // changed only with the registry lock held

void closeWatchAfterFork();

std::mutex& registryMutex()
{
    static std::mutex* m = [] {
        auto* mu = new std::mutex;
        // A fork while another thread is inside a call would leave the child
        // with the lock held for good: forks wait for the call to end.
        pthread_atfork([] { registryMutex().lock(); }, [] { registryMutex().unlock(); },
                       [] {
                           ++g_forkGeneration;
                           closeWatchAfterFork();
                           registryMutex().unlock();
                       });
        return mu;
    }();
    return *m;
}

}  // namespace

struct Connection {
    sqlite3* db = nullptr;
    // An empty in-memory store standing in for a file that does not exist yet.
    bool placeholder = false;
    // The published copy of the machine's file (a reader other than root).
    bool view = false;
    // The file it opened and what it was checked to be, to see when another
    // has been put in its place or it has been changed since.
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t owner = 0;
    mode_t mode = 0;
    // When the call in progress gives up waiting for a lock.
    Clock::time_point deadline{};
    std::map<const char*, sqlite3_stmt*> stmts;
    // The watch of `path` this connection's last look was made under (see
    // PathWatch): while both still hold, nothing on the path has changed.
    unsigned watchedEpoch = 0;  // 0: not watched
    unsigned watchedTouches = 0;
    // Its path could not be watched in this epoch: it is looked at on every
    // call, and watching is tried again after an event on what was watched of
    // it or once `watchAgain` has passed (the instances or watches a busy
    // machine had used up may be free again).
    unsigned unwatchableIn = 0;
    Clock::time_point watchAgain{};
};

namespace {

// Tells, for the price of one ioctl, that nothing on the paths of the open
// stores has changed since their last look: a look at the full path costs
// a path walk per call, most of a registry read's own work. One inotify
// instance watches every folder from the root down to each store's file
// (for the next name on the path, and the folder itself) and the file
// (its owner, rights, links and contents). An event that may concern a
// path drops every watch (`epoch` moves on): each connection looks at its
// path in full again, as it always did, and watches afresh before that look,
// so that a change after it is an event. An event on a file alone (a write,
// a chmod) keeps the watches (`touches` moves on): the path still leads to
// the same file, which is looked at once again. The kernel queues an event
// before the call that made it returns, so a change made before a call began
// is never missed. A path that is not absolute or holds a link, "." or ".."
// is not watched and is looked at in full on every call, as is a path while
// a watch cannot be made (no inotify instance or watch left).
// Touched only with the registry lock held.
struct PathWatch {
    int fd = -1;
    unsigned epoch = 1;
    unsigned touches = 0;
    struct Watched {
        bool file = false;               // the store's file itself
        std::vector<std::string> names;  // a folder: its entries on a watched path
    };
    std::map<int, Watched> byWd;
};

// The open connections of this process, one per store, for one machine folder.
struct Connections {
    unsigned forkGeneration = 0;
    std::string machine;
    std::map<uint64_t, Connection> byStore;
};

// Made at the first use, with the registry lock held, and kept to the end
// of the process as the connections are.
PathWatch* g_watch = nullptr;

PathWatch& pathWatch()
{
    if (!g_watch) g_watch = new PathWatch;
    return *g_watch;
}

// A forked child must not read the parent's inotify instance: each would
// take events the other is waiting for. Its copy of the descriptor is closed
// at the fork, before anything in the child could be given the same number.
void closeWatchAfterFork()
{
    if (g_watch && g_watch->fd >= 0) ::close(g_watch->fd);
    if (g_watch) g_watch->fd = -1;
}

void dropWatches(PathWatch& w)
{
    if (w.fd >= 0) ::close(w.fd);
    w.fd = -1;
    w.byWd.clear();
    if (++w.epoch == 0) w.epoch = 1;  // 0 stands for "not watched"
}

// Takes every queued event; moves `epoch` or `touches` on for one that may
// concern a watched path or file.
void readEvents(PathWatch& w)
{
    int queued = 0;
    if (w.fd < 0 || ::ioctl(w.fd, FIONREAD, &queued) != 0 || queued <= 0) return;
    bool moved = false, touched = false;
    tw::takeInotifyEvents(w.fd, [&](const inotify_event& e) {
        auto it = w.byWd.find(e.wd);
        if (e.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            moved = true;
        } else if (it == w.byWd.end()) {
            // A watch of a path given up on.
        } else if (it->second.file) {
            touched = true;
        } else if (!e.len) {
            moved = true;
        } else {
            const auto& names = it->second.names;
            if (std::find(names.begin(), names.end(), e.name) != names.end()) moved = true;
        }
    });
    if (moved) dropWatches(w);
    if (touched) ++w.touches;
}

// Watches every folder on `path` and the file at its end, from the root
// down: a folder swapped while that goes on is an entry event of the one
// above it, already watched. False when the path cannot be watched.
bool watchPath(PathWatch& w, const std::string& path)
{
    if (path.empty() || path[0] != '/') return false;
    std::vector<std::string> parts;
    for (size_t at = 1; at <= path.size();) {
        size_t end = std::min(path.find('/', at), path.size());
        std::string part = path.substr(at, end - at);
        if (part == "." || part == "..") return false;
        if (!part.empty()) parts.push_back(std::move(part));
        at = end + 1;
    }
    if (parts.empty()) return false;
    if (w.fd < 0) w.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0) return false;
    // IN_DONT_FOLLOW with IN_ONLYDIR refuses a link in a folder's place; a
    // link as the file is refused by the look that follows. A folder's
    // watch asks for no event of the files in it (IN_ATTRIB, IN_MODIFY):
    // with one, every process's every read of any file in that folder would
    // pay for the kernel looking at the folder's watches.
    constexpr uint32_t kFolder =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
    constexpr uint32_t kFile = IN_ATTRIB | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
    std::string at = "/";
    for (size_t i = 0; i < parts.size(); ++i) {
        bool file = i + 1 == parts.size();
        int wd = ::inotify_add_watch(w.fd, at.c_str(), kFolder);
        // Out of watches, or a folder this identity may not read, or a link.
        // What was watched of the path stays: it only costs a look now and then.
        if (wd < 0) return false;
        auto& names = w.byWd[wd].names;
        if (std::find(names.begin(), names.end(), parts[i]) == names.end()) names.push_back(parts[i]);
        if (at.size() > 1) at += '/';
        at += parts[i];
        if (file) {
            int fw = ::inotify_add_watch(w.fd, at.c_str(), kFile);
            if (fw < 0) return false;
            w.byWd[fw].file = true;
        }
    }
    return true;
}

uint64_t keyOf(StoreId st)
{
    return st.user ? st.uid : (uint64_t(1) << 32);
}

void closeConnection(Connection& c)
{
    c.watchedEpoch = 0;
    c.unwatchableIn = 0;
    for (auto& [sql, st] : c.stmts) sqlite3_finalize(st);
    c.stmts.clear();
    sqlite3_close_v2(c.db);
    c.db = nullptr;
    c.placeholder = false;
    c.view = false;
    c.path.clear();
}

// The open file is still the one a full check let through: the same file at
// the same name (no link, not emptied), with the owner and rights it had.
// Only then may a call skip looking at the store's folders again.
bool stillChecked(const Connection& c)
{
    if (!c.db || c.placeholder || c.path.empty()) return false;
    struct stat info{};
    return ::lstat(c.path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size != 0 &&
           info.st_dev == c.dev && info.st_ino == c.ino && info.st_uid == c.owner &&
           (info.st_mode & 07777) == c.mode;
}

Connections& connections()
{
    // Kept to the very end of the process: code run at exit may still call.
    static Connections& all = *new Connections;
    // After fork the parent's connections are not ours to touch: they are
    // left as they are and new ones opened, and watched anew.
    if (all.forkGeneration != g_forkGeneration) {
        all.byStore.clear();
        dropWatches(pathWatch());
        all.forkGeneration = g_forkGeneration;
    }
    // A test may point the process at another machine folder between calls.
    std::string machine = tw::machineDir();
    if (all.machine != machine) {
        for (auto& [key, c] : all.byStore) closeConnection(c);
        all.byStore.clear();
        dropWatches(pathWatch());
        all.machine = machine;
    }
    return all;
}

// Waits for a lock until the call's deadline.
int onBusy(void* connection, int count)
{
    if (Clock::now() >= static_cast<Connection*>(connection)->deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 1 : 10));
    return 1;
}

bool execRetry(Connection& c, const char* sql)
{
    // The busy handler covers most waits; a first user of a new file can
    // still be told busy at once. Either way the call's deadline holds.
    for (;;) {
        int rc = sqlite3_exec(c.db, sql, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) return true;
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || Clock::now() >= c.deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The same for the few statements every call runs (a transaction's begin and
// end), prepared once per connection: parsing them on every call was about a
// sixth of a registry read.
bool stepRetry(Connection& c, const char* sql)
{
    sqlite3_stmt*& st = c.stmts[sql];
    if (!st && sqlite3_prepare_v3(c.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        st = nullptr;
        c.stmts.erase(sql);
        return false;
    }
    for (;;) {
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {}
        sqlite3_reset(st);
        if (rc == SQLITE_DONE) return true;
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || Clock::now() >= c.deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// SQLite's URI form of a host path, so that query parameters can follow it.
std::string fileUri(const std::string& path)
{
    std::string uri = "file:";
    for (unsigned char ch : path) {
        if (ch == '%' || ch == '?' || ch == '#' || ch < 0x20) {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", ch);
            uri += esc;
        } else {
            uri += static_cast<char>(ch);
        }
    }
    return uri;
}

bool hasRoot(sqlite3* db, StoreId st)
{
    sqlite3_stmt* q = nullptr;
    std::string sql = "SELECT 1 FROM keys WHERE id=" + std::to_string(rootIdOf(st));
    bool found = sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW;
    sqlite3_finalize(q);
    return found;
}

// Opens a store's checked file into `c`. Everyone but root reads the
// machine's published copy, which is never written in place: it is opened
// immutable, so such a reader takes no lock at all.
bool openFile(Connection& c, const std::string& path, StoreId st, uid_t euid, int& rc)
{
    // What failed, for the caller's error (a full disk, a damaged file).
    auto fail = [&] {
        rc = c.db ? sqlite3_errcode(c.db) : SQLITE_CANTOPEN;
        closeConnection(c);
        return false;
    };
    c.view = !st.user && euid != 0;
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return fail();
    c.dev = info.st_dev;
    c.ino = info.st_ino;
    c.owner = info.st_uid;
    c.mode = info.st_mode & 07777;
    if (c.view) {
        std::string uri = fileUri(path) + "?immutable=1";
        if (sqlite3_open_v2(uri.c_str(), &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK)
            return fail();
        sqlite3_extended_result_codes(c.db, 0);
        return true;
    }
    // No SQLITE_OPEN_NOFOLLOW: it refuses a link anywhere in the path, such as
    // a machine folder reached through one; the file itself was checked.
    if (sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return fail();
    sqlite3_busy_handler(c.db, onBusy, &c);
    sqlite3_extended_result_codes(c.db, 0);
    // A file of an earlier layer may still be in WAL mode while another
    // process has it open; it then keeps working in that mode.
    execRetry(c, "PRAGMA journal_mode=DELETE");
    if (!execRetry(c, "PRAGMA synchronous=FULL") || !execRetry(c, "PRAGMA foreign_keys=OFF")) return fail();
    if (!hasRoot(c.db, st)) {
        std::string setup = std::string("BEGIN IMMEDIATE;") + schemaOf(st) + "COMMIT;";
        if (!execRetry(c, setup.c_str())) {
            rc = sqlite3_errcode(c.db);
            sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
            closeConnection(c);
            return false;
        }
    }
    // A copy a crash or a failed publication left behind its file is renewed.
    if (!st.user && machineViewStale()) publishMachineView(c.db);
    return true;
}

sqlite3* openPlaceholder(StoreId st)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, schemaOf(st), nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 0);
    return db;
}

// The connection a session on `st` uses, opened or made as needed.
LONG connect(StoreId st, bool write, uid_t euid, Connection*& out)
{
    bool root = euid == 0;
    // The machine's file is written by root alone.
    if (write && !st.user && !root) return ERROR_ACCESS_DENIED;
    Connections& all = connections();
    Connection& c = all.byStore[keyOf(st)];
    out = &c;
    const Clock::time_point now = Clock::now();
    c.deadline = now + kBusyTimeout;
    // Root makes the machine's file on any first use; a user's file is made
    // by its first write. The file is looked at on every call: it may have
    // been replaced (root publishes a new copy for the others), emptied or
    // taken away since the connection was opened. While it is the file that
    // was opened, unchanged, the connection is kept without a full check.
    // While the path's watch has seen nothing, it still is, and the look at
    // it is skipped.
    PathWatch& w = pathWatch();
    readEvents(w);
    if (c.watchedEpoch == w.epoch && c.watchedTouches == w.touches) return ERROR_SUCCESS;
    if (c.db && !c.placeholder && !c.path.empty() && c.watchedEpoch != w.epoch &&
        (c.unwatchableIn != w.epoch || now >= c.watchAgain)) {
        // Watched before the look, so that whatever changes after it is an event.
        bool watched = watchPath(w, c.path);
        c.watchedEpoch = watched ? w.epoch : 0;
        c.unwatchableIn = watched ? 0 : w.epoch;
        c.watchAgain = now + std::chrono::seconds(1);
    }
    c.watchedTouches = w.touches;
    if (stillChecked(c)) return ERROR_SUCCESS;
    c.watchedEpoch = 0;
    std::string path;
    FileState fs = prepareStore(st, write || (!st.user && root), path);
    if (c.db && !c.placeholder) {
        struct stat info{};
        if (fs == FileState::Ready && ::stat(path.c_str(), &info) == 0 && info.st_dev == c.dev && info.st_ino == c.ino) {
            // Still the file it opened, checked again: what it is now is what the next call compares.
            c.owner = info.st_uid;
            c.mode = info.st_mode & 07777;
            c.path = path;
            return ERROR_SUCCESS;
        }
        closeConnection(c);
    }
    if (fs == FileState::Denied) return ERROR_ACCESS_DENIED;
    if (fs == FileState::Failed) return ERROR_REGISTRY_IO_FAILED;
    if (fs == FileState::Damaged) return ERROR_REGISTRY_CORRUPT;
    if (fs == FileState::Absent) {
        if (write) return ERROR_ACCESS_DENIED;
        if (!c.db) {
            c.db = openPlaceholder(st);
            c.placeholder = c.db != nullptr;
        }
        return c.db ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
    }
    if (c.db) closeConnection(c);  // the file has appeared since
    int rc = SQLITE_OK;
    if (!openFile(c, path, st, euid, rc)) return errorOfSqlite(rc);
    c.path = path;
    return ERROR_SUCCESS;
}

}  // namespace

std::string foldName(std::string_view s)
{
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    return out;
}

Session::Session(StoreId store, bool write, uid_t euid) : lock_(registryMutex()), store_(store)
{
    if (!mayReach(store, euid)) {
        err_ = ERROR_ACCESS_DENIED;
        return;
    }
    if (store.user && write) ensureUsersFolder();
    as_.emplace(store, euid);
    err_ = connect(store, write, euid, conn_);
    if (err_) return;
    // A reader takes its shared lock here too: a store kept busy past the
    // time-out then fails the call, where a statement that met the lock
    // later would have read as a key or value that is not there.
    bool begun = write ? stepRetry(*conn_, "BEGIN IMMEDIATE")
                       : stepRetry(*conn_, "BEGIN") && stepRetry(*conn_, "PRAGMA schema_version");
    if (!begun) {
        err_ = errorOfSqlite(sqlite3_errcode(conn_->db));
        stepRetry(*conn_, "ROLLBACK");
        return;
    }
    db_ = conn_->db;
    open_ = true;
}

Session::~Session()
{
    if (open_) stepRetry(*conn_, "ROLLBACK");
}

LONG errorOfSqlite(int rc)
{
    switch (rc & 0xFF) {
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ERROR_REGISTRY_CORRUPT;
    default: return ERROR_REGISTRY_IO_FAILED;
    }
}

LONG Session::failure() const
{
    if (failedWith_) return errorOfSqlite(failedWith_);
    return db_ ? errorOfSqlite(sqlite3_errcode(db_)) : ERROR_REGISTRY_IO_FAILED;
}

bool Session::commit()
{
    if (!open_) return false;
    open_ = false;
    if (!stepRetry(*conn_, "COMMIT")) {
        failedWith_ = sqlite3_errcode(db_);
        stepRetry(*conn_, "ROLLBACK");
        return false;
    }
    // The change is made; if the copy cannot follow now, root's next change
    // or open brings it up to date.
    if (!store_.user && !conn_->view && !conn_->placeholder) publishMachineView(db_);
    return true;
}

Stmt::Stmt(Session& s, const char* sql)
{
    if (!s.ok()) return;
    Connection& c = s.connection();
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

int64_t ticksFromUnix(int64_t sec, int64_t nsec)
{
    // 1601-01-01 to 1970-01-01 in 100 ns ticks.
    constexpr int64_t kEpochDelta = 116444736000000000LL;
    return kEpochDelta + sec * 10000000 + nsec / 100;
}

int64_t nowTicks()
{
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return ticksFromUnix(ns / 1000000000, ns % 1000000000);
}

}  // namespace tw::reg
