// The registry's files on the host: who owns them, who may open them, and
// that an ordinary user's processes work with nothing more than that.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "registry_machine.h"
#include "tw/machine.h"
#include "winreg.h"

namespace {

class HiveFiles : public RegistryMachine {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
        RegistryMachine::SetUp();
        passwd* pw = getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        nobody_ = pw->pw_uid;
        nobodyGid_ = pw->pw_gid;
    }

    // Runs `body` as nobody in a child process and returns its exit status;
    // `whileRunning`, when given, runs in this process meanwhile.
    int asNobody(const std::function<int()>& body, const std::function<void()>& whileRunning = nullptr)
    {
        return inChild(true, body, whileRunning);
    }
    // As root, in a new process that opens the registry afresh.
    int asRoot(const std::function<int()>& body) { return inChild(false, body, nullptr); }
    int inChild(bool nobody, const std::function<int()>& body, const std::function<void()>& whileRunning)
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (nobody && (setgid(nobodyGid_) != 0 || setuid(nobody_) != 0)) _exit(250);
            _exit(body());
        }
        if (whileRunning) whileRunning();
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    }

    std::string userFile(uid_t uid) const { return dir_ + "/users/" + std::to_string(uid) + "/registry.sqlite"; }
    std::string machineFile() const { return dir_ + "/registry.sqlite"; }
    std::string machineView() const { return dir_ + "/registry-read.sqlite"; }

    static void setString(HKEY root, const char16_t* path, const char16_t* name, std::u16string_view text)
    {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                                 static_cast<DWORD>(text.size() * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
    // The text stored under root\path, or "<error N>".
    static std::u16string getString(HKEY root, const char16_t* path, const char16_t* name)
    {
        char16_t buf[64] = {};
        DWORD cb = sizeof(buf) - 2;
        LONG e = RegGetValueW(root, path, name, RRF_RT_REG_SZ, nullptr, buf, &cb);
        if (e) {
            std::string s = "<error " + std::to_string(e) + ">";
            return std::u16string(s.begin(), s.end());
        }
        return buf;
    }
    static std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

    uid_t nobody_ = 0;
    gid_t nobodyGid_ = 0;
};

struct Owner {
    uid_t uid;
    mode_t mode;
};

Owner ownerOf(const std::string& path)
{
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0};
    return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST_F(HiveFiles, MachineFileIsRootsAndEachUserHasAPrivateOne)
{
    // Root's first call, on a machine folder not made yet, is for its HKCU.
    ASSERT_TRUE(std::filesystem::remove(dir_));
    setString(HKEY_CURRENT_USER, u"Software\\Who", u"me", u"root");
    setString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\svc", u"ImagePath", u"/bin/true");
    ASSERT_EQ(asNobody([&] { return static_cast<int>(RegSetValueExW(HKEY_CURRENT_USER, u"me", 0, REG_SZ,
                                                                    reinterpret_cast<const BYTE*>(u"nobody"), 12)); }),
              0);

    struct Case {
        std::string path;
        uid_t uid;
        mode_t mode;
    };
    const std::vector<Case> cases = {
        {dir_, 0, 0755},
        {machineFile(), 0, 0600},
        {machineView(), 0, 0644},
        {dir_ + "/users", 0, 01777},
        {dir_ + "/users/0", 0, 0700},
        {userFile(0), 0, 0600},
        {dir_ + "/users/" + std::to_string(nobody_), nobody_, 0700},
        {userFile(nobody_), nobody_, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Owner o = ownerOf(c.path);
        EXPECT_EQ(o.uid, c.uid);
        EXPECT_EQ(o.mode, c.mode);
    }
    // No side file of the machine's stays behind for others to write.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
        std::string name = e.path().filename();
        EXPECT_TRUE(name == "registry.sqlite" || name == "registry-read.sqlite" || name == "registry-read.lock" ||
                    name == "users")
            << e.path();
    }
    EXPECT_EQ(ownerOf(dir_ + "/registry-read.lock").mode, 0600);

    // At the file level: nobody may open the machine's file at all (a lock on
    // it would hold root's writes back), nor write its copy, nor touch root's.
    struct Open {
        std::string path;
        int flags;
    };
    const std::vector<Open> refused = {
        {machineFile(), O_RDONLY}, {machineFile(), O_RDWR}, {machineView(), O_RDWR}, {machineView(), O_WRONLY},
        {userFile(0), O_RDONLY},   {userFile(0), O_RDWR}};
    for (size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(refused[i].path);
        EXPECT_EQ(asNobody([&] {
                      int fd = open(refused[i].path.c_str(), refused[i].flags);
                      return fd < 0 && errno == EACCES ? 0 : 1;
                  }),
                  0);
    }
    // Nor may it plant a file or folder beside the machine's.
    EXPECT_EQ(asNobody([&] {
                  int fd = open((machineFile() + "-journal").c_str(), O_RDWR | O_CREAT, 0644);
                  return fd < 0 && errno == EACCES ? 0 : 1;
              }),
              0);

    // The two HKCUs are separate, and root reaches nobody's through HKEY_USERS.
    EXPECT_EQ(getString(HKEY_CURRENT_USER, nullptr, u"me"), u"<error 2>");
    EXPECT_EQ(getString(HKEY_CURRENT_USER, u"Software\\Who", u"me"), u"root");
    EXPECT_EQ(getString(HKEY_USERS, u16(std::to_string(nobody_)).c_str(), u"me"), u"nobody");
    EXPECT_EQ(asNobody([&] {
                  return getString(HKEY_CURRENT_USER, nullptr, u"me") == u"nobody" &&
                                 getString(HKEY_CURRENT_USER, u"Software\\Who", u"me") == u"<error 2>"
                             ? 0
                             : 1;
              }),
              0);
    // Each value is in its owner's file only.
    auto rows = [](const std::string& file, const char* sql) {
        sqlite3* db = nullptr;
        int n = -1;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* q = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
                n = sqlite3_column_int(q, 0);
            sqlite3_finalize(q);
        }
        sqlite3_close(db);
        return n;
    };
    const char* userRows = "SELECT count(*) FROM keys WHERE path LIKE 'U\\%'";
    const char* imagePaths = "SELECT count(*) FROM vals WHERE name='ImagePath'";
    EXPECT_EQ(rows(machineFile(), userRows), 0);
    EXPECT_EQ(rows(machineFile(), imagePaths), 1);
    EXPECT_EQ(rows(userFile(0), imagePaths), 0);
    EXPECT_EQ(rows(userFile(nobody_), "SELECT count(*) FROM vals WHERE name='me'"), 1);
}

TEST_F(HiveFiles, RootTakesTheMachineFileOnlyAsItsOwn)
{
    setString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\svc", u"ImagePath", u"/bin/true");
    auto readImagePath = [] {
        std::u16string v = getString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\svc", u"ImagePath");
        return v == u"/bin/true" ? 0 : v == u"<error 5>" ? 5 : 1;
    };
    // A file an earlier layer left open to all (or readable by all) is closed
    // to them at root's next use.
    for (mode_t before : {0666, 0644}) {
        ASSERT_EQ(chmod(machineFile().c_str(), before), 0);
        EXPECT_EQ(asRoot(readImagePath), 0);
        EXPECT_EQ(ownerOf(machineFile()).mode, 0600);
    }
    // A file someone else owns is never taken for the machine's settings.
    ASSERT_EQ(chown(machineFile().c_str(), nobody_, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(asRoot(readImagePath), ERROR_ACCESS_DENIED);
}

// A process keeps its connection to the machine's file between calls; it
// looks again, in the same process, as soon as the file is not the one it
// opened as it opened it, or the process moves to another machine.
TEST_F(HiveFiles, AKeptConnectionSeesItsFileChangeAndTheMachineMove)
{
    const char16_t* key = u"SOFTWARE\\Kept";
    setString(HKEY_LOCAL_MACHINE, key, u"v", u"first");
    ASSERT_EQ(getString(HKEY_LOCAL_MACHINE, key, u"v"), u"first");

    // Opened to all: closed again at the next call.
    ASSERT_EQ(chmod(machineFile().c_str(), 0644), 0);
    EXPECT_EQ(getString(HKEY_LOCAL_MACHINE, key, u"v"), u"first");
    EXPECT_EQ(ownerOf(machineFile()).mode, 0600);
    // Given to someone else: refused at once, taken again once it is root's.
    ASSERT_EQ(chown(machineFile().c_str(), nobody_, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(getString(HKEY_LOCAL_MACHINE, key, u"v"), u"<error 5>");
    ASSERT_EQ(chown(machineFile().c_str(), 0, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(getString(HKEY_LOCAL_MACHINE, key, u"v"), u"first");

    // Another file put in its place: its contents, not the open file's.
    const std::string saved = machineFile() + ".saved";
    std::filesystem::copy_file(machineFile(), saved);
    setString(HKEY_LOCAL_MACHINE, key, u"v", u"second");
    ASSERT_EQ(rename(saved.c_str(), machineFile().c_str()), 0);
    EXPECT_EQ(getString(HKEY_LOCAL_MACHINE, key, u"v"), u"first");
    // A link in its place is never followed.
    ASSERT_EQ(rename(machineFile().c_str(), saved.c_str()), 0);
    ASSERT_EQ(symlink(saved.c_str(), machineFile().c_str()), 0);
    EXPECT_EQ(getString(HKEY_LOCAL_MACHINE, key, u"v"), u"<error 5>");
    ASSERT_EQ(unlink(machineFile().c_str()), 0);
    ASSERT_EQ(rename(saved.c_str(), machineFile().c_str()), 0);
    EXPECT_EQ(getString(HKEY_LOCAL_MACHINE, key, u"v"), u"first");

    // Another machine, and back.
    {
        twtest::ScratchMachine other("tw-registry-other", twtest::ScratchMachine::Layout::Empty);
        EXPECT_EQ(getString(HKEY_LOCAL_MACHINE, key, u"v"), u"<error 2>");
        setString(HKEY_LOCAL_MACHINE, key, u"v", u"other");
        EXPECT_EQ(getString(HKEY_LOCAL_MACHINE, key, u"v"), u"other");
        tw::useMachine(dir_);
        EXPECT_EQ(getString(HKEY_LOCAL_MACHINE, key, u"v"), u"first");
    }
}

// A kept connection skips the look at its path while nothing on that path
// has changed; every change anywhere on it, in this process or another, is
// still seen at the very next call.
TEST_F(HiveFiles, AKeptConnectionSeesEveryChangeOnItsPathAtTheNextCall)
{
    namespace fs = std::filesystem;
    const char16_t* key = u"SOFTWARE\\Watched";
    const std::string parent = fs::path(dir_).parent_path().string();
    const std::string aside = dir_ + ".aside", other = dir_ + ".other", parentAside = parent + ".aside";
    const std::string kept = machineFile() + ".kept";
    // Where the copy is while the folder that holds it is moved aside.
    const std::string otherAside = parentAside + "/" + fs::path(other).filename().string();
    auto moves = [](std::initializer_list<std::pair<std::string, std::string>> renames) {
        for (const auto& [from, to] : renames) ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from;
    };
    auto inChild = [](const std::function<void()>& change) {
        pid_t pid = fork();
        if (pid == 0) {
            change();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        std::u16string seen;  // at the next call
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"the file emptied", [&] { ASSERT_EQ(truncate(machineFile().c_str(), 0), 0); }, u"<error 1015>",
         [&] { moves({{kept, machineFile()}}); }},
        {"another file put in its place by another process",
         [&] { inChild([&] { rename((other + "/registry.sqlite").c_str(), machineFile().c_str()); }); }, u"other",
         nullptr},
        {"the machine folder moved aside and another put at its name",
         [&] { moves({{dir_, aside}, {other, dir_}}); }, u"other", [&] { moves({{dir_, other}, {aside, dir_}}); }},
        {"a folder above the machine folder swapped for another",
         [&] {
             moves({{parent, parentAside}});
             ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
             moves({{otherAside, dir_}});
         },
         u"other",
         [&] {
             moves({{dir_, otherAside}});
             ASSERT_EQ(rmdir(parent.c_str()), 0);
             moves({{parentAside, parent}});
         }},
        {"the machine folder made a link to itself moved aside",
         [&] {
             moves({{dir_, aside}});
             ASSERT_EQ(symlink(aside.c_str(), dir_.c_str()), 0);
         },
         u"first",
         [&] {
             ASSERT_EQ(unlink(dir_.c_str()), 0);
             moves({{aside, dir_}});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of the machine folder that holds another value.
        setString(HKEY_LOCAL_MACHINE, key, u"v", u"other");
        fs::remove_all(other);
        fs::copy(dir_, other, fs::copy_options::recursive);
        setString(HKEY_LOCAL_MACHINE, key, u"v", u"first");
        fs::copy_file(machineFile(), kept, fs::copy_options::overwrite_existing);
        // Kept, and past its first look after the write.
        ASSERT_EQ(getString(HKEY_LOCAL_MACHINE, key, u"v"), u"first");
        ASSERT_EQ(getString(HKEY_LOCAL_MACHINE, key, u"v"), u"first");
        c.change();
        EXPECT_EQ(getString(HKEY_LOCAL_MACHINE, key, u"v"), c.seen);
        if (c.undo) {
            c.undo();
            EXPECT_EQ(getString(HKEY_LOCAL_MACHINE, key, u"v"), u"first");
        }
    }
    fs::remove_all(other);
}

// A child forked with the connection open uses the registry on its own: a
// change the parent's connection is to see is still seen by the parent after
// the child's calls.
TEST_F(HiveFiles, AForkedChildLeavesTheParentItsNoticeOfAChange)
{
    const char16_t* key = u"SOFTWARE\\Forked";
    const std::string saved = machineFile() + ".saved";
    setString(HKEY_LOCAL_MACHINE, key, u"v", u"second");
    std::filesystem::copy_file(machineFile(), saved);
    setString(HKEY_LOCAL_MACHINE, key, u"v", u"first");
    ASSERT_EQ(getString(HKEY_LOCAL_MACHINE, key, u"v"), u"first");
    ASSERT_EQ(getString(HKEY_LOCAL_MACHINE, key, u"v"), u"first");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
        char b;
        if (read(go[0], &b, 1) != 1) _exit(2);
        _exit(getString(HKEY_LOCAL_MACHINE, key, u"v") == u"second" ? 0 : 1);
    }
    ASSERT_EQ(rename(saved.c_str(), machineFile().c_str()), 0);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    close(go[0]);
    close(go[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(getString(HKEY_LOCAL_MACHINE, key, u"v"), u"second");
}

TEST_F(HiveFiles, MachineFolderReachedThroughALinkWorks)
{
    std::string link = dir_ + "-link";
    ASSERT_EQ(symlink(dir_.c_str(), link.c_str()), 0);
    tw::useMachine(link);
    setString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Linked", u"v", u"m");
    setString(HKEY_CURRENT_USER, u"Software\\Linked", u"v", u"u");
    int got = asNobody([] {
        setString(HKEY_CURRENT_USER, u"Software\\Linked", u"v", u"n");
        return getString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Linked", u"v") == u"m" &&
                       getString(HKEY_CURRENT_USER, u"Software\\Linked", u"v") == u"n"
                   ? 0
                   : 1;
    });
    EXPECT_EQ(getString(HKEY_CURRENT_USER, u"Software\\Linked", u"v"), u"u");
    unlink(link.c_str());
    EXPECT_EQ(got, 0);
}

TEST_F(HiveFiles, OrdinaryUserReadsWhileRootWrites)
{
    // Each value is one DWORD repeated over several database pages: a read
    // that saw half of a write would show two numbers.
    constexpr DWORD kWrites = 60;
    constexpr size_t kWords = 6000;
    auto write = [](DWORD n) {
        std::vector<DWORD> v(kWords, n);
        HKEY k = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Busy", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                            nullptr) != ERROR_SUCCESS)
            return false;
        bool ok = RegSetValueExW(k, u"counter", 0, REG_BINARY, reinterpret_cast<const BYTE*>(v.data()),
                                 static_cast<DWORD>(v.size() * sizeof(DWORD))) == ERROR_SUCCESS;
        RegCloseKey(k);
        return ok;
    };
    ASSERT_TRUE(write(0));

    int go[2];
    ASSERT_EQ(pipe(go), 0);
    int status = asNobody(
        [&] {
            close(go[0]);
            HKEY k = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Busy", 0, KEY_READ, &k) != ERROR_SUCCESS) return 10;
            if (write(99)) return 11;  // the API refuses too
            if (::write(go[1], "g", 1) != 1) return 12;
            std::vector<DWORD> v(kWords);
            DWORD last = 0;
            // Bounded: root's writes are far fewer than these reads.
            for (int reads = 0; reads < 200000; ++reads) {
                DWORD cb = static_cast<DWORD>(v.size() * sizeof(DWORD));
                if (RegQueryValueExW(k, u"counter", nullptr, nullptr, reinterpret_cast<BYTE*>(v.data()), &cb) !=
                        ERROR_SUCCESS ||
                    cb != v.size() * sizeof(DWORD))
                    return 13;
                for (DWORD x : v)
                    if (x != v[0]) return 14;
                if (v[0] < last) return 15;
                last = v[0];
                if (last == kWrites) return 0;
            }
            return 16;
        },
        [&] {
            close(go[1]);
            char c;
            ASSERT_EQ(read(go[0], &c, 1), 1);
            for (DWORD n = 1; n <= kWrites; ++n) ASSERT_TRUE(write(n));
        });
    close(go[0]);
    EXPECT_EQ(status, 0);
}

TEST_F(HiveFiles, OrdinaryUserNeedsNothingOfTheMachineFolder)
{
    // Before root has made the machine's file: empty hives to read, nothing
    // created, and no HKCU yet (there is no folder the user may write).
    EXPECT_EQ(asNobody([] {
                  HKEY k = nullptr;
                  int fails = 0;
                  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM", 0, KEY_READ, &k) != ERROR_SUCCESS) fails |= 1;
                  RegCloseKey(k);
                  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet", 0, KEY_READ, &k) !=
                      ERROR_FILE_NOT_FOUND)
                      fails |= 2;
                  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Mine", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                      &k, nullptr) != ERROR_ACCESS_DENIED)
                      fails |= 4;
                  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                      &k, nullptr) != ERROR_ACCESS_DENIED)
                      fails |= 8;
                  return fails;
              }),
              0);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));

    // Once root has used the registry, the user's HKCU is made on first use.
    setString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control", u"v", u"1");
    EXPECT_EQ(asNobody([&] {
                  setString(HKEY_CURRENT_USER, u"Software\\Mine", u"a", u"b");
                  return getString(HKEY_CURRENT_USER, u"Software\\Mine", u"a") == u"b" &&
                                 getString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control", u"v") == u"1"
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(ownerOf(userFile(nobody_)).uid, nobody_);
}

TEST_F(HiveFiles, UsersListsEachUsersHive)
{
    setString(HKEY_USERS, u".DEFAULT\\Software", u"v", u"d");
    setString(HKEY_CURRENT_USER, u"Software", u"v", u"r");
    ASSERT_EQ(asNobody([&] {
                  setString(HKEY_CURRENT_USER, u"Software", u"v", u"n");
                  return 0;
              }),
              0);
    // Root can write a user's hive before the user has one; it is the user's.
    uid_t other = nobody_ - 1;
    setString(HKEY_USERS, u16(std::to_string(other) + "\\Software").c_str(), u"v", u"o");
    EXPECT_EQ(ownerOf(userFile(other)).uid, other);

    std::vector<std::string> expect = {".DEFAULT", "0", std::to_string(other), std::to_string(nobody_)};
    auto listing = [] {
        std::vector<std::string> names;
        char16_t name[32];
        for (DWORD i = 0;; ++i) {
            DWORD cch = 32;
            if (RegEnumKeyExW(HKEY_USERS, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            names.emplace_back(name, name + cch);
        }
        DWORD count = 0;
        RegQueryInfoKeyW(HKEY_USERS, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr);
        if (count != names.size()) names.push_back("<count " + std::to_string(count) + ">");
        return names;
    };
    EXPECT_EQ(listing(), expect);
    // Everyone sees the same list; the others' hives stay closed to nobody.
    EXPECT_EQ(asNobody([&] {
                  HKEY k = nullptr;
                  bool closed = RegOpenKeyExW(HKEY_USERS, u"0", 0, KEY_READ, &k) == ERROR_ACCESS_DENIED;
                  return listing() == expect && closed ? 0 : 1;
              }),
              0);
}

TEST_F(HiveFiles, RootIsNotLedAstrayByWhatAUserPlaced)
{
    // A root-only database the user would like root to read or change.
    std::string secret = dir_ + "/secret.sqlite";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(secret.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        chmod(secret.c_str(), 0600);
    }
    std::string secretBytes = slurp(secret);
    setString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", u"v", u"1");  // makes users/
    std::string users = dir_ + "/users/";
    std::string nobodyKey = std::to_string(nobody_) + "\\Software";
    uid_t other = nobody_ - 1;
    std::string otherKey = std::to_string(other) + "\\Software";

    struct Case {
        const char* what;
        std::function<int()> plant;  // run as nobody
        std::string key;             // under HKEY_USERS, written by root
        LONG expect;
    };
    const std::vector<Case> cases = {
        {"a link for the user's own file",
         [&] {
             if (mkdir((users + std::to_string(nobody_)).c_str(), 0700) != 0) return 1;
             return symlink(secret.c_str(), userFile(nobody_).c_str());
         },
         nobodyKey, ERROR_ACCESS_DENIED},
        {"a folder under another user's name",
         [&] { return mkdir((users + std::to_string(other)).c_str(), 0777); }, otherKey, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(asNobody(c.plant), 0);
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_USERS, u16(c.key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  c.expect);
        EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u16(c.key).c_str(), 0, KEY_READ, &k), c.expect);
    }
    // Journals planted as links, to an empty root-only file and to a name in
    // root's folder: root's write to the user's hive is done with the user's
    // rights, so neither is written or made.
    std::string log = dir_ + "/root.log", fresh = dir_ + "/made-by-root";
    int fd = open(log.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(userFile(nobody_).c_str());
    for (const std::string& target : {log, fresh}) {
        SCOPED_TRACE(target);
        // The user writes its own hive first (the last round's link gone, so
        // that write has nothing planted in its way), then plants the link.
        ASSERT_EQ(asNobody([&] {
                      unlink((userFile(nobody_) + "-journal").c_str());
                      HKEY own = nullptr;
                      if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &own,
                                          nullptr) != ERROR_SUCCESS ||
                          RegSetValueExW(own, u"v", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"1"), 4) != ERROR_SUCCESS)
                          return 2;
                      RegCloseKey(own);
                      return symlink(target.c_str(), (userFile(nobody_) + "-journal").c_str());
                  }),
                  0);
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_USERS, u16(nobodyKey).c_str(), 0, KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
            RegSetValueExW(k, u"v", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"2"), 4);
            RegCloseKey(k);
        }
    }
    EXPECT_EQ(slurp(secret), secretBytes);
    EXPECT_EQ(std::filesystem::file_size(log), 0u);
    EXPECT_FALSE(std::filesystem::exists(fresh));
}

}  // namespace
