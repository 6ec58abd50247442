// Where each hive's database file lives and who may open it. The machine's
// file (HKLM, HKCR, HKU itself) is root's and read by everyone; each user's
// HKCU is a file of that user's own. See docs/registry.md.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw::reg {

// Which database file holds a key.
struct StoreId {
    bool user = false;  // false: the machine's file
    uint32_t uid = 0;   // the user's id when `user`
    bool operator==(const StoreId&) const = default;
};

// A user id as HKEY_USERS names it: plain decimal digits, no sign and no
// leading zero ("0", "1000"). False for anything else (".DEFAULT", "007").
bool parseUid(std::string_view s, uint32_t& uid);

// The store of a folded key path ("M", "M\\SOFTWARE", "U", "U\\1000\\...").
// HKEY_USERS itself and its subkeys that are not user ids stay in the
// machine's file.
StoreId storeOf(const std::vector<std::string>& fold);

// False when this process, of effective user `euid`, may not look into the
// store at all: another user's file, for anyone but root.
bool mayReach(StoreId st, uid_t euid);

// For root working on another user's file: this thread's file-system
// identity is that user's while the object lives, so nothing the user placed
// in their folder (a link, a planted journal) can make root read or write
// what the user could not. Does nothing in every other case. `euid` is the
// process's effective user.
class ActingAs {
public:
    ActingAs(StoreId st, uid_t euid);
    ~ActingAs();
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;

private:
    bool switched_ = false;
    int oldUid_ = 0;
    int oldGid_ = 0;
};

enum class FileState {
    Ready,   // `path` names the store's file, checked
    Absent,  // no file yet and not asked to (or not allowed to) make it
    Denied,  // something on the way is not owned as it must be
    Failed,  // a host error other than a refusal
    Damaged, // the file is there but empty: not a registry, and not made new behind anyone's back
};

// Finds the store's file, checking the owner of every folder and file on the
// way; with `create`, makes what is missing (folders, then the file complete
// with its schema, put in place in one step). Run as the identity that will
// open the file (inside ActingAs).
FileState prepareStore(StoreId st, bool create, std::string& path);

// The machine's file is root's alone (0600): a reader's lock on it would hold
// root's writes back for as long as the reader liked. Everyone else reads a
// copy of it, <machine>/registry-read.sqlite (0644), which root replaces whole
// after each change and never writes in place, so no reader can hold a writer
// back. Root publishes the copy from its connection to the machine's file;
// false when it could not (the old copy stays, and the next change or root's
// next open tries again).
bool publishMachineView(sqlite3* machine);
// True when the copy is missing or older than the machine's file.
bool machineViewStale();

// Makes <machine>/users/ (sticky, writable by all) when it is missing. Run as
// the process's own identity, before ActingAs, so that root's folder is root's.
void ensureUsersFolder();

// SQL that makes a store's tables and hive roots; safe to run again.
const char* schemaOf(StoreId st);
// The hive root row every store of that kind holds.
int64_t rootIdOf(StoreId st);

// The users that have a registry of their own (a folder under users/ owned
// by them), by name, with the folder's last change in FILETIME ticks.
struct UserHive {
    std::string name;
    int64_t mtime = 0;
};
std::vector<UserHive> listUserHives();

}  // namespace tw::reg
