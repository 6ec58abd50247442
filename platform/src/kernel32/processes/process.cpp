// Creating, opening, ending processes; process tokens.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tw/errors.h"
#include "tw/machine.h"
#include "tw/process.h"
#include "tw/spawn.h"
#include "tw/paths.h"
#include "tw/text.h"

// Starts, opens, ends and queries processes, and makes the tokens that say whose they are. A new
// process goes through createProcess, which resolves the program, settles directory, identity and
// environment, and hands a request to spawn; its record is written before the child runs. Handles
// to a process share one ProcessState, holding its pidfd and exit state, and the exit fields are
// read and changed under the wait mutex once the process is being watched. Tokens carry an account
// and a session, and createProcess uses them to switch user.
extern char** environ;

namespace tw::proc {

namespace {

// Called through syscall, so no C library wrapper is needed. A negative result means that no
// descriptor could be had.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The environment block as NAME=value strings: UTF-16 or 8-bit by flag.
std::vector<std::string> environmentEntries(LPVOID env, bool unicode)
{
    std::vector<std::string> out;
    if (!env) {
        // The caller's own environment, on the machine this process is on
        // (which useMachine may have moved away from its TW_MACHINE).
        auto machine = tw::chosenMachineDir();
        // The inherited TW_MACHINE is left out when a machine has been chosen, so that the child
        // does not get two entries for it.
        for (char** e = environ; e && *e; ++e)
            if (!machine || std::strncmp(*e, "TW_MACHINE=", 11) != 0) out.emplace_back(*e);
        if (machine) out.push_back("TW_MACHINE=" + *machine);
        return out;
    }
    // In both widths the block is a run of null-terminated strings closed by an empty one, which
    // is where the loops stop.
    if (unicode) {
        const WCHAR* p = static_cast<const WCHAR*>(env);
        while (*p) {
            size_t n = tw::wlen(p);
            out.push_back(tw::narrow(std::u16string_view(p, n)));
            p += n + 1;
        }
    } else {
        const char* p = static_cast<const char*>(env);
        while (*p) {
            size_t n = std::strlen(p);
            out.emplace_back(p, n);
            p += n + 1;
        }
    }
    // "=C:=C:\..." entries hold per-drive directories: no meaning here.
    std::vector<std::string> kept;
    // Remembers whether the caller's block names a machine itself; if it does, that entry is kept
    // and none is added.
    bool hasMachine = false;
    for (auto& e : out) {
        if (e.empty() || e[0] == '=') continue;
        if (e.rfind("TW_MACHINE=", 0) == 0) hasMachine = true;
        kept.push_back(e);
    }
    // Which machine a process belongs to is not the caller's to drop.
    if (!hasMachine)
        if (auto m = tw::chosenMachineDir()) kept.push_back("TW_MACHINE=" + *m);
    return kept;
}

// Each handle gets its own object with its own access rights, while the process state behind it is
// shared. The thread flag marks a handle that stands for the main thread.
HANDLE handleFor(const std::shared_ptr<ProcessState>& s, DWORD access, bool thread)
{
    return tw::makeHandle(new ProcessObject(s, access, thread));
}

// Who the child runs as: the token's account with its groups, when that is
// not this process's. False (last error set) when this process may not switch.
bool identityFor(const TokenObject* token, SpawnRequest& r)
{
    // Without a token, or with one for the identity already in effect, the request stays unchanged
    // and the child runs as this process does.
    if (!token || (token->uid == ::geteuid() && token->gid == ::getegid())) return true;
    if (::geteuid() != 0) {
        tw::setLastError(ERROR_PRIVILEGE_NOT_HELD);
        return false;
    }
    r.switchUser = true;
    r.uid = token->uid;
    r.gid = token->gid;
    // Room for 32 groups is tried first. If that is too little, getgrouplist fails and puts the
    // needed number in n, and the second call uses a list of that size.
    int n = 32;
    r.groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(token->user.c_str(), r.gid, r.groups.data(), &n) < 0) {
        r.groups.resize(static_cast<size_t>(n));
        ::getgrouplist(token->user.c_str(), r.gid, r.groups.data(), &n);
    }
    // On success n is the number of groups found, so an account with 3 groups shrinks the list
    // from 32 to 3.
    r.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // The child is given at least its primary group.
    if (r.groups.empty()) r.groups.push_back(r.gid);
    return true;
}

// What the machine's process table says of the new process (its pid and
// start time are filled in once it exists).
ProcessRecord recordFor(const TokenObject* token, const ResolvedProgram& program, const STARTUPINFOW& si,
                        DWORD flags, const std::u16string& commandLine)
{
    ProcessRecord rec;
    // Without a token the child joins its creator's session.
    rec.session = token ? token->session : sessionOf(::getpid());
    rec.image = tw::narrow(program.image);
    if (token) {
        // The token's account is the one the child will run as; the effective user applies only
        // when there is no token. If that user has no account entry, the name stays empty.
        rec.user = token->user;
    } else if (passwd* pw = ::getpwuid(::geteuid())) {
        rec.user = pw->pw_name;
    }
    // wShowWindow means something only when its flag is set.
    rec.show = (si.dwFlags & STARTF_USESHOWWINDOW) ? si.wShowWindow : SW_SHOWDEFAULT;
    rec.flags = flags;
    rec.desktop = si.lpDesktop ? tw::narrow(si.lpDesktop) : std::string();
    rec.commandLine = tw::narrow(commandLine);
    return rec;
}

// Everything that can be refused is checked before spawn, so a bad program, directory or identity
// fails without a process or a record to undo. A null token means the caller's own identity.
BOOL createProcess(TokenObject* token, LPCWSTR applicationName, LPWSTR commandLine, BOOL inheritHandles,
                   DWORD flags, LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW si,
                   LPPROCESS_INFORMATION pi)
{
    if (!si || !pi || (!applicationName && !commandLine)) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string line = commandLine ? std::u16string(commandLine) : std::u16string();
    std::vector<std::u16string> args = splitCommandLine(line);
    // The application name decides which file runs, but the arguments still come from the command
    // line. With application "C:\a.exe" and line "b c", a.exe runs and sees "b" as its argument 0.
    std::u16string programToken = applicationName ? std::u16string(applicationName)
                                                  : (args.empty() ? std::u16string() : args[0]);
    // With no command line, the program name serves as argument 0.
    if (args.empty()) args.push_back(programToken);

    auto program = resolveProgram(programToken);
    if (!program) return FALSE;

    SpawnRequest req;
    if (currentDirectory) {
        auto host = tw::dosToHost(currentDirectory);
        struct stat st{};
        // Checked here so that a bad directory gets its own error code rather than a failed start.
        if (!host || ::stat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            tw::setLastError(ERROR_DIRECTORY);
            return FALSE;
        }
        req.workDir = *host;
    }
    if (!identityFor(token, req)) return FALSE;
    req.program = program->host;
    for (auto& a : args) req.argv.push_back(tw::narrow(a));
    req.env = environmentEntries(environment, (flags & CREATE_UNICODE_ENVIRONMENT) != 0);
    // Any nonzero BOOL counts as true.
    req.inheritDescriptors = inheritHandles != FALSE;
    // No job objects here: breaking away means leaving the creator's
    // session and group, so the child outlives whatever ends the creator's group.
    if (flags & CREATE_BREAKAWAY_FROM_JOB) req.group = SpawnRequest::Group::NewSession;
    else if (flags & CREATE_NEW_PROCESS_GROUP) req.group = SpawnRequest::Group::NewGroup;

    ProcessRecord rec = recordFor(token, *program, *si, flags, line.empty() ? programToken : line);
    auto state = std::make_shared<ProcessState>();
    // spawn calls this once the pid exists. It captures locals by reference, which works because
    // spawn is called within this function; the shared state is what lives on in the handles.
    req.beforeRun = [&](pid_t pid) {
        state->pid = pid;
        state->child = true;
        state->pidfd = pidfdOpen(pid);
        // The start time goes into the record beside the pid, because a pid alone can be used
        // again by a later process.
        ProcInfo info;
        procInfo(pid, info);
        rec.pid = pid;
        rec.start = info.start;
        // Written before the child runs, so it already knows its own session.
        writeRecord(rec);
    };
    SpawnResult started = spawn(req);
    if (started.error) {
        // A pid means that the callback may already have written a record, which must not outlive
        // the failed start.
        if (started.pid) removeRecord(started.pid);
        // An error from the child's side is about running the program and is translated; any other
        // is reported as lack of memory.
        tw::setLastError(started.inChild ? tw::win32FromExecErrno(started.error) : ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (state->pidfd >= 0) watch(state);  // without a pidfd the handles never signal
    // The main thread has no number of its own here: the process id serves as both.
    pi->dwProcessId = static_cast<DWORD>(started.pid);
    pi->dwThreadId = static_cast<DWORD>(started.pid);
    pi->hProcess = handleFor(state, PROCESS_ALL_ACCESS, false);
    // The thread handle shares the process state, so both follow the same exit. Its flag makes
    // TerminateProcess and OpenProcessToken refuse it.
    pi->hThread = handleFor(state, 0x1FFFFF, true);
    tw::setLastError(0);
    return TRUE;
}

// The value -1 stands for the calling process and is no real handle, so it must be recognised
// before any lookup.
bool isCurrentProcessPseudo(HANDLE h) { return h == reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

// The strings are copied into the token, since the passwd fields point into a buffer that the
// caller is about to release. Missing fields get usable defaults.
TokenObject* makeToken(const passwd* pw, DWORD session)
{
    auto* t = new TokenObject;
    t->access = TOKEN_ALL_ACCESS;
    t->uid = pw->pw_uid;
    t->gid = pw->pw_gid;
    t->user = pw->pw_name ? pw->pw_name : "";
    t->home = pw->pw_dir ? pw->pw_dir : "/";
    t->shell = pw->pw_shell ? pw->pw_shell : "/bin/sh";
    t->session = session;
    return t;
}

}  // namespace

// Gives a token in every case: an account that cannot be looked up, such as uid 1234, is named
// "1234" with home "/". Callers therefore need no null check.
TokenObject* tokenForUid(uid_t uid, DWORD session)
{
    passwd pw{}, *res = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) {
        // An account without a name still has an identity.
        auto* t = new TokenObject;
        t->uid = uid;
        // With no account entry to name a primary group, the uid's number is used;
        // OpenProcessToken replaces it with the process's real group.
        t->gid = static_cast<gid_t>(uid);
        t->user = std::to_string(uid);
        t->home = "/";
        t->shell = "/bin/sh";
        t->session = session;
        return t;
    }
    return makeToken(res, session);
}

// Unlike the lookup by uid, an unknown or empty name makes no token: the result is null with
// ERROR_NO_TOKEN.
TokenObject* tokenForName(const std::string& name, DWORD session)
{
    passwd pw{}, *res = nullptr;
    std::vector<char> buf(16384);
    if (name.empty() || ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) {
        tw::setLastError(ERROR_NO_TOKEN);
        return nullptr;
    }
    return makeToken(res, session);
}

}  // namespace tw::proc

using namespace tw::proc;

BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL bInheritHandles, DWORD dwCreationFlags,
                           LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation)
{
    return createProcess(nullptr, lpApplicationName, lpCommandLine, bInheritHandles, dwCreationFlags,
                         lpEnvironment, lpCurrentDirectory, lpStartupInfo, lpProcessInformation);
}

BOOL WINAPI CreateProcessAsUserW(HANDLE hToken, LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                 LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL bInheritHandles,
                                 DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                                 LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation)
{
    tw::Ref<TokenObject> token(tw::refHandleAs<TokenObject>(hToken));
    if (!token) {
        tw::setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only a primary token can start a process. One from WTSQueryUserToken is an impersonation
    // token and must go through DuplicateTokenEx first.
    if (token->type != static_cast<int>(TokenPrimary)) {
        tw::setLastError(ERROR_BAD_TOKEN_TYPE);
        return FALSE;
    }
    return createProcess(token.get(), lpApplicationName, lpCommandLine, bInheritHandles, dwCreationFlags,
                         lpEnvironment, lpCurrentDirectory, lpStartupInfo, lpProcessInformation);
}

HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL, DWORD dwProcessId)
{
    pid_t pid = static_cast<pid_t>(dwProcessId);
    // Process id 0 cannot be opened, and a number too large for pid_t turns negative: 0xFFFFFFFF
    // would become -1, which is no process.
    if (dwProcessId == 0 || static_cast<DWORD>(pid) != dwProcessId || pid < 0) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A process already being watched keeps its one state, so what is known of its exit is shared
    // with the new handle.
    if (auto s = findWatched(pid)) return handleFor(s, dwDesiredAccess, false);
    // The descriptor stays tied to this very process, even if its pid is later given to another.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        tw::setLastError(ERROR_INVALID_PARAMETER);  // no such process
        return nullptr;
    }
    // Ending or waiting on another account's process needs the System account.
    if ((dwDesiredAccess & (PROCESS_TERMINATE | MAXIMUM_ALLOWED)) && ::geteuid() != 0 &&
        ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) != 0 && errno == EPERM) {
        // Signal 0 only tests for permission and sends nothing. A caller that asked for whatever
        // is allowed gets a lesser handle instead of a refusal.
        if (!(dwDesiredAccess & MAXIMUM_ALLOWED)) {
            ::close(fd);
            tw::setLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        // Without PROCESS_TERMINATE in these rights, TerminateProcess refuses the handle later.
        dwDesiredAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
    }
    auto s = std::make_shared<ProcessState>();
    s->pid = pid;
    s->pidfd = fd;
    // A process that has already ended is signalled from the start, not only
    // once the watcher gets round to it.
    pollfd p{fd, POLLIN, 0};
    // A pidfd becomes readable when its process ends. The timeout of 0 makes this a look, not a
    // wait.
    if (::poll(&p, 1, 0) > 0) {
        s->exited = true;
        // The pidfd's readiness tells that the process ended, not with which status, so 0 is
        // reported.
        s->exitCode = 0;
    }
    watch(s);
    return handleFor(s, dwDesiredAccess, false);
}

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode)
{
    tw::Ref<ProcessObject> p(tw::refHandleAs<ProcessObject>(hProcess));
    if (!p || p->isThread) {
        tw::setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(p->access & (PROCESS_TERMINATE | MAXIMUM_ALLOWED))) {
        tw::setLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> g(tw::waitMutex());
        if (p->state->exited) {
            tw::setLastError(ERROR_ACCESS_DENIED);  // what Windows says for a process that has ended
            return FALSE;
        }
        // Set before the signal goes out, because the process may be gone at once and the caller's
        // exit code must be in place by then.
        p->state->terminated = true;
        p->state->terminateCode = uExitCode;
    }
    // Signalling through the pidfd cannot hit another process that has taken over the pid.
    if (::syscall(SYS_pidfd_send_signal, p->state->pidfd, SIGKILL, nullptr, 0) != 0) {
        // ESRCH means that the process ended after the check above, and it gets the same answer as
        // there.
        tw::setLastError(errno == ESRCH ? ERROR_ACCESS_DENIED : tw::win32FromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

// Thread handles work too, as they share the process state. STILL_ACTIVE is an ordinary number,
// 259, so a process that exits with 259 looks as if it were still running.
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    tw::Ref<ProcessObject> p(tw::refHandleAs<ProcessObject>(hProcess));
    if (!p || !lpExitCode) {
        tw::setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(tw::waitMutex());
    *lpExitCode = p->state->exited ? p->state->exitCode : STILL_ACTIVE;
    return TRUE;
}

BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId)
{
    // The details are not used: the lookup only proves that the process exists before its session
    // is asked for.
    ProcInfo info;
    if (!pSessionId || !procInfo(static_cast<pid_t>(dwProcessId), info)) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pSessionId = sessionOf(static_cast<pid_t>(dwProcessId));
    return TRUE;
}

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle)
{
    if (!TokenHandle) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pid_t pid;
    // The pseudo handle has no object behind it, so the pid comes from the system instead.
    if (isCurrentProcessPseudo(ProcessHandle)) {
        pid = ::getpid();
    } else {
        tw::Ref<ProcessObject> p(tw::refHandleAs<ProcessObject>(ProcessHandle));
        if (!p || p->isThread) {
            tw::setLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        pid = p->state->pid;
    }
    ProcInfo info;
    if (!procInfo(pid, info)) {
        tw::setLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Another account's token is the System account's to take.
    if (info.uid != ::geteuid() && ::geteuid() != 0) {
        tw::setLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    TokenObject* t = tokenForUid(info.uid, sessionOf(pid));
    // The process's actual group takes the place of the account's primary one, as the two can
    // differ.
    t->gid = info.gid;
    t->access = DesiredAccess;
    *TokenHandle = tw::makeHandle(t);
    return TRUE;
}

BOOL WINAPI DuplicateTokenEx(HANDLE hExistingToken, DWORD dwDesiredAccess, LPSECURITY_ATTRIBUTES,
                             SECURITY_IMPERSONATION_LEVEL, TOKEN_TYPE TokenType, PHANDLE phNewToken)
{
    tw::Ref<TokenObject> t(tw::refHandleAs<TokenObject>(hExistingToken));
    if (!t || !phNewToken) {
        tw::setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The copy is independent of the original: it takes over the account and session, while type
    // and access come from the call. This is how an impersonation token becomes a primary one.
    auto* copy = new TokenObject;
    copy->uid = t->uid;
    copy->gid = t->gid;
    copy->user = t->user;
    copy->home = t->home;
    copy->shell = t->shell;
    copy->session = t->session;
    copy->type = static_cast<int>(TokenType);
    copy->access = dwDesiredAccess;
    *phNewToken = tw::makeHandle(copy);
    return TRUE;
}
