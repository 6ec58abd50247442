// twprovision: makes an emulated machine ready for the system, standing in for
// the product's installer. It lays the drive links and folders, the product's
// registry values, the two journal databases with their tables, the layer's
// tools in C:\Windows\system32 and the system's programs in the install folder.
// See docs/provisioning.md.
#include <windows.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "schema_sql.h"
#include "tw/machine.h"
#include "tw/paths.h"
#include "tw/registry.h"
#include "tw/text.h"

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string machine;
    std::string bin;
    std::string install = "C:\\Program Files\\Tidewell";
    bool installValue = true;
    std::string command;
    bool commandValue = true;
    std::vector<std::pair<char, std::string>> drives;
    bool force = false;
};

[[noreturn]] void Fail(const std::string& message, int code = 1)
{
    std::fprintf(stderr, "twprovision: %s\n", message.c_str());
    std::exit(code);
}

void Usage(FILE* out)
{
    std::fputs(
        "usage: twprovision [options]\n"
        "  --machine DIR        machine folder (default: $TW_MACHINE or /var/lib/tidewell/machine)\n"
        "  --bin DIR            folder of the built programs (default: this program's folder)\n"
        "  --install PATH       DOS path of the install folder (default: C:\\Program Files\\Tidewell)\n"
        "  --no-install-value   do not write the registry value \"install\"\n"
        "  --command TEXT       the engine's command line (registry value \"command\")\n"
        "  --no-command         do not write the registry value \"command\"\n"
        "  --drive L=HOSTDIR    add drive L: pointing at HOSTDIR (repeatable)\n"
        "  --force              recreate the journal databases even if they exist\n",
        out);
}

Options Parse(int argc, char** argv)
{
    Options o;
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) Fail(std::string("option ") + argv[i] + " needs a value (see --help)", 2);
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            std::exit(0);
        } else if (a == "--machine") {
            o.machine = value(i);
        } else if (a == "--bin") {
            o.bin = value(i);
        } else if (a == "--install") {
            o.install = value(i);
        } else if (a == "--no-install-value") {
            o.installValue = false;
        } else if (a == "--command") {
            o.command = value(i);
        } else if (a == "--no-command") {
            o.commandValue = false;
        } else if (a == "--drive") {
            std::string d = value(i);
            if (d.size() < 3 || d[1] != '=' || !std::isalpha(static_cast<unsigned char>(d[0])))
                Fail("bad drive '" + d + "': expected L=HOSTDIR, for example d=/mnt/data", 2);
            char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(d[0])));
            if (letter == 'c') Fail("drive c: is the machine's own drive_c and cannot be redirected", 2);
            if (!fs::is_directory(d.substr(2))) Fail("drive " + d.substr(0, 1) + ": folder '" + d.substr(2) + "' does not exist", 2);
            o.drives.emplace_back(letter, fs::absolute(d.substr(2)).string());
        } else {
            Fail("unknown option '" + a + "' (see --help)", 2);
        }
    }
    if (o.machine.empty()) o.machine = tw::machineDir();
    if (o.bin.empty()) o.bin = fs::read_symlink("/proc/self/exe").parent_path().string();
    if (o.install.size() < 3 || !std::isalpha(static_cast<unsigned char>(o.install[0])) || o.install[1] != ':' ||
        o.install[2] != '\\')
        Fail("bad install folder '" + o.install + "': expected an absolute DOS path such as C:\\Program Files\\Tidewell", 2);
    if (o.command.empty())
        o.command = "\"" + o.install + "\\engine-sim.exe\" --backup";
    return o;
}

// The machine folder decides what root later runs (svcmgr starts the programs
// of the install folder as root), so nobody but the account provisioning it
// may own or change it, or any folder above it that could move it away.
void CheckMachineFolder(const fs::path& machine)
{
    const uid_t me = geteuid();
    struct stat st {};
    for (fs::path up = machine.parent_path();; up = up.parent_path()) {
        if (::stat(up.c_str(), &st) == 0) {
            // A shared folder with the sticky bit (/tmp) lets nobody move another's entries.
            bool openToOthers = (st.st_mode & 022) && !(st.st_mode & S_ISVTX);
            if ((st.st_uid != 0 && st.st_uid != me) || openToOthers)
                Fail("refusing the machine folder " + machine.string() + ": the folder above it, " + up.string() +
                     ", can be changed by another account");
        } else if (errno != ENOENT) {
            Fail("cannot examine " + up.string() + ": " + std::strerror(errno));
        }
        if (up == up.root_path() || up.empty()) break;
    }
    if (::lstat(machine.c_str(), &st) != 0) {
        if (errno != ENOENT) Fail("cannot examine " + machine.string() + ": " + std::strerror(errno));
        return;  // made below, with our own mode
    }
    if (!S_ISDIR(st.st_mode)) Fail(machine.string() + " is not a folder");
    if (st.st_uid != me)
        Fail("refusing the machine folder " + machine.string() + ": it belongs to uid " + std::to_string(st.st_uid) +
             ", not to the account provisioning it");
    if (st.st_mode & 022) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        Fail("refusing the machine folder " + machine.string() + ": others may write to it (mode " + mode + ")");
    }
}

// Every folder of the machine is made and kept at 0755, whatever the umask,
// and one that someone else owns is refused: an ordinary user who could
// write there could replace a program that root runs.
void MakeDirs(const fs::path& p, const fs::path& machine)
{
    fs::path at;
    for (const fs::path& part : p) {
        at /= part;
        if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
            Fail("cannot create " + at.string() + ": " + std::strerror(errno));
        auto [end, _] = std::mismatch(machine.begin(), machine.end(), at.begin(), at.end());
        if (end != machine.end()) continue;  // above the machine folder: checked before
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) Fail("cannot examine " + at.string() + ": " + std::strerror(errno));
        if (S_ISLNK(st.st_mode) && at == machine / "drive_c") Fail(at.string() + " is a link; the machine's drive C: must be a folder");
        if (S_ISLNK(st.st_mode)) continue;  // a drive link (dosdevices), laid by us
        if (!S_ISDIR(st.st_mode)) Fail(at.string() + " is not a folder");
        if (st.st_uid != geteuid()) Fail("refusing " + at.string() + ": it belongs to uid " + std::to_string(st.st_uid));
        if ((st.st_mode & 07777) != 0755 && ::chmod(at.c_str(), 0755) != 0)
            Fail("cannot set the mode of " + at.string() + ": " + std::strerror(errno));
    }
}

void Link(const fs::path& link, const fs::path& target)
{
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(target, link, ec);
    if (ec) Fail("cannot link " + link.string() + " -> " + target.string() + ": " + ec.message());
}

// Copies rather than links: a program finds its own folder through its real
// path, and an installed program lives in the install folder.
bool CopyProgram(const fs::path& from, const fs::path& to)
{
    if (!fs::exists(from)) return false;
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(to, static_cast<fs::perms>(0755), ec);
    if (ec) Fail("cannot copy " + from.string() + " to " + to.string() + ": " + ec.message());
    return true;
}

fs::path HostOf(const std::string& dos)
{
    auto host = tw::dosToHost(tw::widen(dos));
    if (!host) Fail("the DOS path " + dos + " is not on a drive of the machine");
    return *host;
}

void SetString(HKEY key, const char16_t* name, const std::string& value)
{
    std::u16string w = tw::widen(value);
    LONG rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                             static_cast<DWORD>((w.size() + 1) * sizeof(char16_t)));
    if (rc != ERROR_SUCCESS) Fail("cannot write registry value " + tw::narrow(name) + " (error " + std::to_string(rc) + ")");
}

void WriteRegistry(const Options& o)
{
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TWZaveduVoreva", 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr);
    if (rc == ERROR_ACCESS_DENIED) Fail("writing HKLM needs root (error 5, access denied)");
    if (rc != ERROR_SUCCESS) Fail("cannot create HKLM\\Software\\TWZaveduVoreva (error " + std::to_string(rc) + ")");
    if (o.commandValue) SetString(key, u"command", o.command);
    else RegDeleteValueW(key, u"command");
    if (o.installValue) SetString(key, u"install", o.install);
    else RegDeleteValueW(key, u"install");
    RegCloseKey(key);
}

void CreateDatabase(const fs::path& file, const char* schema, bool utf16, bool force)
{
    if (fs::exists(file) && !force) return;
    for (const char* suffix : {"", "-wal", "-shm", ".gz"}) {
        std::error_code ec;
        fs::remove(file.string() + suffix, ec);
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Fail("cannot create " + file.string());
    char* err = nullptr;
    // The encoding is fixed when the first table is created, so it goes first.
    std::string sql = std::string(utf16 ? "PRAGMA encoding = \"UTF-16\";" : "") + schema;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : "unknown error";
        sqlite3_free(err);
        sqlite3_close(db);
        Fail("cannot create the tables of " + file.string() + ": " + message);
    }
    sqlite3_close(db);
    // Read by the overlay handlers in every user's Explorer, written only by the service.
    if (::chmod(file.c_str(), 0644) != 0) Fail("cannot set the mode of " + file.string() + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv)
{
    Options o = Parse(argc, argv);
    // What the layer makes along the way (the registry's files, journals) gets
    // no more than 0755/0644 either, whatever umask the caller has.
    ::umask(022);
    setenv("TW_MACHINE", o.machine.c_str(), 1);
    // Resolved, as the layer resolves the drive links when it names host paths.
    fs::path machine = fs::weakly_canonical(fs::absolute(o.machine));
    if (machine.filename().empty()) machine = machine.parent_path();
    const fs::path bin = o.bin;

    CheckMachineFolder(machine);
    // Provisioning may make a registry anew where an empty file stands.
    tw::setRegistryProvisioning(true);
    MakeDirs(machine / "dosdevices", machine);
    MakeDirs(machine / "drive_c", machine);
    Link(machine / "dosdevices" / "c:", "../drive_c");
    for (const auto& [letter, dir] : o.drives)
        Link(machine / "dosdevices" / (std::string(1, letter) + ":"), dir);

    // The layer's tools, where Windows keeps its own.
    const fs::path system32 = HostOf("C:\\Windows\\system32");
    MakeDirs(system32, machine);
    int tools = 0;
    for (const char* tool : {"svcmgr", "sc", "reg", "fltmc", "rundll32", "regsvr32", "explorer", "vssvc"})
        tools += CopyProgram(bin / tool, system32 / (std::string(tool) + ".exe"));
#ifdef TW_ZLIB_LIBRARY
    Link(system32 / "zlibwapi.dll", TW_ZLIB_LIBRARY);
#endif
#ifdef TW_DUMP_LIBRARY
    if (fs::exists(TW_DUMP_LIBRARY)) Link(system32 / "dbghelp.dll", TW_DUMP_LIBRARY);
#endif

    // The install folder with the system's programs, as the installer lays them.
    const fs::path install = HostOf(o.install);
    MakeDirs(install / "settings" / "database", machine);
    int programs = 0;
    for (const char* program : {"keelhost.exe", "tallyflt.sys", "shellkick.exe"})
        programs += CopyProgram(bin / program, install / program);
    if (fs::exists(fs::path(TW_SOURCE_DIR) / "modules-win/tallyflt/tallyflt.inf"))
        CopyProgram(fs::path(TW_SOURCE_DIR) / "modules-win/tallyflt/tallyflt.inf", install / "tallyflt.inf");
    CopyProgram(bin / "engine-sim", install / "engine-sim.exe");

    WriteRegistry(o);

    const fs::path databases = install / "settings" / "database";
    CreateDatabase(databases / "common.sqlite", kCommonSchema, false, o.force);
    CreateDatabase(databases / "tasks.sqlite", kTasksSchema, true, o.force);

    std::printf("twprovision: machine %s ready\n", machine.c_str());
    std::printf("  C:\\Windows\\system32: %d layer tools%s%s\n", tools,
                fs::exists(system32 / "zlibwapi.dll") ? ", zlibwapi.dll" : "",
                fs::exists(system32 / "dbghelp.dll") ? ", dbghelp.dll" : "");
    std::printf("  %s: %d programs, settings\\database with common.sqlite and tasks.sqlite\n", o.install.c_str(), programs);
    std::printf("  HKLM\\Software\\TWZaveduVoreva (32-bit view): command=%s%s\n",
                o.commandValue ? o.command.c_str() : "(none)",
                o.installValue ? (" install=" + o.install).c_str() : "");
    return 0;
}
