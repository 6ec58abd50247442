// Sessions: the console session and its user, users' environment blocks, and
// the machine's processes with their sessions (terminal services, toolhelp).
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tw/process.h"
#include "tlhelp32.h"
#include "tw/machine.h"
#include "tw/paths.h"
#include "tw/text.h"
#include "userenv.h"
#include "wtsapi32.h"

// Answers questions about the console session and its user, lists the machine's processes, and
// builds environment blocks for users. Both process listings, the terminal services one and the
// toolhelp one, start from snapshotProcesses; the first returns everything in one allocation, the
// second keeps the list behind a handle and gives it out entry by entry. An environment block is
// collected as NAME=value strings, with the machine's and the token's values replacing inherited
// ones, and returned as UTF-16. Each kind of memory has its own release function.
extern char** environ;

using namespace tw::proc;

DWORD WINAPI WTSGetActiveConsoleSessionId(void) { return consoleSession(); }

BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken)
{
    if (!phToken) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the System account, uid 0 here, may take a user's token.
    if (::geteuid() != 0) {
        tw::setLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    std::string user = consoleUser();
    // 0xFFFFFFFF means that there is no console session; without the second test, a caller passing
    // that same value would match it.
    if (SessionId != consoleSession() || consoleSession() == 0xFFFFFFFFu || user.empty()) {
        tw::setLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    TokenObject* t = tokenForName(user, SessionId);
    if (!t) return FALSE;
    t->type = static_cast<int>(TokenImpersonation);  // as on Windows: callers make it primary with DuplicateTokenEx
    *phToken = tw::makeHandle(t);
    return TRUE;
}

namespace {

// Holds copies only, so an entry stays readable after its process has ended.
struct ProcessEntry {
    DWORD pid;
    DWORD ppid;
    DWORD threads;
    DWORD session;
    std::u16string image;
};

std::vector<ProcessEntry> snapshotProcesses()
{
    std::vector<ProcessEntry> out;
    // Read once, so that every process is compared with the same machine folder.
    const std::string machine = tw::machineDir();
    for (pid_t pid : listPids()) {
        ProcInfo info;
        // A process that has ended is no longer listed, even while its parent
        // has not reaped it yet (its name must not count as a running
        // instance), and each machine folder is a machine of its own: the
        // processes of another one (a test beside this one) are not listed.
        if (!procInfo(pid, info) || info.ended || onAnotherMachine(pid, machine)) continue;
        out.push_back({static_cast<DWORD>(pid), static_cast<DWORD>(info.ppid), info.threads, sessionOf(pid),
                       imageOf(pid)});
    }
    return out;
}

// The list is fixed when the snapshot is made; later starts and exits do not show in it. The
// position belongs to the object, so all users of a handle advance the same one.
class SnapshotObject : public tw::Object {
public:
    std::vector<ProcessEntry> entries;
    size_t next = 0;
};

BOOL copyEntry(SnapshotObject& s, LPPROCESSENTRY32W e)
{
    // Also the answer to the first call on an empty list.
    if (s.next >= s.entries.size()) {
        tw::setLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    const ProcessEntry& p = s.entries[s.next++];
    // Clears all but the leading dwSize, which the caller has set and which the next call checks
    // again.
    std::memset(reinterpret_cast<BYTE*>(e) + sizeof(DWORD), 0, sizeof(*e) - sizeof(DWORD));
    e->cntUsage = 0;
    e->th32ProcessID = p.pid;
    e->th32ParentProcessID = p.ppid;
    e->cntThreads = p.threads;
    e->pcPriClassBase = 8;
    // A name longer than MAX_PATH - 1, that is 259 characters, is cut to leave room for its null.
    size_t n = std::min(p.image.size(), static_cast<size_t>(MAX_PATH - 1));
    std::memcpy(e->szExeFile, p.image.data(), n * sizeof(WCHAR));
    e->szExeFile[n] = 0;
    return TRUE;
}

BOOL nextEntry(HANDLE h, LPPROCESSENTRY32W e, bool first)
{
    tw::Ref<SnapshotObject> s(tw::refHandleAs<SnapshotObject>(h));
    if (!s) {
        tw::setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // dwSize must be filled in by the caller before the call; a smaller structure would be written
    // past its end.
    if (!e || e->dwSize < sizeof(PROCESSENTRY32W)) {
        tw::setLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    // Asking for the first entry rewinds, so one snapshot can be walked several times.
    if (first) s->next = 0;
    return copyEntry(*s.get(), e);
}

}  // namespace

BOOL WINAPI WTSEnumerateProcessesW(HANDLE, DWORD Reserved, DWORD Version, PWTS_PROCESS_INFOW* ppProcessInfo,
                                   DWORD* pCount)
{
    if (Reserved != 0 || Version != 1 || !ppProcessInfo || !pCount) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<ProcessEntry> list = snapshotProcesses();
    // One allocation: the array, then every name, so WTSFreeMemory frees all.
    size_t bytes = list.size() * sizeof(WTS_PROCESS_INFOW);
    // Each name is counted with its null: "a" and "bc" take 2 + 3 = 5 characters.
    for (auto& p : list) bytes += (p.image.size() + 1) * sizeof(WCHAR);
    // malloc may return null for 0 bytes, which would look like a lack of memory; an empty list
    // therefore asks for 1.
    BYTE* block = static_cast<BYTE*>(std::malloc(bytes ? bytes : 1));
    if (!block) {
        tw::setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    auto* info = reinterpret_cast<WTS_PROCESS_INFOW*>(block);
    // The names begin right behind the last array element, and each pName points into this same
    // block.
    WCHAR* names = reinterpret_cast<WCHAR*>(block + list.size() * sizeof(WTS_PROCESS_INFOW));
    for (size_t i = 0; i < list.size(); ++i) {
        info[i].SessionId = list[i].session;
        info[i].ProcessId = list[i].pid;
        info[i].pUserSid = nullptr;
        info[i].pProcessName = names;
        std::memcpy(names, list[i].image.data(), list[i].image.size() * sizeof(WCHAR));
        names[list[i].image.size()] = 0;
        names += list[i].image.size() + 1;
    }
    *ppProcessInfo = info;
    *pCount = static_cast<DWORD>(list.size());
    return TRUE;
}

// Frees with the malloc family, so it must be given the start of the block and not one of the
// names.
void WINAPI WTSFreeMemory(PVOID pMemory) { std::free(pMemory); }

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD)
{
    // Processes are the one kind of snapshot offered; other flags given along with this one are
    // ignored. Failure is INVALID_HANDLE_VALUE, not null.
    if (!(dwFlags & TH32CS_SNAPPROCESS)) {
        tw::setLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    auto* s = new SnapshotObject;
    s->entries = snapshotProcesses();
    return tw::makeHandle(s);
}

BOOL WINAPI Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) { return nextEntry(hSnapshot, lppe, true); }
BOOL WINAPI Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) { return nextEntry(hSnapshot, lppe, false); }

BOOL WINAPI CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL bInherit)
{
    if (!lpEnvironment) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // No token is a valid request and gives a block without any user's variables; a handle that is
    // not a token is an error.
    tw::Ref<TokenObject> token(hToken ? tw::refHandleAs<TokenObject>(hToken) : nullptr);
    if (hToken && !token) {
        tw::setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::vector<std::string> entries;
    // Replaces a variable or adds it, so that no name set here appears twice. The "=" is part of
    // the comparison: setting HOME leaves HOMEDIR alone.
    auto set = [&](const std::string& name, const std::string& value) {
        std::string prefix = name + "=";
        for (auto& e : entries)
            if (e.rfind(prefix, 0) == 0) {
                e = prefix + value;
                return;
            }
        entries.push_back(prefix + value);
    };
    if (bInherit)
        for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    // The machine's own variables.
    bool root = token ? token->uid == 0 : ::geteuid() == 0;
    set("PATH", root ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" : "/usr/local/bin:/usr/bin:/bin");
    // Keeps a process started with this block on the same machine.
    if (auto m = tw::chosenMachineDir()) set("TW_MACHINE", *m);
    if (token) {
        set("HOME", token->home);
        set("USER", token->user);
        set("LOGNAME", token->user);
        set("USERNAME", token->user);
        set("SHELL", token->shell);
        // The home directory as a DOS path; if it has none, USERPROFILE is not set here.
        std::u16string profile = tw::hostToDos(token->home);
        if (!profile.empty()) set("USERPROFILE", tw::narrow(profile));
    }
    std::u16string block = buildEnvironmentBlock(entries);
    // Exactly the block's own length is copied and no null is added, so buildEnvironmentBlock has
    // to include the closing ones. For CreateProcessW the result needs CREATE_UNICODE_ENVIRONMENT.
    auto* out = new WCHAR[block.size()];
    std::memcpy(out, block.data(), block.size() * sizeof(WCHAR));
    *lpEnvironment = out;
    return TRUE;
}

// Matches the new[] in CreateEnvironmentBlock, so the pointer must come from there; null does
// nothing.
BOOL WINAPI DestroyEnvironmentBlock(LPVOID lpEnvironment)
{
    delete[] static_cast<WCHAR*>(lpEnvironment);
    return TRUE;
}
