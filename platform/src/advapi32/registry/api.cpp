// The Reg* calls. Each is one short transaction on the machine's registry
// database: reads see one consistent state, writes take the write lock at
// once so that two processes never fail on upgrading a read.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "keys.h"
#include "tw/text.h"
#include "winreg.h"

using namespace tw::reg;

namespace {

// A null name and "" both fold from the empty string, so either one addresses the key's unnamed
// value. Rows are matched on this fold, not on the spelling that was stored.
std::string valueFold(const char16_t* name)
{
    return foldName(tw::narrow(name ? std::u16string_view(name) : std::u16string_view()));
}

// Splits 64-bit ticks into the two halves of a FILETIME: 0x100000002 gives low 2 and high 1. The
// shift works on the unsigned value so that no sign bits are dragged down. A null `ft` means the
// caller did not ask for the time.
void toFileTime(int64_t ticks, PFILETIME ft)
{
    if (!ft) return;
    ft->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
    ft->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
}

// Runs inside the caller's transaction, between the change to a value and commit(), so that the
// key's new time and the change are stored together.
void touchKey(Session& s, int64_t id)
{
    Stmt u(s, "UPDATE keys SET mtime=?2 WHERE id=?1");
    u.bind(1, id).bind(2, nowTicks());
    u.step();
}

// Copies a UTF-16 name into a caller's buffer counted in characters (in:
// room including the NUL; out: length without it).
LONG copyName(const std::u16string& name, LPWSTR buf, LPDWORD cch)
{
    if (!buf || !cch) return ERROR_INVALID_PARAMETER;
    // The name needs room for its NUL as well: "Run" has 3 characters and fits only when *cch is
    // at least 4. On ERROR_MORE_DATA neither the buffer nor *cch has been touched.
    if (*cch <= name.size()) return ERROR_MORE_DATA;
    std::memcpy(buf, name.data(), name.size() * sizeof(char16_t));
    buf[name.size()] = 0;
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// One call's transaction on the handle's store, with the handle resolved and
// its rights checked against `need`.
struct Call {
    // The handle's description: describeHandle fills it in first, and resolveBase then completes
    // it within the session. An `id` of 0 with no error means that the key has no row yet, which
    // each caller must handle before using it.
    Base b;
    // Empty when describeHandle failed, since the store to open is known only from the handle.
    // That is why callers look at `err` before they touch s().
    std::optional<Session> session;
    LONG err = ERROR_SUCCESS;
    Call(HKEY h, bool write, REGSAM need)
    {
        if ((err = describeHandle(h, b))) return;
        // Without the right the call stays a reader, so that a deleted key
        // is still reported as deleted first.
        bool allowed = (b.access & need) == need;
        // The write lock is asked for only when the call writes and the handle has the rights. A
        // writing caller must still call commit() itself once its statements have succeeded.
        session.emplace(storeOf(*b.target), write && allowed, b.euid);
        if (!session->ok()) {
            err = session->error();
            return;
        }
        // An error from resolving the handle wins over missing rights, which are reported only
        // once the key is known to be there.
        if ((err = resolveBase(*session, b))) return;
        if (!allowed) err = ERROR_ACCESS_DENIED;
    }
    Session& s() { return *session; }
};

// Reads a value's type and bytes; ERROR_FILE_NOT_FOUND when absent.
LONG readValue(Session& s, int64_t key, const char16_t* name, DWORD& type, std::string& data)
{
    // At most one row can match, because setValue's upsert keeps (key, fold) unique. `type` and
    // `data` are left alone when there is none.
    Stmt q(s, "SELECT type, data FROM vals WHERE key=?1 AND fold=?2");
    q.bind(1, key).bind(2, valueFold(name));
    if (q.step() != SQLITE_ROW) return ERROR_FILE_NOT_FOUND;
    type = static_cast<DWORD>(q.i64(0));
    data = q.blobString(1);
    return ERROR_SUCCESS;
}

// Fetches the raw value behind a handle for the query calls.
LONG queryRaw(HKEY hKey, const char16_t* name, DWORD& type, std::string& data)
{
    Call c(hKey, false, KEY_QUERY_VALUE);
    if (c.err) return c.err;
    // A root without a row can have no values, so the answer is the same as for a missing value.
    if (!c.b.id) return ERROR_FILE_NOT_FOUND;
    return readValue(c.s(), c.b.id, name, type, data);
}

// Hands `data` to a caller's (buffer, size) pair as RegQueryValueEx does.
LONG deliver(const std::string& data, LPBYTE buf, LPDWORD cb)
{
    // With neither buffer nor size the caller only asks whether the value exists, or for its type,
    // and that succeeds.
    if (!cb) return buf ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    // The caller's room is saved before *cb is overwritten with the real size, which is reported
    // in every outcome from here on. For 12 bytes of data, a null buffer gives success and 12,
    // room for 8 gives ERROR_MORE_DATA and 12, and nothing is copied in either case.
    DWORD have = *cb;
    *cb = static_cast<DWORD>(data.size());
    if (!buf) return ERROR_SUCCESS;
    if (have < data.size()) return ERROR_MORE_DATA;
    if (!data.empty()) std::memcpy(buf, data.data(), data.size());
    return ERROR_SUCCESS;
}

// The types whose bytes are UTF-16 text: the A calls convert these between UTF-8 and UTF-16 and
// pass other types through unchanged, and RegGetValueW terminates them.
bool isStringType(DWORD t)
{
    return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ;
}

// Stored bytes may have any length, since callers set them freely: an odd last byte is dropped, so
// 5 bytes give 2 units. Copying also avoids reading 16-bit units from a byte buffer through a cast
// pointer. NULs stay in the text.
std::u16string asUtf16(const std::string& bytes)
{
    std::u16string s(bytes.size() / 2, u'\0');
    if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// The reverse of asUtf16. No terminator is added: the result holds just the units of `s`,
// including any NULs among them.
std::string asBytes(std::u16string_view s)
{
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

// Null and "" both come out empty here. A caller for which the two differ must test its own
// pointer and pass null on, as RegOpenKeyExA does.
std::u16string widenOpt(LPCSTR s)
{
    return s ? tw::widen(s) : std::u16string();
}

// Grants the handle on an existing key, or makes the key where `mayCreate`.
LONG finishOpen(Session& s, const Target& t, int64_t id, bool v32, REGSAM sam, PHKEY out, bool create,
                bool mayCreate, const char16_t* cls, LPDWORD disposition)
{
    // A missing key is reported before rights are looked at, so a plain open of an absent key
    // gives ERROR_FILE_NOT_FOUND even where access would be denied.
    if (!id && !create) return ERROR_FILE_NOT_FOUND;
    REGSAM granted = 0;
    if (!grantAccess(t, sam, granted)) return ERROR_ACCESS_DENIED;
    bool created = false;
    if (!id) {
        // `mayCreate` also decided whether the session was opened for writing, so going on without
        // it would try to write through a reader.
        if (!mayCreate) return ERROR_ACCESS_DENIED;
        std::string clsText = cls ? tw::narrow(cls) : std::string();
        // Null and empty class stay distinct here: a null pointer says that the caller gave no
        // class. `id` is 0 on the way in and names the new key afterwards.
        if (!createKeyPath(s, t, cls ? &clsText : nullptr, id, created)) return s.failure();
        // The commit comes before the handle is made, so no caller holds a handle to a key that
        // was not stored.
        if (!s.commit()) return s.failure();
    }
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *out = newKeyHandle(id, t, granted, v32);
    return ERROR_SUCCESS;
}

// The base of an open or delete is checked in the target's store. The one
// base whose subkeys live in other files is HKEY_USERS itself, which is
// never deleted.
LONG checkBase(Session& s, Base& b)
{
    // Ids and paths are looked up in the session's own file, so a base from another store cannot
    // be resolved here and is passed over without error.
    return storeOf(*b.target) == s.store() ? resolveBase(s, b) : ERROR_SUCCESS;
}

// RegOpenKeyEx and, with `create`, RegCreateKeyEx.
LONG openKey(HKEY hKey, const char16_t* sub, REGSAM sam, PHKEY out, bool create = false,
             const char16_t* cls = nullptr, LPDWORD disposition = nullptr)
{
    // Checked first because the result is cleared next; every later failure then leaves the caller
    // with a null handle.
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    Base b;
    if (LONG e = describeHandle(hKey, b)) return e;
    Target t;
    if (LONG e = appendSubKey(b, sub, t)) return e;
    // The view has to be settled before anything else uses `t`: redirect32 may change the path,
    // and the rights check, the choice of store and the lookup below all go by that path. The
    // choice is also kept in the new handle through finishOpen.
    bool v32 = wantsView32(b, sam);
    if (v32) redirect32(t);
    // Making a key is writing to its parent's hive; a caller without that
    // right may still open an existing key through RegCreateKeyEx.
    REGSAM ignored;
    bool mayCreate = create && grantAccess(t, KEY_CREATE_SUB_KEY, ignored);
    {
        // When a key may be made, the lock is taken before the lookup, so finding the key absent
        // and creating it are one step that another process cannot come between.
        Session s(storeOf(t), mayCreate, b.euid);
        if (!s.ok()) return s.error();
        if (LONG e = checkBase(s, b)) return e;
        int64_t id = lookupKey(s, t.path());
        // A new user's HKCU exists as soon as anyone opens it.
        bool rootNotMadeYet = !id && !create && b.predefined && t.fold == b.target->fold;
        // The retry applies only to a predefined handle opened with no further subkey. Other
        // missing keys go to finishOpen, which reports them or creates them.
        if (!rootNotMadeYet) return finishOpen(s, t, id, v32, sam, out, create, mayCreate, cls, disposition);
    }
    // The block above has ended the first session, so the retry does not wait on a lock held by
    // this same call. It recurses once at most: with `create` set, `rootNotMadeYet` is false. No
    // disposition is lost, since plain opens have none.
    return openKey(hKey, sub, sam, out, true);
}

// Shared by both RegSetValueEx forms, and takes bytes exactly as they are to be stored: text must
// already be UTF-16. Making a missing root, writing the value and updating the key's time happen
// in one transaction.
LONG setValue(HKEY hKey, const char16_t* name, DWORD type, const void* data, size_t cb)
{
    Call c(hKey, true, KEY_SET_VALUE);
    if (c.err) return c.err;
    Session& s = c.s();
    Base& b = c.b;
    if (!b.id) {
        // A predefined root that nobody has written yet (a new user's HKCU).
        bool created;
        // Fills in b.id, which the statements below use as the value's owner.
        if (!createKeyPath(s, *b.target, nullptr, b.id, created)) return s.failure();
    }
    std::string n = tw::narrow(name ? std::u16string_view(name) : std::u16string_view());
    // The first spelling of a name stays, as Windows keeps it.
    Stmt up(s,
            "INSERT INTO vals(key, name, fold, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
    // Setting "PATH" after "Path" meets the same (key, fold) row and replaces only its type and
    // data. The row's name stays "Path", and its id stays too, so the value keeps its place in
    // RegEnumValueW's order.
    up.bind(1, b.id).bind(2, n).bind(3, foldName(n)).bind(4, static_cast<int64_t>(type)).bindBlob(5, data, cb);
    if (up.step() != SQLITE_DONE) return s.failure();
    touchKey(s, b.id);
    return s.commit() ? ERROR_SUCCESS : s.failure();
}

LONG deleteValue(HKEY hKey, const char16_t* name)
{
    Call c(hKey, true, KEY_SET_VALUE);
    if (c.err) return c.err;
    Session& s = c.s();
    Base& b = c.b;
    if (!b.id) return ERROR_FILE_NOT_FOUND;
    Stmt d(s, "DELETE FROM vals WHERE key=?1 AND fold=?2");
    d.bind(1, b.id).bind(2, valueFold(name));
    if (d.step() != SQLITE_DONE) return s.failure();
    // The count must be read before touchKey, whose UPDATE would replace it with its own. No rows
    // means that there was no such value, and the call ends without a commit.
    if (sqlite3_changes(s.db()) == 0) return ERROR_FILE_NOT_FOUND;
    touchKey(s, b.id);
    return s.commit() ? ERROR_SUCCESS : s.failure();
}

// Removes the values of key `id` and, when `withKey`, the key itself; with
// `tree` every key below it as well.
bool removeKeys(Session& s, int64_t id, const std::string& path, bool withKey, bool tree)
{
    if (tree) {
        // For the path A\B the range runs from "A\B\" up to but not including "A\B]". It takes in
        // A\B\C and everything deeper, but neither A\B itself nor its sibling A\BC, which a plain
        // prefix match would catch.
        std::string lo = path + "\\", hi = path + "]";  // ']' follows '\' in byte order
        // Values go before keys: the subquery finds their owners through the key rows, and once
        // those were deleted it would match nothing and leave the values behind.
        Stmt dv(s, "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE path>=?1 AND path<?2)");
        dv.bind(1, lo).bind(2, hi);
        if (dv.step() != SQLITE_DONE) return false;
        Stmt dk(s, "DELETE FROM keys WHERE path>=?1 AND path<?2");
        dk.bind(1, lo).bind(2, hi);
        if (dk.step() != SQLITE_DONE) return false;
    }
    // The key's own values lie outside the range above and go in every case, also when the key
    // itself stays.
    Stmt dv(s, "DELETE FROM vals WHERE key=?1");
    dv.bind(1, id);
    if (dv.step() != SQLITE_DONE) return false;
    if (withKey) {
        Stmt dk(s, "DELETE FROM keys WHERE id=?1");
        dk.bind(1, id);
        if (dk.step() != SQLITE_DONE) return false;
    }
    return true;
}

// One listed subkey of HKEY_USERS, whether it comes from a row of the open store or from a user's
// hive file. Hive entries carry an empty class.
struct SubKey {
    std::string name, cls;
    int64_t mtime = 0;
};

// The fold holds the path's parts, so a single "U" is HKEY_USERS itself and a longer one a key
// below it. Enumeration and counting need the distinction because a query on one store would miss
// the users' hives.
bool isUsersRoot(const Base& b)
{
    return b.target->fold.size() == 1 && b.target->fold[0] == "U";
}

// The subkeys of HKEY_USERS: each user's hive, kept in a file of its own,
// and whatever else root put there, in name order as Windows lists them.
std::vector<SubKey> usersSubKeys(Session& s, int64_t id)
{
    std::vector<SubKey> out;
    Stmt q(s, "SELECT name, class, mtime FROM keys WHERE parent=?1");
    q.bind(1, id);
    uint32_t uid;
    while (q.step() == SQLITE_ROW)
        // A user id here would only be a leftover of a file that held every hive.
        if (!parseUid(q.text(0), uid)) out.push_back({q.text(0), q.text(1), q.i64(2)});
    for (const UserHive& h : listUserHives()) out.push_back({h.name, std::string(), h.mtime});
    // The rows and the hives arrive as two separate runs, so the merged list has to be sorted.
    // RegEnumKeyExW rebuilds it for each index, and steady indexes depend on the same order coming
    // out each time.
    std::sort(out.begin(), out.end(),
              [](const SubKey& a, const SubKey& b) { return foldName(a.name) < foldName(b.name); });
    return out;
}

// Serves RegDeleteKey and RegDeleteTree. A null or empty `sub` means the handle's own key.
// Existence is checked first, then rights, then protected keys, then, without `tree`, the absence
// of subkeys; only after that is anything removed.
LONG deleteKey(HKEY hKey, const char16_t* sub, REGSAM sam, bool tree)
{
    Base b;
    if (LONG e = describeHandle(hKey, b)) return e;
    bool self = !sub || !*sub;
    // The handle's own key is where it is, whatever view is asked for.
    Target t = *b.target;
    if (!self) {
        if (LONG e = appendSubKey(b, sub, t)) return e;
        if (wantsView32(b, sam)) redirect32(t);
    }
    std::string path = t.path();
    // RegDeleteTree with no subkey empties the key it was given.
    bool withKey = !(tree && self);
    // Deleting a tree also lists and empties the keys in it, so it asks for those rights besides
    // DELETE. They are checked on the top key, not on each key below.
    REGSAM need = tree ? (DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE) : DELETE;
    REGSAM granted = 0;
    bool allowed = grantAccess(t, need, granted);
    // Without the rights the session is only a reader, which is enough to tell a missing key from
    // a forbidden one below.
    Session s(storeOf(t), allowed, b.euid);
    if (!s.ok()) return s.error();
    if (LONG e = checkBase(s, b)) return e;
    // For the handle's own key the target's store is the base's store, so checkBase has already
    // resolved b.id.
    int64_t id = self ? b.id : lookupKey(s, path);
    if (!id) return ERROR_FILE_NOT_FOUND;
    if (!allowed) return ERROR_ACCESS_DENIED;
    // When the handle's own key is deleted, the rights the handle was opened with count too. For a
    // subkey only the rights on that subkey matter, and a predefined handle was not opened with
    // chosen rights.
    if (self && !b.predefined && (b.access & need) != need) return ERROR_ACCESS_DENIED;
    if (withKey ? isProtectedKey(path) : holdsProtectedKey(path)) return ERROR_ACCESS_DENIED;
    if (!tree) {
        Stmt kids(s, "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
        kids.bind(1, id);
        // A key with subkeys is not deleted by RegDeleteKey.
        if (kids.step() == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    }
    if (!removeKeys(s, id, path, withKey, tree)) return s.failure();
    return s.commit() ? ERROR_SUCCESS : s.failure();
}

}  // namespace

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
    return openKey(hKey, lpSubKey, samDesired, phkResult);
}

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
    std::u16string sub = widenOpt(lpSubKey);
    // Null is handed on as null, not as the address of an empty string, so that both forms give
    // openKey the same arguments.
    return openKey(hKey, lpSubKey ? sub.c_str() : nullptr, samDesired, phkResult);
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR lpClass, DWORD, REGSAM samDesired,
                               const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    return openKey(hKey, lpSubKey, samDesired, phkResult, true, lpClass, lpdwDisposition);
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR lpClass, DWORD, REGSAM samDesired,
                               const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    std::u16string sub = widenOpt(lpSubKey), cls = widenOpt(lpClass);
    return openKey(hKey, lpSubKey ? sub.c_str() : nullptr, samDesired, phkResult, true,
                   lpClass ? cls.c_str() : nullptr, lpdwDisposition);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey)
{
    // The predefined roots are constants, not handles made by newKeyHandle, so there is nothing to
    // release and closing them succeeds.
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CLASSES_ROOT || hKey == HKEY_CURRENT_USER || hKey == HKEY_USERS)
        return ERROR_SUCCESS;
    return closeKeyHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    DWORD type = 0;
    std::string data;
    LONG e = queryRaw(hKey, lpValueName, type, data);
    if (e) return e;
    // The type is set before the data is delivered, so a caller whose buffer is too small still
    // learns it along with the size.
    if (lpType) *lpType = type;
    return deliver(data, lpData, lpcbData);
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    std::u16string name = widenOpt(lpValueName);
    DWORD type = 0;
    std::string data;
    // `name` is "" for a null pointer, which valueFold treats the same way.
    LONG e = queryRaw(hKey, name.c_str(), type, data);
    if (e) return e;
    if (lpType) *lpType = type;
    // Text comes back in the multibyte code page, UTF-8 here.
    if (isStringType(type)) data = tw::narrow(asUtf16(data));
    // Sizes count the converted bytes: "Hi" with its NUL is stored as 6 bytes and reported as 3.
    return deliver(data, lpData, lpcbData);
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData)
{
    if (Reserved) return ERROR_INVALID_PARAMETER;
    // A null pointer with a count of 0 is allowed and stores an empty value.
    if (!lpData && cbData) return ERROR_NOACCESS;
    return setValue(hKey, lpValueName, dwType, lpData, cbData);
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData)
{
    if (Reserved) return ERROR_INVALID_PARAMETER;
    if (!lpData && cbData) return ERROR_NOACCESS;
    std::u16string name = widenOpt(lpValueName);
    if (isStringType(dwType)) {
        // The length comes from cbData and not from the first NUL, so the separators inside a
        // REG_MULTI_SZ are kept, as is a terminator if the caller counted it. "Hi" with a count of
        // 3 becomes 6 bytes.
        std::string wide = asBytes(tw::widen(std::string_view(reinterpret_cast<const char*>(lpData), cbData)));
        return setValue(hKey, name.c_str(), dwType, wide.data(), wide.size());
    }
    return setValue(hKey, name.c_str(), dwType, lpData, cbData);
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    return deleteValue(hKey, lpValueName);
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
    std::u16string name = widenOpt(lpValueName);
    return deleteValue(hKey, name.c_str());
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    // Only null is refused. An empty name goes through and means the handle's own key.
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return deleteKey(hKey, lpSubKey, 0, false);
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    std::u16string sub = tw::widen(lpSubKey);
    return deleteKey(hKey, sub.c_str(), 0, false);
}

LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved)
{
    if (!lpSubKey || Reserved) return ERROR_INVALID_PARAMETER;
    return deleteKey(hKey, lpSubKey, samDesired, false);
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey)
{
    // Null is valid here, unlike in RegDeleteKey: it empties the handle's key and keeps the key
    // itself.
    return deleteKey(hKey, lpSubKey, 0, true);
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    if (lpReserved || !lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    Call c(hKey, false, KEY_ENUMERATE_SUB_KEYS);
    if (c.err) return c.err;
    Session& s = c.s();
    Base& b = c.b;
    LONG e = ERROR_SUCCESS;
    // A root that has not been written has no row, and so no subkeys to list.
    if (!b.id) return ERROR_NO_MORE_ITEMS;
    std::u16string name, cls;
    int64_t mtime = 0;
    if (isUsersRoot(b)) {
        std::vector<SubKey> all = usersSubKeys(s, b.id);
        if (dwIndex >= all.size()) return ERROR_NO_MORE_ITEMS;
        name = tw::widen(all[dwIndex].name);
        cls = tw::widen(all[dwIndex].cls);
        mtime = all[dwIndex].mtime;
    } else {
        // Subkeys come in the order of their folded names, as Windows lists them.
        Stmt q(s, "SELECT name, class, mtime FROM keys WHERE parent=?1 ORDER BY path LIMIT 1 OFFSET ?2");
        // Siblings share their parent's path as a prefix, so ordering by path orders them by their
        // own last part. The index is used as the row offset, so adding or deleting a subkey
        // between calls shifts the ones after it.
        q.bind(1, b.id).bind(2, static_cast<int64_t>(dwIndex));
        if (q.step() != SQLITE_ROW) return ERROR_NO_MORE_ITEMS;
        name = tw::widen(q.text(0));
        cls = tw::widen(q.text(1));
        mtime = q.i64(2);
    }
    if ((e = copyName(name, lpName, lpcchName))) return e;
    if (lpClass) {
        if ((e = copyName(cls, lpClass, lpcchClass))) return e;
    } else if (lpcchClass) {
        *lpcchClass = static_cast<DWORD>(cls.size());
    }
    toFileTime(mtime, lpftLastWriteTime);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpReserved || !lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    Call c(hKey, false, KEY_QUERY_VALUE);
    if (c.err) return c.err;
    Session& s = c.s();
    Base& b = c.b;
    LONG e = ERROR_SUCCESS;
    if (!b.id) return ERROR_NO_MORE_ITEMS;
    // Values come in the order they were first set.
    Stmt q(s, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2");
    q.bind(1, b.id).bind(2, static_cast<int64_t>(dwIndex));
    if (q.step() != SQLITE_ROW) return ERROR_NO_MORE_ITEMS;
    std::u16string name = tw::widen(q.text(0));
    DWORD type = static_cast<DWORD>(q.i64(1));
    std::string data = q.blobString(2);
    // A name buffer that is too small ends the call before the type or the data is handed out.
    if ((e = copyName(name, lpValueName, lpcchValueName))) return e;
    if (lpType) *lpType = type;
    return deliver(data, lpData, lpcbData);
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime)
{
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    Call c(hKey, false, KEY_QUERY_VALUE);
    if (c.err) return c.err;
    Session& s = c.s();
    Base& b = c.b;
    LONG e = ERROR_SUCCESS;
    // Name and class lengths are in UTF-16 units without the NUL, so a caller adds one for its
    // buffers; `maxData` is in bytes. All stay 0 for a root that has no row yet, and the call
    // still succeeds.
    DWORD subKeys = 0, maxSub = 0, maxCls = 0, values = 0, maxName = 0, maxData = 0;
    std::u16string cls;
    int64_t mtime = 0;
    if (b.id) {
        Stmt k(s, "SELECT class, mtime FROM keys WHERE id=?1");
        k.bind(1, b.id);
        if (k.step() == SQLITE_ROW) {
            cls = tw::widen(k.text(0));
            mtime = k.i64(1);
        }
        auto countSubKey = [&](const std::string& name, const std::string& keyClass) {
            ++subKeys;
            // Names are stored as UTF-8 but measured after widening, since the W calls copy
            // UTF-16: U+00E9 takes two bytes in the store and counts as one here.
            maxSub = std::max<DWORD>(maxSub, static_cast<DWORD>(tw::widen(name).size()));
            maxCls = std::max<DWORD>(maxCls, static_cast<DWORD>(tw::widen(keyClass).size()));
        };
        if (isUsersRoot(b)) {
            for (const SubKey& k : usersSubKeys(s, b.id)) countSubKey(k.name, k.cls);
        } else {
            Stmt sk(s, "SELECT name, class FROM keys WHERE parent=?1");
            sk.bind(1, b.id);
            while (sk.step() == SQLITE_ROW) countSubKey(sk.text(0), sk.text(1));
        }
        Stmt v(s, "SELECT name, length(data) FROM vals WHERE key=?1");
        v.bind(1, b.id);
        while (v.step() == SQLITE_ROW) {
            ++values;
            maxName = std::max<DWORD>(maxName, static_cast<DWORD>(tw::widen(v.text(0)).size()));
            maxData = std::max<DWORD>(maxData, static_cast<DWORD>(v.i64(1)));
        }
    }
    if (lpClass) {
        // The class is handled before the other results, so a missing count or a short class
        // buffer fails the call with none of them written.
        if (!lpcchClass) return ERROR_INVALID_PARAMETER;
        if ((e = copyName(cls, lpClass, lpcchClass))) return e;
    } else if (lpcchClass) {
        *lpcchClass = static_cast<DWORD>(cls.size());
    }
    if (lpcSubKeys) *lpcSubKeys = subKeys;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxSub;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = maxCls;
    if (lpcValues) *lpcValues = values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxName;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = maxData;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    toFileTime(mtime, lpftLastWriteTime);
    return ERROR_SUCCESS;
}

namespace {

// %NAME% references replaced from the environment; unknown ones stay as written.
std::u16string expandEnvironment(const std::u16string& in)
{
    std::u16string out;
    size_t i = 0;
    while (i < in.size()) {
        // A '%' with no partner later in the text leaves `end` at npos and is copied like any
        // other character.
        size_t end = in[i] == u'%' ? in.find(u'%', i + 1) : std::u16string::npos;
        if (end == std::u16string::npos) {
            out += in[i++];
            continue;
        }
        std::string name = tw::narrow(std::u16string_view(in).substr(i + 1, end - i - 1));
        // "%%" encloses an empty name, which is never looked up, so both signs stay in the text.
        const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
        if (v) {
            out += tw::widen(v);
            i = end + 1;
        } else {
            // Only the text before the closing '%' is copied, because that sign may open the next
            // reference. In "50% of %HOME%" the first pair encloses " of "; the scan then resumes
            // at the second '%' and still finds HOME.
            out += in.substr(i, end - i);
            i = end;
        }
    }
    return out;
}

// Maps a stored type to its bit in RegGetValueW's filter flags, which are tested with a plain AND.
DWORD typeFilterBit(DWORD type)
{
    switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    default: return 0;
    }
}

}  // namespace

LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                            PVOID pvData, LPDWORD pcbData)
{
    if ((pvData && !pcbData) || !(dwFlags & RRF_RT_ANY)) return ERROR_INVALID_PARAMETER;
    // Kept from the start because deliver overwrites *pcbData with the size needed, which can
    // exceed the buffer. `fail` must clear no more than the caller's own room.
    DWORD have = pcbData ? *pcbData : 0;
    auto fail = [&](LONG e) {
        if ((dwFlags & RRF_ZEROONFAILURE) && pvData && have) std::memset(pvData, 0, have);
        return e;
    };
    HKEY key = hkey;
    HKEY opened = nullptr;
    if (lpSubKey && *lpSubKey) {
        // The view flags matter only when a subkey is opened here; without one the handle is read
        // as it is. If both are given, the 32-bit view wins.
        REGSAM view = (dwFlags & RRF_SUBKEY_WOW6432KEY) ? KEY_WOW64_32KEY : (dwFlags & RRF_SUBKEY_WOW6464KEY) ? KEY_WOW64_64KEY : 0;
        LONG e = openKey(hkey, lpSubKey, KEY_QUERY_VALUE | view, &opened);
        if (e) return fail(e);
        key = opened;
    }
    DWORD type = 0;
    std::string data;
    LONG e = queryRaw(key, lpValue, type, data);
    // Closed before the result is examined, so the temporary handle is released on failure as
    // well. The caller's own handle is left open.
    if (opened) RegCloseKey(opened);
    if (e) return fail(e);
    if (type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) {
        std::u16string text = asUtf16(data);
        // Expansion stops at the first NUL, so the terminator and anything stored after it are
        // dropped. The string gets a new terminator further down.
        size_t nul = text.find(u'\0');
        if (nul != std::u16string::npos) text.resize(nul);
        data = asBytes(expandEnvironment(text));
        type = REG_SZ;
    }
    // Tested on the type after expansion: an expanded REG_EXPAND_SZ has to pass as REG_SZ, and
    // matches RRF_RT_REG_EXPAND_SZ only under RRF_NOEXPAND.
    bool allowed = (typeFilterBit(type) & dwFlags) != 0;
    // A binary value passes a number filter only when it has the number's size.
    if (type == REG_BINARY && !(dwFlags & RRF_RT_REG_BINARY))
        allowed = false;
    else if (type == REG_BINARY && (dwFlags & RRF_RT_ANY) != RRF_RT_ANY &&
             ((dwFlags & RRF_RT_ANY) == RRF_RT_DWORD || (dwFlags & RRF_RT_ANY) == RRF_RT_QWORD))
        allowed = data.size() == ((dwFlags & RRF_RT_REG_DWORD) ? 4u : 8u);
    if (!allowed) return fail(ERROR_UNSUPPORTED_TYPE);
    // Strings always come back terminated.
    if (isStringType(type)) {
        // Works on whole UTF-16 units, so an odd last byte goes first. A string not ending in a
        // zero unit then gets one, and a REG_MULTI_SZ must end in two: an empty one becomes 4
        // bytes, and "a" with a single NUL grows from 4 to 6.
        data.resize(data.size() & ~size_t(1));
        if (data.size() < 2 || data[data.size() - 1] != 0 || data[data.size() - 2] != 0) data.append(2, '\0');
        if (type == REG_MULTI_SZ && (data.size() < 4 || data.compare(data.size() - 4, 4, std::string(4, '\0')) != 0))
            data.append(2, '\0');
    }
    if (pdwType) *pdwType = type;
    // The size reported includes any terminator added above, so it can be larger than what is
    // stored. A short buffer goes through `fail` too and is cleared if RRF_ZEROONFAILURE asks for
    // it.
    LONG r = deliver(data, static_cast<LPBYTE>(pvData), pcbData);
    return r ? fail(r) : r;
}
