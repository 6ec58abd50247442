// Shared inside the processes area: the kernel objects behind process, thread
// and token handles, the machine's table of processes the layer started, and
// what /proc tells about any process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <processthreadsapi.h>
#include "tw/object.h"
#include "tw/token.h"

namespace tw::proc {

// One running (or ended) process, shared by every handle to it. `exited` and
// `exitCode` change only with tw::waitMutex() held.
struct ProcessState {
    pid_t pid = 0;
    int pidfd = -1;          // pins the process: signals never reach a reused pid
    bool child = false;      // started by this process, so reaped here and its exit code known
    bool exited = false;
    DWORD exitCode = STILL_ACTIVE;
    bool terminated = false; // TerminateProcess asked for `terminateCode`
    DWORD terminateCode = 0;
    ~ProcessState();
};

// A process handle; a thread handle of the same process's main thread is the
// same kind of object (its wait ends when the process ends).
class ProcessObject : public tw::Object {
public:
    ProcessObject(std::shared_ptr<ProcessState> s, DWORD access, bool thread)
        : state(std::move(s)), access(access), isThread(thread) {}
    bool isWaitable() const override { return true; }
    bool isSignaled() const override { return state->exited; }

    std::shared_ptr<ProcessState> state;
    DWORD access;
    bool isThread;
};

using tw::TokenObject;

// A token for a host account; nullptr (last error set) when the account is unknown.
TokenObject* tokenForUid(uid_t uid, DWORD session);
TokenObject* tokenForName(const std::string& name, DWORD session);

// Starts watching a process; its handles are signalled when it ends. A child
// is reaped here. The watcher keeps a child's state alive until it ends.
void watch(const std::shared_ptr<ProcessState>& state);
// The shared state of a process this process already watches, if any.
std::shared_ptr<ProcessState> findWatched(pid_t pid);

// What the layer wrote down when it started a process:
// <machine>/run/processes/<pid>.
struct ProcessRecord {
    pid_t pid = 0;
    unsigned long long start = 0;  // /proc start time: tells a reused pid from the recorded process
    DWORD session = 0;
    std::string image;             // file name of the executable as Windows shows it ("engine-sim.exe")
    std::string user;
    int show = SW_SHOWDEFAULT;     // the window state asked for (SW_HIDE = 0)
    DWORD flags = 0;               // creation flags
    std::string desktop;
    std::string commandLine;       // UTF-8
};

std::string recordDir();
bool writeRecord(const ProcessRecord& rec);
// The record of a live process, or nullopt (no record, a stale one, or a record
// not written by root or the process's own account).
std::optional<ProcessRecord> readRecord(pid_t pid);
void removeRecord(pid_t pid);

// /proc facts; false/0/"" when the process is gone.
struct ProcInfo {
    pid_t ppid = 0;
    unsigned long long start = 0;
    DWORD threads = 0;
    uid_t uid = 0;  // effective
    gid_t gid = 0;
    bool ended = false;  // exited, waiting to be reaped by its parent
};
bool procInfo(pid_t pid, ProcInfo& out);
std::vector<pid_t> listPids();
// Whether `pid` runs on another machine folder than `ours` (its environment
// names another TW_MACHINE); false when that cannot be told.
bool onAnotherMachine(pid_t pid, const std::string& ours);

// The session of any process: its record, else its nearest recorded ancestor,
// else 0 (services and everything not started into a session).
DWORD sessionOf(pid_t pid);
// The image name as Windows would show it.
std::u16string imageOf(pid_t pid);

// Machine settings "console.session" and "console.user".
DWORD consoleSession();
std::string consoleUser();

// UTF-16 environment block (NAME=value\0 ... \0) from entries.
std::u16string buildEnvironmentBlock(const std::vector<std::string>& entries);

}  // namespace tw::proc

namespace tw::proc {

// A command line split the way Windows programs split theirs: the program is
// the first token (quoted, or up to the first blank or tab); arguments follow
// the usual rules (2n backslashes before a quote give n and toggle quoting,
// 2n+1 give n and a literal quote, "" inside quotes is one quote).
std::vector<std::u16string> splitCommandLine(std::u16string_view line);

// Arguments alone, by the same rules (no program token first): what follows
// the program of a command line or of a service's ImagePath.
std::vector<std::u16string> splitArguments(std::u16string_view line);

// The program named by a command line's first token, on the host. Takes the
// token as it stands: no guessing at where an unquoted path with blanks ends.
// A name without an extension gets ".exe"; a bare name is looked for in the
// machine's Windows folders. nullopt with a Windows error set when it cannot
// be found or run.
struct ResolvedProgram {
    std::string host;      // host path to execute
    std::u16string dos;    // DOS path, ".exe" added where Windows adds it
    std::u16string image;  // its file name
};
std::optional<ResolvedProgram> resolveProgram(std::u16string_view token);

}  // namespace tw::proc
