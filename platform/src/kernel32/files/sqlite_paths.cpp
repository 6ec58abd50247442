// SQLite sees the machine's DOS paths: the default VFS becomes a thin wrapper
// over the host's that maps a DOS name (C:\..., \\?\C:\..., \Device\...) to the
// host file when SQLite makes the full path name. Every file SQLite derives
// from that name (journal, WAL, shared memory) is then a host name already.
// Host names pass through unchanged, so the layer's own databases are unaffected.
#include <sqlite3.h>

#include <cstring>
#include <optional>
#include <string>

#include "tw/paths.h"
#include "tw/text.h"

#include "sqlite_paths.h"

namespace {

sqlite3_vfs* hostVfs;
sqlite3_vfs dosVfs;

bool isDosName(const char* name)
{
    if (!name || !*name || name[0] == '/') return false;
    bool letter = (name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z');
    if (letter && name[1] == ':' && (name[2] == 0 || name[2] == '\\' || name[2] == '/')) return true;
    return std::strncmp(name, "\\\\?\\", 4) == 0 || std::strncmp(name, "\\Device\\", 8) == 0 ||
           std::strncmp(name, "\\??\\", 4) == 0;
}

int fullPathname(sqlite3_vfs*, const char* name, int nOut, char* zOut)
{
    if (!isDosName(name)) return hostVfs->xFullPathname(hostVfs, name, nOut, zOut);
    std::optional<std::string> host = tw::dosToHost(tw::widen(name));
    if (!host || static_cast<int>(host->size()) >= nOut) return SQLITE_CANTOPEN;
    std::memcpy(zOut, host->c_str(), host->size() + 1);
    return SQLITE_OK;
}

}  // namespace

namespace tw {

void registerSqliteDosPaths()
{
    static bool done = [] {
        sqlite3_initialize();
        // A library built with its own copy of the layer (an in-process
        // server) finds the program's mapping in place and keeps to it: its
        // own would vanish with the library when it is unloaded.
        if (sqlite3_vfs_find("tw-dos")) return true;
        hostVfs = sqlite3_vfs_find(nullptr);
        if (!hostVfs) return false;
        // Same file object, same application data: only the name mapping differs.
        dosVfs = *hostVfs;
        dosVfs.pNext = nullptr;
        dosVfs.zName = "tw-dos";
        dosVfs.xFullPathname = &fullPathname;
        return sqlite3_vfs_register(&dosVfs, 1) == SQLITE_OK;
    }();
    (void)done;
}

}  // namespace tw

// Installed before main in every program and library that links kernel32:
// its library names this symbol at link time (see its CMakeLists.txt), so this
// object is always linked, whatever else of the layer the program calls.
extern "C" const bool twSqliteDosPaths = (tw::registerSqliteDosPaths(), true);
