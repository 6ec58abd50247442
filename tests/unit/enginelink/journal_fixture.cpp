/*
 * Builds a temporary machine on disk and puts the service's process-wide state on top of it, then
 * takes both down again. The constructor first creates the two databases from the schema files
 * through plain SQLite, and only then opens them through Database and fills the globals. Queries
 * of the tests go through separate connections, so they see what has been committed. Because the
 * state is global, one Journal can exist at a time, and threads that use it must have ended before
 * it is destroyed.
 */
#include "journal_fixture.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "SideFiles.h"
#include "globals.h"
#include "pathhash.h"
#include "tw/text.h"

namespace fs = std::filesystem;

namespace enginetest {

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void runScript(const std::string& file, const std::string& script, bool utf16)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + file);
    // The encoding can only be chosen before the first table exists, so this must run ahead of the
    // script.
    if (utf16) sqlite3_exec(db, "PRAGMA encoding = \"UTF-16\"", nullptr, nullptr, nullptr);
    char* err = nullptr;
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // Copied first, because the message is freed before the exception is thrown.
        std::string e = err ? err : "?";
        sqlite3_free(err);
        sqlite3_close(db);
        throw std::runtime_error("schema: " + e);
    }
    sqlite3_close(db);
}

// Allocated with new[] to match the delete[] in the Journal destructor.
LPWSTR dup(const std::u16string& s)
{
    LPWSTR p = new WCHAR[s.size() + 1];
    for (size_t i = 0; i < s.size(); ++i) p[i] = static_cast<WCHAR>(s[i]);
    p[s.size()] = 0;
    return p;
}

}  // namespace

// Test text goes through the layer's own conversions.
std::u16string u16(const std::string& s) { return tw::widen(s); }
std::string u8(const std::u16string& s) { return tw::narrow(std::u16string_view(s)); }

unsigned long long hashOf(const std::string& path)
{
    std::u16string w = u16(path);
    return PathHashN(reinterpret_cast<const WCHAR*>(w.c_str()), w.size());
}

std::string stored(const std::string& path)
{
    // Hashes of 2^63 and above become negative: 18446744073709551611 is stored as -5.
    return std::to_string(static_cast<long long>(hashOf(path)));
}

Journal::Journal() : scratch_("enginelink"), dir_(scratch_.dir())
{
    fs::create_directories(dir_ + "/drive_c/db");
    fs::create_directories(dir_ + "/drive_d");
    // The link target is relative to the dosdevices folder, which ScratchMachine must already have
    // made.
    fs::create_directory_symlink("../drive_d", dir_ + "/dosdevices/d:");

    // The environment variable wins over the path compiled in.
    const char* src = std::getenv("TW_SOURCE_DIR");
    std::string schema = std::string(src ? src : TW_SOURCE_DIR_DEFAULT) + "/common/schema/";
    runScript(dir_ + "/drive_c/db/tasks.sqlite", readFile(schema + "tasks.sql"), true);
    runScript(dir_ + "/drive_c/db/common.sqlite", readFile(schema + "common.sql"), false);

    StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    installFolder = dup(u"C:\\Program Files\\Tidewell");
    commonDb = new Database(TEXT("C:\\db"), TEXT("common.sqlite"));
    commonDb->Open();
    commonDb->ExecRaw(TEXT("PRAGMA journal_mode=WAL"));
    commonDb->ExecRaw(TEXT("PRAGMA synchronous = 1"));
    tasksDb = new Database(TEXT("C:\\db"), TEXT("tasks.sqlite"));
    tasksDb->Open();
    tasksDb->ExecRaw(TEXT("PRAGMA encoding = \"UTF-16\""));
    tasksDb->ExecRaw(TEXT("PRAGMA journal_mode=WAL"));
    tasksDb->ExecRaw(TEXT("PRAGMA synchronous = 1"));
}

Journal::~Journal()
{
    // Goes through the addresses of the globals so that each can be reset to null after its
    // delete.
    for (Database** db : {&tasksDb, &commonDb}) {
        if (!*db) continue;
        (*db)->Close();
        delete *db;
        *db = nullptr;
    }
    delete[] syncFolderPath;
    syncFolderPath = nullptr;
    syncFolderLength = 0;
    syncFolderHash = 0;
    delete[] installFolder;
    installFolder = nullptr;
    CloseHandle(StopEvent);
    StopEvent = nullptr;
}

std::string Journal::host(const std::string& dos) const
{
    // Drops the drive letter and colon: "D:\Sync\a.txt" becomes drive_d/Sync/a.txt below the
    // scratch folder. A text shorter than two characters throws.
    std::string rest = dos.substr(2);
    for (char& c : rest)
        if (c == '\\') c = '/';
    char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(dos[0])));
    return dir_ + "/drive_" + drive + rest;
}

void Journal::makeFile(const std::string& dos) const
{
    std::string h = host(dos);
    fs::create_directories(fs::path(h).parent_path());
    std::ofstream(h) << "x";
}

void Journal::makeDir(const std::string& dos) const { fs::create_directories(host(dos)); }

Rows Journal::tasks(const std::string& sql) const { return QueryRows(dir_ + "/drive_c/db/tasks.sqlite", sql); }
Rows Journal::common(const std::string& sql) const { return QueryRows(dir_ + "/drive_c/db/common.sqlite", sql); }

bool Journal::tasksIntact() const
{
    Rows r = tasks("pragma integrity_check");
    // SQLite answers with the single row "ok" when it finds nothing wrong, and with descriptions
    // of the problems otherwise.
    return r.size() == 1 && r[0][0] == "ok";
}

void Journal::setSyncFolder(const std::string& dos) const
{
    std::u16string w = u16(dos);
    SetSyncFolder(reinterpret_cast<LPCWSTR>(w.c_str()), w.size());
}

void Journal::stop() const { SetEvent(StopEvent); }

}  // namespace enginetest
