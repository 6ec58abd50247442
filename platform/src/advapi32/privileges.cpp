// Privileges and token queries. Token handles are tw::TokenObject (made by
// the processes area); the System account (root) holds the privileges of
// LocalSystem, every other account those of a standard user.
#include <windows.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tw/text.h"
#include "tw/security.h"
#include "tw/token.h"

using namespace tw;

namespace {

// Answers privilege lookups, privilege changes and token queries from one fixed table plus a
// per-account set of enabled LUIDs. Whether an account holds a privilege is computed from its uid
// and the table; only the enabled state is stored, and g_lock guards it. A typical caller turns a
// name into a LUID, passes that to AdjustTokenPrivileges, and reads the outcome back through
// GetTokenInformation. Both token calls first resolve the handle, then check the access rights
// granted to it, and only then touch the shared state.
struct Privilege {
    const char16_t* name;
    DWORD luid;  // Windows' own numbers
    bool userHolds;
    bool enabledByDefault;
};

const Privilege kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2, false, false},
    {u"SeAssignPrimaryTokenPrivilege", 3, false, false},
    {u"SeLockMemoryPrivilege", 4, false, false},
    {u"SeIncreaseQuotaPrivilege", 5, false, false},
    {u"SeTcbPrivilege", 7, false, false},
    {u"SeSecurityPrivilege", 8, false, false},
    {u"SeTakeOwnershipPrivilege", 9, false, false},
    {u"SeLoadDriverPrivilege", 10, false, false},
    {u"SeSystemProfilePrivilege", 11, false, false},
    {u"SeSystemtimePrivilege", 12, false, false},
    {u"SeProfileSingleProcessPrivilege", 13, false, false},
    {u"SeIncreaseBasePriorityPrivilege", 14, false, false},
    {u"SeCreatePagefilePrivilege", 15, false, false},
    {u"SeCreatePermanentPrivilege", 16, false, false},
    {u"SeBackupPrivilege", 17, false, false},
    {u"SeRestorePrivilege", 18, false, false},
    {u"SeShutdownPrivilege", 19, true, false},
    {u"SeDebugPrivilege", 20, false, false},
    {u"SeAuditPrivilege", 21, false, false},
    {u"SeSystemEnvironmentPrivilege", 22, false, false},
    {u"SeChangeNotifyPrivilege", 23, true, true},
    {u"SeUndockPrivilege", 25, true, false},
    {u"SeManageVolumePrivilege", 28, false, false},
    {u"SeImpersonatePrivilege", 29, false, false},
    {u"SeCreateGlobalPrivilege", 30, false, false},
    {u"SeIncreaseWorkingSetPrivilege", 33, true, false},
    {u"SeTimeZonePrivilege", 34, true, false},
    {u"SeCreateSymbolicLinkPrivilege", 35, false, false},
};

// Null for a LUID outside the table, including one with a nonzero HighPart, since the table's
// numbers fill only the low half. AdjustTokenPrivileges counts such an entry as not assigned
// rather than failing the call.
const Privilege* byLuid(const LUID& l)
{
    if (l.HighPart != 0) return nullptr;
    for (const Privilege& p : kPrivileges)
        if (p.luid == l.LowPart) return &p;
    return nullptr;
}

// Holding is separate from being enabled: uid 0 holds the whole table, yet starts with only the
// default entries enabled.
bool holds(const TokenObject& t, const Privilege& p) { return t.uid == 0 || p.userHolds; }

// Which privileges are enabled, per account: every token of an account in
// this process shares one set, as handles of one Windows process token do.
std::mutex g_lock;
// An account gets its entry on first use, through enabledFor. Nothing here removes entries, so
// changes last as long as the process, even after the token they were made through is closed.
std::map<uid_t, std::set<DWORD>> g_enabled;

// Call with g_lock held, and keep it while using the returned reference, which points into the
// shared map. Defaults are inserted only when the account has no entry yet, so a default privilege
// that was disabled later stays disabled, even if the set is now empty.
std::set<DWORD>& enabledFor(uid_t uid)
{
    auto it = g_enabled.find(uid);
    if (it != g_enabled.end()) return it->second;
    std::set<DWORD>& s = g_enabled[uid];
    for (const Privilege& p : kPrivileges)
        if (p.enabledByDefault) s.insert(p.luid);
    return s;
}

// The default bit comes from the table whatever the current state: SeChangeNotifyPrivilege reads 3
// when enabled and 1 when disabled, while SeShutdownPrivilege reads 2 or 0.
DWORD attributesOf(const Privilege& p, bool enabled)
{
    return (enabled ? SE_PRIVILEGE_ENABLED : 0) | (p.enabledByDefault ? SE_PRIVILEGE_ENABLED_BY_DEFAULT : 0);
}

// Sets the last error itself on failure, so callers just return FALSE. They put the result
// straight into a Ref, which holds the object for the rest of the call.
TokenObject* refToken(HANDLE h)
{
    TokenObject* t = refHandleAs<TokenObject>(h);
    if (!t) setLastError(ERROR_INVALID_HANDLE);
    return t;
}

// Writes `size` bytes made by `fill` into the caller's buffer, or reports the size needed.
template <class Fill>
BOOL answer(LPVOID buf, DWORD bufLen, PDWORD retLen, DWORD size, Fill fill)
{
    // The size is stored before the buffer is checked, so a first call with a null buffer learns
    // how much to allocate. `fill` runs only when all `size` bytes fit, and before this returns,
    // so it may capture the caller's locals by reference.
    if (retLen) *retLen = size;
    if (!buf || bufLen < size) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    fill(static_cast<BYTE*>(buf));
    return TRUE;
}

}  // namespace

// The system name is ignored. Letter case does not matter, so "sedebugprivilege" gives 20. Success
// says nothing about whether an account holds the privilege, and on failure the caller's LUID is
// left untouched.
BOOL WINAPI LookupPrivilegeValueW(LPCWSTR, LPCWSTR lpName, PLUID lpLuid)
{
    if (!lpName || !lpLuid) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (const Privilege& p : kPrivileges) {
        if (equalsNoCase(p.name, lpName)) {
            lpLuid->LowPart = p.luid;
            lpLuid->HighPart = 0;
            return TRUE;
        }
    }
    setLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
}

BOOL WINAPI LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid)
{
    // A null name skips the conversion and lets the wide version report ERROR_INVALID_PARAMETER.
    if (!lpName) return LookupPrivilegeValueW(nullptr, nullptr, lpLuid);
    std::u16string system = lpSystemName ? widen(lpSystemName) : std::u16string();
    std::u16string name = widen(lpName);
    return LookupPrivilegeValueW(lpSystemName ? system.c_str() : nullptr, name.c_str(), lpLuid);
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength)
{
    Ref<TokenObject> t(refToken(TokenHandle));
    if (!t) return FALSE;
    // Asking for the previous state reads the token as well as changing it, so it needs
    // TOKEN_QUERY on top of the adjust right.
    if (!(t->access & TOKEN_ADJUST_PRIVILEGES) || (PreviousState && !(t->access & TOKEN_QUERY))) {
        setLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!DisableAllPrivileges && !NewState) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(g_lock);
    std::set<DWORD>& enabled = enabledFor(t->uid);

    // What changes: a list of (privilege, enable).
    std::vector<std::pair<const Privilege*, bool>> changes;
    bool notAll = false;
    if (DisableAllPrivileges) {
        // Only privileges enabled now are listed, so PreviousState names just what was turned off.
        // NewState is not read on this path and may be null.
        for (const Privilege& p : kPrivileges)
            if (enabled.count(p.luid)) changes.push_back({&p, false});
    } else {
        for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
            const LUID_AND_ATTRIBUTES& la = NewState->Privileges[i];
            const Privilege* p = byLuid(la.Luid);
            if (!p || !holds(*t.get(), *p)) {
                notAll = true;  // not held: left out, and the caller is told so
                continue;
            }
            // The removed flag wins over the enabled one, so attributes with both set count as
            // off.
            bool on = (la.Attributes & SE_PRIVILEGE_ENABLED) != 0 && !(la.Attributes & SE_PRIVILEGE_REMOVED);
            // Entries already in the wanted state are dropped, which keeps PreviousState to real
            // changes. The comparison uses the state before the call, because nothing is applied
            // until the list is complete.
            if (on != (enabled.count(p->luid) != 0)) changes.push_back({p, on});
        }
    }
    if (PreviousState) {
        // TOKEN_PRIVILEGES already contains one array element, so only the others are added: three
        // changes need 16 + 2 * 12 = 40 bytes. The empty case is handled apart because size() - 1
        // would wrap around.
        DWORD need = static_cast<DWORD>(sizeof(TOKEN_PRIVILEGES) +
                                        (changes.empty() ? 0 : changes.size() - 1) * sizeof(LUID_AND_ATTRIBUTES));
        if (ReturnLength) *ReturnLength = need;
        if (BufferLength < need) {
            setLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;  // nothing changed
        }
        PreviousState->PrivilegeCount = static_cast<DWORD>(changes.size());
        for (size_t i = 0; i < changes.size(); ++i) {
            PreviousState->Privileges[i].Luid = LUID{changes[i].first->luid, 0};
            // A listed change always flips the state, so the old state is the negation of the new
            // one. Passing this buffer back as NewState therefore undoes the call.
            PreviousState->Privileges[i].Attributes = attributesOf(*changes[i].first, !changes[i].second);
        }
    }
    for (const auto& c : changes) {
        if (c.second)
            enabled.insert(c.first->luid);
        else
            enabled.erase(c.first->luid);
    }
    // The call succeeds even when some privileges were left out, so callers must check the last
    // error too. It is set to ERROR_SUCCESS otherwise, so that a stale error is not mistaken for a
    // partial result.
    setLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength)
{
    Ref<TokenObject> t(refToken(TokenHandle));
    if (!t) return FALSE;
    if (!(t->access & TOKEN_QUERY)) {
        setLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    switch (TokenInformationClass) {
    case TokenUser: {
        BYTE sid[28];
        DWORD sidSize = writeAccountSid(t->uid, sid);
        // The SID is placed right behind the structure in the caller's buffer, and User.Sid points
        // at it there. A caller that copies the bytes elsewhere must adjust that pointer.
        return answer(TokenInformation, TokenInformationLength, ReturnLength,
                      static_cast<DWORD>(sizeof(TOKEN_USER)) + sidSize, [&](BYTE* out) {
                          auto* tu = reinterpret_cast<TOKEN_USER*>(out);
                          std::memcpy(out + sizeof(TOKEN_USER), sid, sidSize);
                          tu->User.Sid = out + sizeof(TOKEN_USER);
                          tu->User.Attributes = 0;
                      });
    }
    case TokenPrivileges: {
        // The lock is held until `answer` has returned, because the fill step still reads the
        // shared set.
        std::lock_guard<std::mutex> g(g_lock);
        std::set<DWORD>& enabled = enabledFor(t->uid);
        std::vector<const Privilege*> held;
        for (const Privilege& p : kPrivileges)
            if (holds(*t.get(), p)) held.push_back(&p);
        // `held` is never empty, as the table has entries every account holds, so the subtraction
        // cannot wrap. A standard user holds five, giving 16 + 4 * 12 = 64 bytes.
        DWORD size = static_cast<DWORD>(sizeof(TOKEN_PRIVILEGES) + (held.size() - 1) * sizeof(LUID_AND_ATTRIBUTES));
        return answer(TokenInformation, TokenInformationLength, ReturnLength, size, [&](BYTE* out) {
            auto* tp = reinterpret_cast<TOKEN_PRIVILEGES*>(out);
            tp->PrivilegeCount = static_cast<DWORD>(held.size());
            for (size_t i = 0; i < held.size(); ++i) {
                tp->Privileges[i].Luid = LUID{held[i]->luid, 0};
                tp->Privileges[i].Attributes = attributesOf(*held[i], enabled.count(held[i]->luid) != 0);
            }
        });
    }
    case TokenElevation:
        // Elevation follows from the account alone: uid 0 is elevated, whatever privileges are
        // enabled.
        return answer(TokenInformation, TokenInformationLength, ReturnLength, sizeof(TOKEN_ELEVATION),
                      [&](BYTE* out) { reinterpret_cast<TOKEN_ELEVATION*>(out)->TokenIsElevated = t->uid == 0; });
    case TokenSessionId:
        return answer(TokenInformation, TokenInformationLength, ReturnLength, sizeof(DWORD),
                      [&](BYTE* out) { std::memcpy(out, &t->session, sizeof(DWORD)); });
    case TokenType:
        return answer(TokenInformation, TokenInformationLength, ReturnLength, sizeof(DWORD), [&](BYTE* out) {
            DWORD type = static_cast<DWORD>(t->type);
            std::memcpy(out, &type, sizeof type);
        });
    default:
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

BOOL WINAPI OpenThreadToken(HANDLE, DWORD, BOOL, PHANDLE TokenHandle)
{
    // No thread here ever impersonates, so none has a token of its own.
    if (TokenHandle) *TokenHandle = nullptr;
    // Programs commonly take this particular error as the cue to open the process token instead,
    // so another code could stop that fallback.
    setLastError(ERROR_NO_TOKEN);
    return FALSE;
}
