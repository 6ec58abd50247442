// crossbadge and tickbadge on a provisioned machine: registered by regsvr32,
// loaded by the explorer.exe host through COM, reading the machine's journal.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "netns.h"
#include "pathhash.h"
#include "scratch_user.h"
#include "shell_host.h"
#include "libloaderapi.h"
#include "shlobj.h"
#include "winuser.h"
#include "test_machine.h"

namespace fs = std::filesystem;

namespace {

// These two names do double duty: each is the name of a key under ShellIconOverlayIdentifiers,
// through kVariants, and the prefix by which badges() recognises an icon in the host's output.
const std::string kCross = "01ZaveduVorevaOverlayIcon";
const std::string kTick = "02ZaveduVorevaOverlayIcon";
const std::string kInstall = "C:\\Program Files\\Tidewell\\";

// What one library is expected to register, all as text. `dll` has no extension, because the tests
// append ".dll" for the file and ".DLL" for the AppID key. `number` is just the digit inside the
// type library's display name.
struct Variant {
    std::string dll, clsid, appId, typeLib, iid, appIdName, progId, independent, className, overlayName, number;
};
// The order matters: the re-registration test pairs kVariants[0] with kCross and crossbadge.dll,
// and the per-user test takes kVariants[1] for tickbadge.
const Variant kVariants[] = {
    {"crossbadge", "{C4EFC308-0DDE-42A8-A55D-4F262666B221}", "{711C5B7D-1115-4C8A-A266-B5246A02200A}",
     "{7BBADB05-1B9E-4F68-A1C9-E21BB542C979}", "{94E92B4E-1868-4E14-9E19-EAAB9105AAD0}",
     "TWZaveduVorevaOverlayIconUnsync", "ZaveduVoreva.OverlayIconState1.1", "ZaveduVoreva.OverlayIconState1",
     "ZaveduVorevaOverlayIconState1 Class", kCross, "1"},
    {"tickbadge", "{89E9BB29-F36A-4880-AF5E-97CD4C55A464}", "{EAFA6458-88B7-4454-8F61-F6352FB05C3A}",
     "{94C575F8-4B53-4F98-96F6-0080298BFF22}", "{BA52B0DD-4763-455D-B801-F4D341027C48}",
     "TWZaveduVorevaOverlayIconSync", "ZaveduVoreva.OverlayIconState2.1", "ZaveduVoreva.OverlayIconState2",
     "ZaveduVorevaOverlayIconState2 Class", kTick, "2"},
};

// Joins exit code and output into one string, so a comparison with "0:" demands both success and
// silence, and a failure prints whatever the tool said.
std::string regsvr32(const twtest::TestMachine& m, const std::vector<std::string>& args)
{
    // The program is given by its host path, while the library paths among the arguments stay
    // Windows paths that the tool resolves itself.
    std::vector<std::string> argv{m.host("drive_c/Windows/system32/regsvr32.exe")};
    argv.insert(argv.end(), args.begin(), args.end());
    twtest::RunResult r = m.run(argv);
    return std::to_string(r.exitCode) + ":" + r.out;
}

class Overlay : public ::testing::Test {
protected:
    // Every test of this fixture starts with both libraries registered and the same files on disk,
    // but without journal rows of its own; each test adds those it needs. A failed registration is
    // fatal here, so the test body does not run on a half-registered machine.
    void SetUp() override
    {
        m.pointLayer();
        for (const Variant& v : kVariants)
            ASSERT_EQ(regsvr32(m, {"/s", kInstall + v.dll + ".dll"}), "0:") << v.dll;
        fs::create_directories(m.host("drive_c/Sync/sub"));
        fs::create_directories(m.host("drive_c/Other"));
        for (const char* f : {"Sync/a.txt", "Sync/b.txt", "Sync/c.txt", "Sync/d.txt", "Sync/sub/e.txt", "Other/f.txt",
                              "Other/g.txt", "Other/h.txt"})
            std::ofstream(m.host("drive_c/" + std::string(f))) << "x\n";
    }

    std::string journal() const { return m.databaseDir() + "/tasks.sqlite"; }

    // Opens and closes a connection of its own on each call, so this process holds no handle on
    // the journal when a host is started afterwards. Several statements may be passed at once.
    // `err` stays null on success, which sqlite3_free accepts.
    void sql(const std::string& statements) const
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(journal().c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }

    // SQLite integers are signed 64-bit, so the hash is written as a signed number; one with its
    // top bit set would go in as a negative value.
    static long long hashOf(const std::u16string& path) { return static_cast<long long>(PathHash(path.c_str())); }

    // The path is narrowed character by character and pasted between single quotes, so it must be
    // plain ASCII without a quote. With "insert or replace", a row that collides on a unique key
    // takes the old one's place instead of failing.
    void row(const std::u16string& path, int state) const
    {
        sql("insert or replace into filter (hash, path, state, flags) values (" + std::to_string(hashOf(path)) + ", '" +
            std::string(path.begin(), path.end()) + "', " + std::to_string(state) + ", 0)");
    }

    // The badge of each item of `folder`, as the host shows it ("cross", "tick" or "none").
    std::map<std::string, std::string> badges(const std::string& folder, uid_t asUser = 0) const
    {
        // With "/once" the host finishes by itself, and waiting for its closing line means that
        // the text parsed below is complete.
        twtest::ShellHost host(m.dir(), {folder, "/once"}, asUser);
        EXPECT_NE(host.waitFor("explorer: ended"), std::string::npos) << host.text();
        std::map<std::string, std::string> out;
        std::istringstream in(host.text());
        for (std::string line; std::getline(in, line);) {
            // An item line is indented by two blanks and holds an arrow; others are skipped. For "
            // a.txt -> none" the arrow is at 7, so the name is substr(2, 5), "a.txt", and the
            // badge text starts at 11. Folders come out with a trailing backslash, as in "sub\".
            size_t arrow = line.find(" -> ");
            if (line.rfind("  ", 0) != 0 || arrow == std::string::npos) continue;
            EXPECT_EQ(line.find("changed the path"), std::string::npos) << line;
            std::string what = line.substr(arrow + 4);
            // Just the start of the text is compared, so whatever the host prints after an overlay
            // name does not matter. Text that begins with neither name, such as "none", is kept as
            // it is.
            out[line.substr(2, arrow - 2)] = what.rfind(kCross, 0) == 0 ? "cross" : what.rfind(kTick, 0) == 0 ? "tick" : what;
        }
        return out;
    }

    // gtest builds a new fixture object for each test, so each one gets its own machine and
    // changes to registry or journal do not reach the next.
    twtest::TestMachine m;
};

TEST_F(Overlay, RegistrationWritesEveryListedKeyAndValue)
{
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.dll);
        struct Expect {
            std::string key, value, data;  // value "" is the default value; data "" just needs the key
        };
        const std::string clsidKey = "HKCR\\CLSID\\" + v.clsid;
        const std::vector<Expect> expected = {
            {"HKCR\\AppID\\" + v.appId, "", v.appIdName},
            {"HKCR\\AppID\\" + v.dll + ".DLL", "AppID", v.appId},
            {"HKCR\\" + v.progId, "", v.className},
            {"HKCR\\" + v.progId + "\\CLSID", "", v.clsid},
            {"HKCR\\" + v.independent, "", v.className},
            {"HKCR\\" + v.independent + "\\CLSID", "", v.clsid},
            {"HKCR\\" + v.independent + "\\CurVer", "", v.progId},
            {clsidKey, "", v.className},
            {clsidKey, "AppID", v.appId},
            {clsidKey + "\\ProgID", "", v.progId},
            {clsidKey + "\\VersionIndependentProgID", "", v.independent},
            {clsidKey + "\\Programmable", "", ""},
            {clsidKey + "\\InprocServer32", "", kInstall + v.dll + ".dll"},
            {clsidKey + "\\InprocServer32", "ThreadingModel", "Apartment"},
            {clsidKey + "\\TypeLib", "", v.typeLib},
            {"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers\\" + v.overlayName,
             "", v.clsid},
            {"HKCR\\TypeLib\\" + v.typeLib + "\\1.0", "", "IZaveduVorevaOverlay" + v.number + " Type Library"},
            {"HKCR\\TypeLib\\" + v.typeLib + "\\1.0\\0\\win64", "", kInstall + v.dll + ".dll"},
            {"HKCR\\Interface\\" + v.iid + "\\TypeLib", "", v.typeLib},
        };
        // Three kinds of check: with no data, the key just has to exist; with an empty value name,
        // "/ve" asks for the default value; otherwise "/v" asks for the named one.
        for (const Expect& e : expected) {
            std::vector<std::string> args{"query", e.key};
            if (e.data.empty()) {
                EXPECT_EQ(m.tool("reg", args).exitCode, 0) << e.key;
                continue;
            }
            if (e.value.empty()) args.push_back("/ve");
            else args.insert(args.end(), {"/v", e.value});
            twtest::RunResult r = m.tool("reg", args);
            EXPECT_EQ(r.exitCode, 0) << e.key << " " << e.value << ": " << r.out;
            // The newline closes the match, so the data has to end there. Without it
            // "ZaveduVoreva.OverlayIconState1" would also be found in
            // "ZaveduVoreva.OverlayIconState1.1", and a mixed-up ProgID would pass.
            EXPECT_NE(r.out.find("REG_SZ    " + e.data + "\n"), std::string::npos) << e.key << " " << e.value << ": " << r.out;
        }
        // "Programmable" has no value at all.
        twtest::RunResult programmable = m.tool("reg", {"query", clsidKey + "\\Programmable"});
        EXPECT_EQ(programmable.out.find("REG_"), std::string::npos) << programmable.out;
    }
}

// The whole registry as `reg export` writes it, both hives the handlers touch.
std::string ExportAll(const twtest::TestMachine& m)
{
    // The two exports are joined as raw bytes, without decoding, which is enough to compare two
    // snapshots for equality. "/y" lets a later call in the same test overwrite the files of an
    // earlier one.
    std::string text;
    for (const char* hive : {"HKLM", "HKCU"}) {
        const std::string file = m.host(std::string("export-") + hive + ".reg");
        twtest::RunResult r = m.tool("reg", {"export", hive, file, "/y"});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        text += twtest::ReadFile(file);
    }
    return text;
}

TEST_F(Overlay, RegisteringAgainAndUnregisteringTwiceLeaveTheRegistryAsTheyShould)
{
    // The baseline is the state after the single registration done in SetUp; the later snapshots
    // of a registered machine are compared with it.
    const std::string once = ExportAll(m);
    for (const Variant& v : kVariants) ASSERT_EQ(regsvr32(m, {"/s", kInstall + v.dll + ".dll"}), "0:");
    EXPECT_EQ(ExportAll(m), once) << "registering twice is registering once";

    // What an older registration left below the class and identifier keys goes.
    const std::string overlayKey =
        "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers\\" + kCross;
    // Plants three kinds of leftover: a subkey below the class key, a value in Programmable, and a
    // value in the identifier key. All belong to crossbadge, so registering that library alone has
    // to bring the whole export back to the baseline.
    ASSERT_EQ(m.tool("reg", {"add", "HKCR\\CLSID\\" + std::string(kVariants[0].clsid) + "\\Stale", "/f"}).exitCode, 0);
    ASSERT_EQ(m.tool("reg", {"add", "HKCR\\CLSID\\" + std::string(kVariants[0].clsid) + "\\Programmable", "/v", "old",
                             "/d", "x", "/f"}).exitCode, 0);
    ASSERT_EQ(m.tool("reg", {"add", overlayKey, "/v", "stale", "/d", "x", "/f"}).exitCode, 0);
    ASSERT_EQ(regsvr32(m, {"/s", kInstall + "crossbadge.dll"}), "0:");
    EXPECT_EQ(ExportAll(m), once) << "the class, Programmable and identifier keys are written afresh";

    for (const Variant& v : kVariants) ASSERT_EQ(regsvr32(m, {"/u", "/s", kInstall + v.dll + ".dll"}), "0:");
    const std::string removed = ExportAll(m);
    for (const Variant& v : kVariants)
        for (const std::string& gone : {v.clsid, v.appId, v.typeLib, v.iid, v.progId, v.overlayName, v.dll + ".DLL"})
            EXPECT_EQ(removed.find(gone), std::string::npos) << gone;
    for (const char* parent : {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\AppID]\r\n",
                                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID]\r\n",
                                      "Explorer\\ShellIconOverlayIdentifiers]\r\n"}) {
        // The export is UTF-16, so the heading is widened and then viewed as bytes, two per
        // character, to be searched for in the raw text. The closing bracket and line end make it
        // the parent key's own heading and not that of a subkey.
        std::u16string wide(parent, parent + std::strlen(parent));
        std::string bytes(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
        EXPECT_NE(removed.find(bytes), std::string::npos) << "the parent stays: " << parent;
    }
    // The second round must also end with "0:", so keys that are already gone do not count as an
    // error.
    for (const Variant& v : kVariants) ASSERT_EQ(regsvr32(m, {"/u", "/s", kInstall + v.dll + ".dll"}), "0:");
    EXPECT_EQ(ExportAll(m), removed) << "unregistering twice is unregistering once";
}

// Uses a plain TEST with its own machine, because the Overlay fixture would already have
// registered both libraries.
TEST(OverlayFresh, UnregisteringWhatWasNeverRegisteredChangesNothing)
{
    twtest::TestMachine m;
    const std::string before = ExportAll(m);
    for (const Variant& v : kVariants) EXPECT_EQ(regsvr32(m, {"/u", "/s", kInstall + v.dll + ".dll"}), "0:") << v.dll;
    EXPECT_EQ(ExportAll(m), before);
}

// The expectations amount to this: state 2 gives the tick and state 1 the arrows wherever the item
// lies. Without either state the place decides: inside the sync folder the arrows (c.txt, d.txt),
// outside it nothing (h.txt).
TEST_F(Overlay, EachItemGetsTheBadgeOfItsRowAndPlace)
{
    // The setting in another letter case than the folder on disk.
    sql("insert into settings (name, text) values ('ifolder_path', 'C:\\SYNC')");
    row(u"C:\\Sync\\a.txt", 2);       // synchronised inside: the tick
    row(u"C:\\Sync\\b.txt", 1);       // unsynchronised inside: the arrows
    row(u"C:\\Sync\\c.txt", 0);       // no state inside: the arrows
    row(u"C:\\Sync\\sub", 2);         // a synchronised folder
    row(u"C:\\Sync\\sub\\e.txt", 1);  // one level down
    row(u"C:\\Other\\f.txt", 1);      // unsynchronised outside: the arrows
    row(u"C:\\Other\\g.txt", 2);      // synchronised outside: the tick
    // d.txt and h.txt have no row.
    const std::map<std::string, std::string> sync = {
        {"sub\\", "tick"}, {"a.txt", "tick"}, {"b.txt", "cross"}, {"c.txt", "cross"}, {"d.txt", "cross"}};
    const std::map<std::string, std::string> other = {{"f.txt", "cross"}, {"g.txt", "tick"}, {"h.txt", "none"}};
    // Whole maps are compared, so an item missing from the host's list, or one too many, fails as
    // well as a wrong badge.
    EXPECT_EQ(badges("C:\\Sync"), sync);
    EXPECT_EQ(badges("C:\\Other"), other);
    EXPECT_EQ(badges("C:\\Sync\\sub"), (std::map<std::string, std::string>{{"e.txt", "cross"}}));
    // The sync folder itself has no trailing backslash: without a row it is not inside.
    EXPECT_EQ(badges("C:\\")["Sync\\"], "none");
}

// Explorer runs as the user, who may neither change the service's key nor
// write the journal's folder, while the service keeps the journal open in WAL.
TEST_F(Overlay, AnOrdinaryAccountsShellReadsTheJournalTheServiceHoldsOpen)
{
    // WAL mode is stored in the database file, so the connections opened later by row(), by
    // `service` and by the handlers find it in force.
    sql("pragma journal_mode=wal; insert into settings (name, text) values ('ifolder_path', 'C:\\Sync')");
    row(u"C:\\Sync\\a.txt", 2);
    row(u"C:\\Other\\f.txt", 1);
    sqlite3* service = nullptr;
    ASSERT_EQ(sqlite3_open(journal().c_str(), &service), SQLITE_OK);
    // The write makes SQLite create the -wal and -shm files, and the connection left open keeps
    // them there: when the last connection closes, SQLite normally folds the log back and deletes
    // both. Setting `size` leaves the states under test alone.
    ASSERT_EQ(sqlite3_exec(service, "update filter set size=1", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(fs::exists(journal() + "-shm"));
    ::chmod(m.dir().c_str(), 0755);  // the account may reach the machine
    twtest::ScratchUser user;
    // A name missing from the map yields an empty string, which equals no badge text, so an item
    // that was not listed fails the comparison too.
    EXPECT_EQ(badges("C:\\Sync", user.uid())["a.txt"], "tick");
    EXPECT_EQ(badges("C:\\Sync", user.uid())["b.txt"], "cross");
    EXPECT_EQ(badges("C:\\Other", user.uid())["f.txt"], "cross");
    // Closed only after the last host has run; closing earlier would take away the situation being
    // tested.
    sqlite3_close(service);
}

TEST_F(Overlay, ASettingWithItsBackslashAndAnEmptySetting)
{
    // Neither d.txt nor h.txt has a row, so their badges depend on the folder comparison alone. A
    // setting that ends in a backslash has to give the same answers as one without.
    sql("insert into settings (name, text) values ('ifolder_path', 'C:\\Sync\\')");
    EXPECT_EQ(badges("C:\\Sync")["d.txt"], "cross");
    EXPECT_EQ(badges("C:\\Other")["h.txt"], "none");
    sql("update settings set text='' where name='ifolder_path'");
    EXPECT_EQ(badges("C:\\Sync")["d.txt"], "none") << "an empty setting names no folder";
}

// Makes the journal unusable in one of the ways a handler may find it.
struct Spoil {
    const char* name;
    // Null means that there is nothing to do to the file itself; the test then holds a lock on it
    // while the hosts run.
    void (*apply)(const std::string& file);
};

void Garbage(const std::string& file)
{
    // The file stays readable and of a plausible size but does not begin with SQLite's header.
    // SQLite reads a file lazily, so opening it still succeeds and the first query fails.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(8192, '\x5a');
}

// A journal that opens and answers queries but fails its integrity check:
// the index no longer matches the column it claims to index.
void FailsIntegrity(const std::string& file)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // The index definition is edited directly in sqlite_master, which SQLite allows only under
    // writable_schema; the entries already stored in the index are not rebuilt. Delete mode comes
    // first so that the change lands in the main file and no -wal or -shm file is left for the
    // test's side-file check to find.
    sqlite3_exec(db,
                 "pragma journal_mode=delete; pragma writable_schema=on;"
                 "update sqlite_master set sql='CREATE INDEX filter_path ON filter (size)' where name='filter_path';"
                 "pragma writable_schema=off;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

TEST_F(Overlay, AnUnusableJournalGivesNoBadgeAndIsLeftAsItWas)
{
    const Spoil spoils[] = {
        {"missing", [](const std::string& file) { fs::remove(file); }},
        {"not a database", Garbage},
        {"failing its integrity check", FailsIntegrity},
        {"locked", nullptr},  // held below by an exclusive transaction
    };
    const std::string pristine = m.host("pristine-tasks.sqlite");
    // Copied before any row is added, so each pass of the loop can start from the same journal,
    // even after the pass that deleted or overwrote it.
    fs::copy_file(journal(), pristine);
    for (const Spoil& s : spoils) {
        SCOPED_TRACE(s.name);
        // A fresh journal with a synchronised and an unsynchronised row inside the sync folder.
        fs::copy_file(pristine, journal(), fs::copy_options::overwrite_existing);
        sql("insert into settings (name, text) values ('ifolder_path', 'C:\\Sync')");
        // With a usable journal these rows and the setting would give a.txt the tick and b.txt and
        // f.txt the arrows, so "none" for all of them has to come from the state of the journal.
        row(u"C:\\Sync\\a.txt", 2);
        row(u"C:\\Sync\\b.txt", 1);
        row(u"C:\\Other\\f.txt", 1);
        std::ofstream(journal() + ".gz", std::ios::binary) << "the service's compressed copy";

        if (s.apply) s.apply(journal());
        // False only for the missing journal. Checking it again at the end shows that a handler
        // did not create a new one by opening it.
        const bool present = fs::exists(journal());
        // Read before the lock is taken: closing any descriptor of the file
        // would drop this process's locks on it.
        const std::string bytes = twtest::ReadFile(journal()), copy = twtest::ReadFile(journal() + ".gz");
        sqlite3* holder = nullptr;
        if (!s.apply) {
            ASSERT_EQ(sqlite3_open(journal().c_str(), &holder), SQLITE_OK);
            // In WAL mode readers may go on beside a writer, so the journal is first put in delete
            // mode, where an exclusive transaction shuts them out. The update stays uncommitted
            // until the connection is closed.
            ASSERT_EQ(sqlite3_exec(holder, "pragma journal_mode=delete; pragma locking_mode=exclusive; begin exclusive;"
                                           "update filter set size=1;",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
        }

        for (const char* folder : {"C:\\Sync", "C:\\Other"})
            for (const auto& [item, badge] : badges(folder)) EXPECT_EQ(badge, "none") << folder << "\\" << item;

        // Has to come before the checks below: while the transaction is open its -journal file
        // exists, and reading the journal here would drop the lock.
        if (holder) sqlite3_close(holder);  // rolls the open transaction back
        EXPECT_EQ(fs::exists(journal()), present);
        if (present) {
            EXPECT_EQ(twtest::ReadFile(journal()), bytes);
        }
        EXPECT_EQ(twtest::ReadFile(journal() + ".gz"), copy);
        for (const char* side : {"-wal", "-shm", "-journal"})
            EXPECT_FALSE(fs::exists(journal() + side)) << side;
        fs::remove(journal() + ".gz");
    }
}

TEST_F(Overlay, OnlyTheShellTheRegistrationToolAndTheClassVerifierMayLoadTheLibrary)
{
    struct Host {
        const char* path;  // where the probe program is copied, in the machine's C: drive
        bool accepted;
    };
    // The same probe program is copied to each path, so the path is all that differs between an
    // accepted and a refused host. "Windows/explorer" shows that the extension is part of what
    // must match.
    const Host hosts[] = {
        {"Windows/explorer.exe", true},
        {"Windows/system32/regsvr32.exe", true},
        {"Windows/system32/verclsid.exe", true},
        {"Tools/REGSVR32-COPY.EXE", true},  // folded to lower case first
        {"Tools/myexplorer.exe", true},    // anywhere in the path
        {"explorer.exe/probe.exe", true},  // a folder of that name counts too
        {"Windows/explorer", false},
        {"Windows/system32/rundll32.exe", false},
        {"Tools/probe.exe", false},
    };
    for (const Host& h : hosts) {
        SCOPED_TRACE(h.path);
        const std::string program = m.host(std::string("drive_c/") + h.path);
        fs::create_directories(fs::path(program).parent_path());
        // Overwriting is needed because some of these programs exist already; SetUp ran
        // regsvr32.exe from this very path. The machine's own copy is replaced from here on, which
        // does no harm since the registration is done.
        fs::copy_file(TW_LOAD_PROBE, program, fs::copy_options::overwrite_existing);
        for (const Variant& v : kVariants) {
            twtest::RunResult r = m.run({program, kInstall + v.dll + ".dll"});
            // The probe prints GetLastError() after a failed load. 1114 is what the loader reports
            // when a library's entry point returns FALSE, so this refusal differs from a file that
            // was not found.
            EXPECT_EQ(r.out, h.accepted ? "loaded\n" : "refused 1114\n") << v.dll;  // ERROR_DLL_INIT_FAILED
        }
    }
}

TEST_F(Overlay, RegistrationRunsInTheSystemLocaleAndGivesTheThreadItsOwnBack)
{
    // The name has to contain "regsvr32", or the library would refuse to load into the probe.
    const std::string program = m.host("drive_c/Windows/system32/regsvr32-probe.exe");
    fs::copy_file(TW_LOAD_PROBE, program);
    m.writeSetting("locale.system", "0x0409");
    twtest::RunResult r = m.run({program, kInstall + "tickbadge.dll", "register"});
    // The probe sets its thread to 0x0407 before registering and prints the thread's locale
    // afterwards. The system locale is set to a different value, 0x0409, so a switch that was not
    // undone would show in this line.
    EXPECT_EQ(r.out, "loaded\nregister 0x00000000 locale 0x0407\n");
}

TEST(OverlayFresh, UnderPerUserRegistrationTheTypeLibraryGoesToTheUsersClasses)
{
    // A fresh machine is essential: the fixture's registration would have put the type library
    // under HKCR already, and the check that it is absent there would fail.
    twtest::TestMachine m;
    const std::string program = m.host("drive_c/Windows/system32/regsvr32-probe.exe");
    fs::copy_file(TW_LOAD_PROBE, program);
    const Variant& v = kVariants[1];
    EXPECT_EQ(m.run({program, kInstall + v.dll + ".dll", "register-user"}).out, "loaded\nregister 0x00000000 locale 0x0407\n");
    EXPECT_EQ(m.tool("reg", {"query", "HKCU\\Software\\Classes\\TypeLib\\" + v.typeLib + "\\1.0\\0\\win64"}).exitCode, 0);
    EXPECT_EQ(m.tool("reg", {"query", "HKCU\\Software\\Classes\\Interface\\" + v.iid}).exitCode, 0);
    EXPECT_NE(m.tool("reg", {"query", "HKCR\\TypeLib\\" + v.typeLib}).exitCode, 0);
    EXPECT_EQ(m.tool("reg", {"query", "HKCR\\CLSID\\" + v.clsid + "\\InprocServer32"}).exitCode, 0);
}

// Put together byte by byte, low byte first, so the pointer need not be aligned: the bytes 01 02
// give 0x0201.
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) { return U16(p) | (uint32_t(U16(p + 2)) << 16); }

// Whether pixel (x, y), counted from the top, of an icon image is opaque: its
// alpha for 32-bit images, else its mask bit.
bool Opaque(const uint8_t* dib, int x, int y)
{
    // Icon images are square and the size is taken from the width, because the header's height
    // counts the colour rows and the mask rows together, twice the real height.
    const int size = int(U32(dib + 4)), bits = U16(dib + 14);
    const uint32_t colours = bits == 8 ? 256 : 0;
    // The pixels follow the header, whose first field is its own length, and the palette: 256
    // entries of 4 bytes for 8-bit images, none for 32-bit ones.
    const uint8_t* pixels = dib + U32(dib) + colours * 4;
    // Rows are padded to whole 4-byte units. A 48-pixel row takes 48 bytes at 8 bits, while the
    // 1-bit mask row below takes 8 bytes, not 6.
    const size_t stride = ((size_t(size) * bits + 31) / 32) * 4;
    // Bitmap rows are stored from the bottom up, so y = 0, the top, is the last stored row.
    const int row = size - 1 - y;
    if (bits == 32) return pixels[stride * size_t(row) + size_t(x) * 4 + 3] != 0;
    const uint8_t* mask = pixels + stride * size_t(size);
    const size_t maskStride = ((size_t(size) + 31) / 32) * 4;
    // A set mask bit means transparent, and the leftmost pixel is the highest bit: x = 10 is byte
    // 1, bit 0x20.
    return !(mask[maskStride * size_t(row) + size_t(x / 8)] & (0x80 >> (x % 8)));
}

TEST(OverlayArt, EachLibraryCarriesItsBadgeInTheListedSizesOnlyInTheLowerLeftQuarter)
{
    struct Expect {
        const char* dll;
        int group;
        std::vector<std::pair<int, int>> images;  // size, bits
    };
    const Expect expected[] = {
        {"crossbadge.dll", 211, {{48, 8}, {32, 8}, {16, 8}, {256, 32}, {128, 32}, {48, 32}, {32, 32}, {16, 32}}},
        {"tickbadge.dll", 220, {{48, 8}, {32, 8}, {16, 8}, {256, 32}, {128, 32}, {64, 32}, {48, 32}, {32, 32}, {16, 32}}},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.dll);
        // As data, the library's entry point is not asked, so any process may read it.
        std::string path = twtest::BuildBin(e.dll);
        std::u16string wide(path.begin(), path.end());
        HMODULE m = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(m, nullptr);
        int groups = 0;
        // The callback captures nothing, so the counter's address travels through the LONG_PTR
        // argument; returning TRUE keeps the enumeration going to the end.
        EnumResourceNamesW(m, RT_GROUP_ICON, [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR n) { ++*reinterpret_cast<int*>(n); return TRUE; },
                           reinterpret_cast<LONG_PTR>(&groups));
        EXPECT_EQ(groups, 1) << "the badge is the first and only icon group";
        HRSRC found = FindResourceW(m, MAKEINTRESOURCEW(e.group), RT_GROUP_ICON);
        ASSERT_NE(found, nullptr);
        const auto* dir = static_cast<const uint8_t*>(LockResource(LoadResource(m, found)));
        // A group directory has its image count at offset 4, followed from offset 6 by 14-byte
        // entries. The count is fatal because the loop indexes entries by the expected list, whose
        // order is checked as well.
        ASSERT_EQ(U16(dir + 4), e.images.size());
        for (size_t i = 0; i < e.images.size(); ++i) {
            const uint8_t* entry = dir + 6 + i * 14;
            // The width is a single byte, so 256 is stored as 0. The bit depth is at offset 6 of
            // the entry, and offset 12 holds the id of the RT_ICON resource with the pixels.
            const int size = entry[0] ? entry[0] : 256, bits = U16(entry + 6);
            EXPECT_EQ(std::make_pair(size, bits), e.images[i]) << "image " << i;
            HRSRC image = FindResourceW(m, MAKEINTRESOURCEW(U16(entry + 12)), RT_ICON);
            ASSERT_NE(image, nullptr);
            const auto* dib = static_cast<const uint8_t*>(LockResource(LoadResource(m, image)));
            // Fatal because the loops below, and the offsets in Opaque, rely on the image really
            // having the size its directory entry states.
            ASSERT_EQ(int(U32(dib + 4)), size);
            int inside = 0, outside = 0;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x)
                    if (Opaque(dib, x, y)) ++(x < size / 2 && y >= size / 2 ? inside : outside);
            EXPECT_EQ(outside, 0) << size << " px, " << bits << " bits: opaque outside the lower left quarter";
            // The quarter holds size * size / 4 pixels, so more than half of it must be opaque:
            // for 48 px, more than 288 of 576.
            EXPECT_GT(inside, size * size / 8) << size << " px, " << bits << " bits: the badge fills its quarter";
        }
        FreeLibrary(m);
    }
}

TEST_F(Overlay, TheHostsPictureShowsEachBadgeWhereItBelongs)
{
    sql("insert into settings (name, text) values ('ifolder_path', 'C:\\Sync')");
    row(u"C:\\Sync\\a.txt", 2);
    const std::string picture = m.host("sync.png");
    // The host is started directly because badges() has no way to pass the picture option.
    twtest::ShellHost host(m.dir(), {"C:\\Sync", "/once", "/picture:" + picture});
    ASSERT_NE(host.waitFor("explorer: ended"), std::string::npos) << host.text();
    EXPECT_NE(host.text().find("picture " + picture), std::string::npos) << host.text();
    std::string png = twtest::ReadFile(picture);
    ASSERT_GT(png.size(), 8u);
    // A PNG file starts with an 8-byte signature whose letters follow one leading byte, hence
    // offset 1.
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

// The road of a change to its badge: the engine reports a file synchronised,
// the service marks it in the journal, the shell is told, the badge flips.
TEST(OverlayWithService, TheEnginesSyncStateAndAShellNoticeFlipTheBadge)
{
    // Done before anything is started, since child processes inherit the network namespace of the
    // process that creates them.
    if (!nstest::EnterPrivateNetwork()) GTEST_SKIP() << "needs root (service, network namespace)";
    std::string out = (fs::temp_directory_path() / "tw-overlay-svc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(out.data()), nullptr);
    // Declared outside the inner block, so the machine, whose engine command logs into this
    // folder, is destroyed before the guard.
    twtest::FolderGuard outGone(out);
    std::ofstream(out + "/script") << "sync_state 2 C:\\Sync\\a.txt\n";
    const std::string log = out + "/engine.log";
    {
        twtest::TestMachine m({"--command", "\"C:\\Program Files\\Tidewell\\engine-sim.exe\" --log " + log +
                                                " --script " + out + "/script"});
        m.pointLayer();
        for (const Variant& v : kVariants) ASSERT_EQ(regsvr32(m, {"/s", kInstall + v.dll + ".dll"}), "0:");
        fs::create_directories(m.host("drive_c/Sync"));
        std::ofstream(m.host("drive_c/Sync/a.txt")) << "x\n";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((m.databaseDir() + "/tasks.sqlite").c_str(), &db), SQLITE_OK);
        // The row starts in state 1, so the first badge is the arrows and a later tick can only
        // follow from a changed row. The hash is taken over the lower-case path, while the path
        // column keeps its own case.
        const std::string insert = "insert into settings (name, text) values ('ifolder_path', 'C:\\Sync');"
                                   "insert into filter (hash, path, state, flags) values (" +
                                   std::to_string(static_cast<long long>(PathHash(u"c:\\sync\\a.txt"))) +
                                   ", 'C:\\Sync\\a.txt', 1, 16384)";
        ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);

        m.startSvcmgr();
        m.createKeelhost();
        ASSERT_EQ(m.tool("sc", {"start", "keelhost"}).exitCode, 0);
        ASSERT_TRUE(m.waitState("keelhost", "RUNNING"));
        // A handler whose journal was busy when the host asked for its icon
        // (the service writes it while it starts) has no journal for its whole
        // life, as in Explorer: start the host again, as a user would restart
        // Explorer, until the handlers found the journal.
        std::unique_ptr<twtest::ShellHost> shell;
        // Keeps the position that the wait for "listening for change notices" returned, so the
        // final search starts there and not in the first listing.
        size_t at = std::string::npos;
        for (int attempt = 0; attempt < 10; ++attempt) {
            shell = std::make_unique<twtest::ShellHost>(m.dir(), std::vector<std::string>{"C:\\Sync"});
            at = shell->waitFor("listening for change notices");
            ASSERT_NE(at, std::string::npos) << shell->text();
            if (shell->text().find("a.txt -> " + kCross) != std::string::npos) break;
            shell->stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        twtest::ShellHost& host = *shell;
        EXPECT_NE(host.text().find("a.txt -> " + kCross), std::string::npos) << host.text();

        // The service's 20-second pause before it connects to the engine, then the script.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Notifying the shell before the engine's report was answered could show the old badge, so
        // the log is polled for up to 60 seconds. The assertion after it demands that the reply
        // directly follows the scripted command.
        while (twtest::ReadFile(log).find("< ok") == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_NE(twtest::ReadFile(log).find("> sync_state 2 C:\\Sync\\a.txt\n< ok"), std::string::npos)
            << twtest::ReadFile(log);
        // The tray's part: tell the shell that the item changed.
        SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHA | SHCNF_FLUSH, "C:\\Sync\\a.txt", nullptr);
        // SHCNF_FLUSH makes SHChangeNotify return only after the notice has been delivered, so the
        // text is searched without a further wait. Notice and new badge must stand on consecutive
        // lines.
        EXPECT_NE(host.text().find("notice updateitem C:\\Sync\\a.txt\n  a.txt -> " + kTick, at), std::string::npos)
            << host.text();
        host.stop();
        ASSERT_EQ(m.tool("sc", {"stop", "keelhost"}).exitCode, 0);
        ASSERT_TRUE(m.waitState("keelhost", "STOPPED"));
    }
}

}  // namespace
