/*
 * Turns a registry handle and a subkey string into a folded path, a set of rights and a row id in
 * the keys table. describeHandle fills a Base without a database, appendSubKey and redirect32
 * build a Target from it, and grantAccess judges rights from that path and the effective user
 * alone. The functions taking a Session then find or create the row. newKeyHandle keeps the
 * outcome in a KeyObject, which describeHandle reads back when the handle is used again.
 */
#include "keys.h"

#include <unistd.h>

#include "tw/object.h"
#include "tw/text.h"

namespace tw::reg {

namespace {

struct KeyObject : tw::Object {
    int64_t id = 0;
    std::shared_ptr<const Target> target;
    REGSAM access = 0;
    bool view32 = false;
};

std::shared_ptr<const Target> hiveTarget(const char* hive, std::initializer_list<std::string> rest)
{
    auto t = std::make_shared<Target>();
    t->disp.push_back(hive);
    t->fold.push_back(hive);
    for (const std::string& c : rest) {
        t->disp.push_back(c);
        t->fold.push_back(foldName(c));
    }
    return t;
}

std::string userKeyName(uid_t euid)
{
    return std::to_string(static_cast<unsigned long>(euid));
}

constexpr REGSAM kViewBits = KEY_WOW64_32KEY | KEY_WOW64_64KEY;

REGSAM mapGeneric(REGSAM d)
{
    // The view bits choose a path, not a right; left in, they would fail grantAccess's test
    // against the allowed mask. MAXIMUM_ALLOWED passes through because grantAccess looks for it.
    REGSAM out = d & ~(kViewBits | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | SYNCHRONIZE);
    if (d & GENERIC_READ) out |= KEY_READ;
    if (d & GENERIC_EXECUTE) out |= KEY_EXECUTE;
    if (d & GENERIC_WRITE) out |= KEY_WRITE;
    if (d & GENERIC_ALL) out |= KEY_ALL_ACCESS;
    return out;
}

}  // namespace

std::string Target::path() const
{
    std::string p;
    for (size_t i = 0; i < fold.size(); ++i) {
        if (i) p += '\\';
        p += fold[i];
    }
    return p;
}

LONG describeHandle(HKEY h, Base& out)
{
    out = Base();
    out.euid = ::geteuid();
    bool root = out.euid == 0;
    out.predefined = true;
    if (h == HKEY_LOCAL_MACHINE) {
        static const auto hklm = hiveTarget("M", {});
        out.target = hklm;
        out.access = root ? KEY_ALL_ACCESS : KEY_READ;
    } else if (h == HKEY_USERS) {
        static const auto hku = hiveTarget("U", {});
        out.target = hku;
        out.access = root ? KEY_ALL_ACCESS : KEY_READ;
    } else if (h == HKEY_CLASSES_ROOT) {
        static const auto hkcr = hiveTarget("M", {"SOFTWARE", "Classes"});
        out.target = hkcr;
        out.access = root ? KEY_ALL_ACCESS : KEY_READ;
    } else if (h == HKEY_CURRENT_USER) {
        // Built on each call, unlike the static roots above, because it depends on the effective
        // user.
        out.target = hiveTarget("U", {userKeyName(out.euid)});
        out.access = KEY_ALL_ACCESS;
    } else {
        tw::Ref<KeyObject> k(tw::refHandleAs<KeyObject>(reinterpret_cast<HANDLE>(h)));
        if (!k) return ERROR_INVALID_HANDLE;
        out.predefined = false;
        out.id = k->id;
        out.target = k->target;
        out.access = k->access;
        out.view32 = k->view32;
    }
    return ERROR_SUCCESS;
}

LONG resolveBase(Session& s, Base& b)
{
    if (b.predefined) {
        // A missing root gives id 0, not an error, so the caller can tell it from a deleted key.
        b.id = lookupKey(s, b.target->path());
        return ERROR_SUCCESS;
    }
    // Ids are AUTOINCREMENT and so not reused: a key deleted and made again under the same path
    // has a new id, and the old handle still reports deletion.
    return keyExists(s, b.id) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

LONG appendSubKey(const Base& b, const char16_t* sub, Target& out)
{
    // Works on a copy, since the base's Target is shared with the open handle.
    out = *b.target;
    if (!sub || !*sub) return ERROR_SUCCESS;
    if (*sub == u'\\') return ERROR_BAD_PATHNAME;
    std::u16string_view rest(sub);
    while (!rest.empty()) {
        size_t cut = rest.find(u'\\');
        std::u16string_view part = rest.substr(0, cut);
        // A doubled or trailing separator adds no level.
        if (!part.empty()) {
            // Counted in UTF-16 units, before narrowing. On this error `out` already holds the
            // components before the long one.
            if (part.size() > 255) return ERROR_INVALID_PARAMETER;
            std::string name = tw::narrow(part);
            out.fold.push_back(foldName(name));
            out.disp.push_back(std::move(name));
        }
        if (cut == std::u16string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return ERROR_SUCCESS;
}

void redirect32(Target& t)
{
    // Classes has its own home and a path already in the 32-bit tree stays.
    if (t.fold.size() >= 3 && t.fold[0] == "M" && t.fold[1] == "SOFTWARE" && t.fold[2] != "CLASSES" &&
        t.fold[2] != "WOW6432NODE") {
        // Both lists grow at the same index, as createKeyPath pairs them by position:
        // M\SOFTWARE\ACME becomes M\SOFTWARE\WOW6432NODE\ACME. M\SOFTWARE itself has two
        // components and stays.
        t.fold.insert(t.fold.begin() + 2, "WOW6432NODE");
        t.disp.insert(t.disp.begin() + 2, "WOW6432Node");
    }
}

bool wantsView32(const Base& b, REGSAM sam)
{
    // With both bits set the 32-bit view wins; with neither, the handle's own view carries on.
    if (sam & KEY_WOW64_32KEY) return true;
    if (sam & KEY_WOW64_64KEY) return false;
    return b.view32;
}

bool grantAccess(const Target& t, REGSAM desired, REGSAM& granted)
{
    REGSAM allowed;
    uid_t euid = ::geteuid();
    if (euid == 0) {
        allowed = KEY_ALL_ACCESS;
    } else if (t.fold[0] == "U" && t.fold.size() >= 2) {
        // Each user's tree is theirs alone.
        allowed = t.fold[1] == userKeyName(euid) ? KEY_ALL_ACCESS : 0;
    } else {
        // The machine hive (and so HKCR) and the list of users: read only.
        allowed = KEY_READ;
    }
    REGSAM want = mapGeneric(desired);
    if (want & MAXIMUM_ALLOWED) {
        granted = allowed;
        return allowed != 0;
    }
    if (want & ~allowed) return false;
    // A request for no rights passes the mask test even when nothing is allowed, so another user's
    // tree needs this refusal.
    if (allowed == 0) return false;
    granted = want;
    return true;
}

int64_t lookupKey(Session& s, const std::string& path)
{
    Stmt q(s, "SELECT id FROM keys WHERE path=?1");
    q.bind(1, path);
    // 0 can mean "no such key" because real ids start at 1; a failed step gives 0 too.
    return q.step() == SQLITE_ROW ? q.i64(0) : 0;
}

bool keyExists(Session& s, int64_t id)
{
    Stmt q(s, "SELECT 1 FROM keys WHERE id=?1");
    q.bind(1, id);
    return q.step() == SQLITE_ROW;
}

// Walks down from the hive root, whose row must already exist with its fixed id. For
// M\SOFTWARE\A\B with only M\SOFTWARE present, it inserts A under SOFTWARE's id, then B under A's.
// No transaction is opened here, so a failure at B leaves A to the caller's own.
bool createKeyPath(Session& s, const Target& t, const std::string* cls, int64_t& id, bool& created)
{
    created = false;
    id = lookupKey(s, t.path());
    if (id) return true;
    int64_t parent = t.fold[0] == "M" ? kMachineRoot : kUsersRoot;
    std::string path = t.fold[0];
    int64_t now = nowTicks();
    for (size_t i = 1; i < t.fold.size(); ++i) {
        path += '\\';
        path += t.fold[i];
        int64_t cur = lookupKey(s, path);
        if (!cur) {
            Stmt ins(s, "INSERT INTO keys(parent, name, path, class, mtime) VALUES (?1, ?2, ?3, ?4, ?5)");
            ins.bind(1, parent).bind(2, t.disp[i]).bind(3, path).bind(5, now);
            // Only the last level takes the class; on the others parameter 4 stays unbound, which
            // SQLite stores as NULL.
            if (cls && i + 1 == t.fold.size()) ins.bind(4, *cls);
            if (ins.step() != SQLITE_DONE) return false;
            cur = sqlite3_last_insert_rowid(s.db());
            if (i + 1 == t.fold.size()) created = true;
        }
        parent = cur;
    }
    id = parent;
    return true;
}

HKEY newKeyHandle(int64_t id, const Target& t, REGSAM access, bool view32)
{
    auto* k = new KeyObject;
    k->id = id;
    k->target = std::make_shared<const Target>(t);
    k->access = access;
    k->view32 = view32;
    return reinterpret_cast<HKEY>(tw::makeHandle(k));
}

bool isProtectedKey(const std::string& path)
{
    // Compares folded text, so `path` must come from Target::path().
    if (path == "M" || path == "U" || path == "M\\SOFTWARE" || path == "M\\SOFTWARE\\CLASSES") return true;
    // HKEY_USERS\<user>, the root of someone's HKCU.
    return path.size() > 2 && path.compare(0, 2, "U\\") == 0 && path.find('\\', 2) == std::string::npos;
}

// Keys with a protected key somewhere beneath them. M\SOFTWARE\CLASSES is protected itself but has
// none below, so it is not listed.
bool holdsProtectedKey(const std::string& path)
{
    return path == "M" || path == "U" || path == "M\\SOFTWARE";
}

bool closeKeyHandle(HKEY h)
{
    // Checks the object's type first, so a handle to another kind of object is left open.
    tw::Ref<KeyObject> k(tw::refHandleAs<KeyObject>(reinterpret_cast<HANDLE>(h)));
    if (!k) return false;
    return tw::closeHandle(reinterpret_cast<HANDLE>(h));
}

}  // namespace tw::reg
