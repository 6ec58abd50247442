#include "hives.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "store.h"
#include "tw/machine.h"

namespace tw::reg {

namespace {

constexpr const char* kFileName = "registry.sqlite";
// What everyone but root reads of the machine's file: a copy root publishes
// after each change (see publishMachineView).
constexpr const char* kViewFileName = "registry-read.sqlite";
constexpr const char* kViewLockName = "registry-read.lock";
constexpr const char* kUsersFolder = "users";

#define TW_REG_TABLES                           \
    "CREATE TABLE IF NOT EXISTS keys("          \
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"    \
    " parent INTEGER NOT NULL,"                 \
    " name TEXT NOT NULL,"                      \
    " path TEXT NOT NULL UNIQUE,"               \
    " class TEXT,"                              \
    " mtime INTEGER NOT NULL DEFAULT 0);"       \
    "CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent, path);" \
    "CREATE TABLE IF NOT EXISTS vals("          \
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"    \
    " key INTEGER NOT NULL,"                    \
    " name TEXT NOT NULL,"                      \
    " fold TEXT NOT NULL,"                      \
    " type INTEGER NOT NULL,"                   \
    " data BLOB NOT NULL,"                      \
    " UNIQUE(key, fold));"

const char* const kMachineSchema = TW_REG_TABLES
    "INSERT OR IGNORE INTO keys(id, parent, name, path) VALUES (1, 0, 'HKEY_LOCAL_MACHINE', 'M');"
    "INSERT OR IGNORE INTO keys(id, parent, name, path) VALUES (2, 0, 'HKEY_USERS', 'U');"
    // Keys every Windows machine has; HKEY_CLASSES_ROOT is Software\Classes.
    "INSERT OR IGNORE INTO keys(parent, name, path) VALUES (1, 'SOFTWARE', 'M\\SOFTWARE');"
    "INSERT OR IGNORE INTO keys(parent, name, path) VALUES (1, 'SYSTEM', 'M\\SYSTEM');"
    "INSERT OR IGNORE INTO keys(parent, name, path)"
    " SELECT id, 'Classes', 'M\\SOFTWARE\\CLASSES' FROM keys WHERE path='M\\SOFTWARE';";

// A user's file holds HKEY_USERS\<uid> and below; the HKEY_USERS row is only
// the parent its root hangs from.
const char* const kUserSchema = TW_REG_TABLES
    "INSERT OR IGNORE INTO keys(id, parent, name, path) VALUES (2, 0, 'HKEY_USERS', 'U');";

#undef TW_REG_TABLES

std::atomic<bool> g_provisioning{false};

// An existing file with nothing in it would read as a registry without keys,
// and SQLite would make it a new one at the first write: a file emptied by a
// fault or by hand must not pass for an empty machine.
FileState emptyFile(const std::string& path, const struct stat& st)
{
    if (st.st_size != 0) return FileState::Ready;
    if (!g_provisioning.load()) return FileState::Damaged;
    ::unlink(path.c_str());  // made again, whole, by the caller
    return FileState::Absent;
}

FileState refusal(int err)
{
    return (err == EACCES || err == EPERM || err == ELOOP) ? FileState::Denied : FileState::Failed;
}

bool runSql(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Builds the database beside its final name and links it there, so that no
// reader ever opens a file without its tables and no other user ever sees it
// with looser rights. Losing the race to another creator is fine: theirs is
// the same.
FileState createDatabase(const std::string& file, mode_t mode, const char* schema)
{
    static std::atomic<unsigned> serial{0};
    std::string tmp = file + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return refusal(errno);
    bool ok = ::fchmod(fd, mode) == 0;  // whatever the umask
    ::close(fd);
    sqlite3* db = nullptr;
    ok = ok && sqlite3_open_v2(tmp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK;
    ok = ok && runSql(db, "PRAGMA journal_mode=DELETE") &&
         runSql(db, (std::string("BEGIN IMMEDIATE;") + schema + "COMMIT;").c_str());
    sqlite3_close_v2(db);
    int linkErr = 0;
    if (ok && ::link(tmp.c_str(), file.c_str()) != 0 && errno != EEXIST) linkErr = errno;
    ::unlink(tmp.c_str());
    if (!ok) return FileState::Failed;
    return linkErr ? refusal(linkErr) : FileState::Ready;
}

FileState prepareMachine(bool create, std::string& path)
{
    bool root = ::geteuid() == 0;
    struct stat st{};
    if (!root) {
        // Everyone else reads the published copy, a file root never changes in place.
        path = tw::machinePath(kViewFileName);
        if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? FileState::Absent : refusal(errno);
        return S_ISREG(st.st_mode) && st.st_uid == 0 ? FileState::Ready : FileState::Denied;
    }
    path = tw::machinePath(kFileName);
    if (::lstat(path.c_str(), &st) == 0) {
        // Root takes the machine's settings (services' image paths among
        // them) only from a file nobody else can change, and nobody else may
        // open it at all: a reader's lock would hold root's writes back.
        if (!S_ISREG(st.st_mode) || st.st_uid != 0) return FileState::Denied;
        if ((st.st_mode & 07777) != 0600) ::chmod(path.c_str(), 0600);  // 0644 or open to all before
        ensureUsersFolder();
        FileState e = emptyFile(path, st);
        if (e != FileState::Absent) return e;
    } else if (errno != ENOENT) {
        return refusal(errno);
    }
    // Only root makes the machine's file; everyone else reads it once it exists.
    if (!create) return FileState::Absent;
    ensureUsersFolder();
    return createDatabase(path, 0600, kMachineSchema);
}

}  // namespace

bool machineViewStale()
{
    struct stat file{}, view{};
    if (::stat(tw::machinePath(kFileName).c_str(), &file) != 0) return false;
    std::string path = tw::machinePath(kViewFileName);
    if (::lstat(path.c_str(), &view) != 0) return true;
    if (view.st_mtim.tv_sec < file.st_mtim.tv_sec ||
        (view.st_mtim.tv_sec == file.st_mtim.tv_sec && view.st_mtim.tv_nsec < file.st_mtim.tv_nsec))
        return true;
    // A copy a crash cut short: its header does not describe its size.
    unsigned char header[32];
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool whole = fd >= 0 && ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                 std::memcmp(header, "SQLite format 3", 16) == 0;
    if (fd >= 0) ::close(fd);
    if (!whole) return true;
    uint32_t pageSize = uint32_t(header[16]) << 8 | header[17];
    if (pageSize == 1) pageSize = 65536;
    uint32_t pages = uint32_t(header[28]) << 24 | uint32_t(header[29]) << 16 | uint32_t(header[30]) << 8 | header[31];
    return uint64_t(pageSize) * pages != uint64_t(view.st_size);
}

bool publishMachineView(sqlite3* machine)
{
    // One publisher at a time: whoever holds the lock copies the newest
    // commit, so a slower publisher never puts an older copy over a newer one.
    int lock = ::open(tw::machinePath(kViewLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) ::close(lock);
        return false;
    }
    static std::atomic<unsigned> serial{0};
    std::string view = tw::machinePath(kViewFileName);
    std::string tmp = view + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::fchmod(fd, 0644) == 0;
    sqlite3* copy = nullptr;
    ok = ok && sqlite3_open_v2(tmp.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
         runSql(copy, "PRAGMA journal_mode=OFF") && runSql(copy, "PRAGMA synchronous=OFF");
    if (ok) {
        sqlite3_backup* b = sqlite3_backup_init(copy, "main", machine, "main");
        ok = b && sqlite3_backup_step(b, -1) == SQLITE_DONE;
        ok = sqlite3_backup_finish(b) == SQLITE_OK && ok;
    }
    sqlite3_close_v2(copy);
    // Not synced: the machine's file is the one that must survive a crash, and
    // a copy a crash tore is renewed at root's next open (machineViewStale).
    ok = ok && ::rename(tmp.c_str(), view.c_str()) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) ::unlink(tmp.c_str());
    ::close(lock);
    return ok;
}

namespace {

// A folder `uid` may trust: a real folder (not a link) owned by `uid`, or by
// root when `rootToo`; one others may write must be sticky, so nobody can
// move what `uid` keeps in it.
bool trusted(const struct stat& st, uint32_t uid, bool rootToo)
{
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != uid && !(rootToo && st.st_uid == 0)) return false;
    return !(st.st_mode & 022) || (st.st_mode & S_ISVTX);
}

FileState prepareUser(uint32_t uid, bool create, std::string& path)
{
    std::string users = tw::machinePath(kUsersFolder);
    std::string mine = users + "/" + std::to_string(uid);
    path = mine + "/" + kFileName;
    struct stat st{};
    if (::lstat(users.c_str(), &st) != 0) {
        // Missing after ensureUsersFolder: this user may not make it.
        if (errno == ENOENT) return create ? FileState::Denied : FileState::Absent;
        return refusal(errno);
    }
    if (!trusted(st, uid, true)) return FileState::Denied;
    if (::lstat(mine.c_str(), &st) != 0) {
        if (errno != ENOENT) return refusal(errno);
        if (!create) return FileState::Absent;
        if (::mkdir(mine.c_str(), 0700) != 0 && errno != EEXIST) return refusal(errno);
        if (::lstat(mine.c_str(), &st) != 0) return refusal(errno);
    }
    // Someone else's folder under this user's name is never used: it would
    // show them everything the user keeps there.
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return FileState::Denied;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_uid != uid) return FileState::Denied;
        FileState e = emptyFile(path, st);
        if (e != FileState::Absent) return e;
    } else if (errno != ENOENT) {
        return refusal(errno);
    }
    if (!create) return FileState::Absent;
    return createDatabase(path, 0600, kUserSchema);
}

}  // namespace

bool parseUid(std::string_view s, uint32_t& uid)
{
    if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // (uid_t)-1 means "no user" to the host.
    if (v >= 0xFFFFFFFFull) return false;
    uid = static_cast<uint32_t>(v);
    return true;
}

StoreId storeOf(const std::vector<std::string>& fold)
{
    StoreId st;
    if (fold.size() >= 2 && fold[0] == "U" && parseUid(fold[1], st.uid)) st.user = true;
    return st;
}

bool mayReach(StoreId st, uid_t euid)
{
    return !st.user || euid == 0 || st.uid == euid;
}

ActingAs::ActingAs(StoreId st, uid_t euid)
{
    if (!st.user || st.uid == 0 || euid != 0) return;
    gid_t gid = ::getegid();
    struct passwd pw{}, *found = nullptr;
    char buf[4096];
    if (::getpwuid_r(st.uid, &pw, buf, sizeof buf, &found) == 0 && found) gid = pw.pw_gid;
    // setfsuid/setfsgid change this thread only and return the old value.
    oldGid_ = ::setfsgid(gid);
    oldUid_ = ::setfsuid(st.uid);
    switched_ = true;
}

ActingAs::~ActingAs()
{
    if (!switched_) return;
    ::setfsuid(static_cast<uid_t>(oldUid_));
    ::setfsgid(static_cast<gid_t>(oldGid_));
}

FileState prepareStore(StoreId st, bool create, std::string& path)
{
    return st.user ? prepareUser(st.uid, create, path) : prepareMachine(create, path);
}

void ensureUsersFolder()
{
    std::string users = tw::machinePath(kUsersFolder);
    struct stat st{};
    if (::lstat(users.c_str(), &st) == 0 || errno != ENOENT) return;
    if (::geteuid() == 0) {
        // Root provisions the machine folder itself when it is missing.
        std::error_code ec;
        std::filesystem::path dir = tw::machineDir();
        if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0755);
    }
    // Everyone makes their own folder here; the sticky bit keeps each one's
    // folder theirs.
    if (::mkdir(users.c_str(), 0700) == 0) ::chmod(users.c_str(), 01777);
}

const char* schemaOf(StoreId st)
{
    return st.user ? kUserSchema : kMachineSchema;
}

int64_t rootIdOf(StoreId st)
{
    return st.user ? kUsersRoot : kMachineRoot;
}

std::vector<UserHive> listUserHives()
{
    std::vector<UserHive> out;
    std::string users = tw::machinePath(kUsersFolder);
    DIR* d = ::opendir(users.c_str());
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
        uint32_t uid = 0;
        if (!parseUid(e->d_name, uid)) continue;
        struct stat st{};
        std::string p = users + "/" + e->d_name;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) continue;
        out.push_back({e->d_name, ticksFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const UserHive& a, const UserHive& b) { return a.name < b.name; });
    return out;
}

}  // namespace tw::reg

namespace tw {

void setRegistryProvisioning(bool on) { reg::g_provisioning.store(on); }

}  // namespace tw
