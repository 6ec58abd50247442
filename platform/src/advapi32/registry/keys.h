// Key resolution shared by the registry calls: handles, hive roots, the
// 32-bit view and the access rules.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store.h"
#include "winreg.h"

namespace tw::reg {

// A key path from a hive root: "M" (HKEY_LOCAL_MACHINE) or "U" (HKEY_USERS)
// then one component per level, each as the caller spelled it (disp) and
// folded (fold). The folded components joined by '\' are the key's unique
// "path" in the database.
struct Target {
    std::vector<std::string> disp;
    std::vector<std::string> fold;
    std::string path() const;
};

// What a handle (real or predefined) stands for at the start of a call.
struct Base {
    int64_t id = 0;  // 0: a predefined root that does not exist yet
    // Shared with the handle, never changed: a call on an open key copies no path.
    std::shared_ptr<const Target> target;
    REGSAM access = 0;
    bool view32 = false;
    bool predefined = false;
    uid_t euid = 0;  // the caller's effective user, looked up once for the call
};

// What a handle stands for, without looking at any store: the key's id for
// an open key, 0 for a predefined root.
LONG describeHandle(HKEY h, Base& out);
// Within a session on the base's store: a predefined root's id (0 while it
// does not exist), ERROR_KEY_DELETED for an open key deleted since.
LONG resolveBase(Session& s, Base& b);
// Appends `sub` (may be null or empty) to the base's path.
LONG appendSubKey(const Base& b, const char16_t* sub, Target& out);
// Applies the 32-bit view: HKLM\Software\X -> HKLM\Software\WOW6432Node\X.
void redirect32(Target& t);
bool wantsView32(const Base& b, REGSAM sam);
// The rights granted on `t` for `desired`; false when the caller may not
// have them.
bool grantAccess(const Target& t, REGSAM desired, REGSAM& granted);
// The store a key path lives in.
inline StoreId storeOf(const Target& t) { return storeOf(t.fold); }

int64_t lookupKey(Session& s, const std::string& path);
bool keyExists(Session& s, int64_t id);
// Creates every missing level of `t`; `created` tells whether the last one
// was new.
bool createKeyPath(Session& s, const Target& t, const std::string* cls, int64_t& id, bool& created);
HKEY newKeyHandle(int64_t id, const Target& t, REGSAM access, bool view32);
// False for a handle that is not an open key.
bool closeKeyHandle(HKEY h);

// The hive roots and HKCR's home are never deleted by a call.
bool isProtectedKey(const std::string& path);
bool holdsProtectedKey(const std::string& path);

}  // namespace tw::reg
