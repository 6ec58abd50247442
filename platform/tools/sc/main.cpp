// sc: the service command of the machine, with sc.exe's syntax and output.
//
//   sc create <name> binPath= <path> [type= own|share|kernel|filesys] [start= boot|system|auto|demand|disabled]
//             [error= ignore|normal|severe|critical] [DisplayName= <text>] [group= <g>] [depend= <a/b>] [obj= <account>]
//   sc start <name> [args...]     sc stop <name>        sc control <name> <code>   sc interrogate <name>
//   sc query [<name>]             sc qc <name>          sc qdescription <name>
//   sc description <name> <text>  sc delete <name>
//   sc config <name> with create's settings, each optional
//
// Failures print "[SC] <Call> FAILED <code>:" and the message, as sc.exe does;
// the exit code is the Win32 error (its low 8 bits, never 0 for a failure).
// Bad arguments print what is wrong and exit with 2.
#include <winsvc.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tw/object.h"
#include "tw/text.h"

namespace {

// Looks up the sentence that failed() prints under the error number. A code missing from the table
// yields an empty string rather than null, so the result can go straight to a %s.
const char* messageFor(DWORD e)
{
    // Built on the first call and kept for the life of the process. An entry added here changes
    // the printed text alone; exitCode() works from the number.
    static const std::map<DWORD, const char*> messages = {
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_INVALID_HANDLE, "The handle is invalid."},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
        {ERROR_BAD_EXE_FORMAT, "The program is not a valid application."},
        {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
        {ERROR_SERVICE_REQUEST_TIMEOUT, "The service did not respond to the start or control request in a timely fashion."},
        {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
        {ERROR_INVALID_SERVICE_ACCOUNT, "The account name is invalid or does not exist, or the password is invalid for the account name specified."},
        {ERROR_SERVICE_DISABLED, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
        {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
        {ERROR_REGISTRY_CORRUPT, "The configuration registry database is corrupt."},
        {ERROR_REGISTRY_IO_FAILED, "An I/O operation initiated by the registry failed unrecoverably."},
        {ERROR_DISK_FULL, "There is not enough space on the disk."},
        {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
        {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
        {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
        {ERROR_SERVICE_SPECIFIC_ERROR, "The service has returned a service-specific error code."},
        {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
        {ERROR_SERVICE_EXISTS, "The specified service already exists."},
        {ERROR_DUPLICATE_SERVICE_NAME, "The name is already in use as either a service name or a service display name."},
        {ERROR_SHUTDOWN_IN_PROGRESS, "A system shutdown is in progress."},
        {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
        {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
    };
    auto it = messages.find(e);
    return it == messages.end() ? "" : it->second;
}

// Folds a Win32 error into the eight bits of an exit status. ERROR_SERVICE_DOES_NOT_EXIST is 1060,
// or 0x424, and gives 0x24 = 36. An error whose low byte is zero, such as 1024, would look like
// success, so it becomes 1.
int exitCode(DWORD e)
{
    if (e == 0) return 0;
    return (e & 0xFF) ? int(e & 0xFF) : 1;
}

// Prints to standard output, unlike badArguments(), and returns the exit code so that a caller can
// report and leave in one statement. The error has to be fetched before any later call replaces
// the thread's last error, which is why callers pass tw::lastError() directly or a saved value.
int failed(const char* call, DWORD e)
{
    std::printf("[SC] %s FAILED %u:\n\n%s\n\n", call, e, messageFor(e));
    return exitCode(e);
}

// The returned 2 is also what exitCode() makes of ERROR_FILE_NOT_FOUND. A script that must tell
// the two apart can look at the stream: this text goes to standard error, failed() writes to
// standard output.
int badArguments(const std::string& why)
{
    std::fprintf(stderr, "sc: %s\n", why.c_str());
    std::fprintf(stderr,
                 "usage: sc create <name> binPath= <path> [type= own|share|kernel|filesys]\n"
                 "                 [start= boot|system|auto|demand|disabled] [error= ignore|normal|severe|critical]\n"
                 "                 [DisplayName= <text>] [group= <group>] [depend= <a/b>] [obj= <account>]\n"
                 "       sc config <name> <settings of create...>\n"
                 "       sc start <name> [arguments...] | stop <name> | control <name> <code> | interrogate <name>\n"
                 "       sc query [<name>] | qc <name> | qdescription <name> | description <name> <text> | delete <name>\n");
    return 2;
}

// The interactive flag is masked off before the switch because it is combined with the process
// type: 0x110 is matched as 0x10, own process, and the flag then selects the longer text. Types
// outside the four cases, including combinations of them, give an empty name, and the caller still
// prints the number.
const char* typeName(DWORD t)
{
    switch (t & ~DWORD(SERVICE_INTERACTIVE_PROCESS)) {
    case SERVICE_KERNEL_DRIVER: return "KERNEL_DRIVER";
    case SERVICE_FILE_SYSTEM_DRIVER: return "FILE_SYSTEM_DRIVER";
    case SERVICE_WIN32_OWN_PROCESS: return (t & SERVICE_INTERACTIVE_PROCESS) ? "WIN32_OWN_PROCESS (interactive)" : "WIN32_OWN_PROCESS";
    case SERVICE_WIN32_SHARE_PROCESS: return (t & SERVICE_INTERACTIVE_PROCESS) ? "WIN32_SHARE_PROCESS (interactive)" : "WIN32_SHARE_PROCESS";
    default: return "";
    }
}

const char* stateName(DWORD s)
{
    // Indexed directly by the Windows state value, which starts at SERVICE_STOPPED = 1; the empty
    // first entry fills index 0. SERVICE_RUNNING is 4 and finds "RUNNING". The order must stay as
    // it is, and the bound of 8 below must match the number of entries.
    static const char* names[] = {"", "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING",
                                  "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return s < 8 ? names[s] : "";
}

// Shared by the query, start and control commands. cmdStart() passes `p` to add the process lines,
// cmdQueryAll() passes `display` to add the display name; with null, those lines are left out.
void printStatus(const std::string& name, const SERVICE_STATUS& s, const SERVICE_STATUS_PROCESS* p = nullptr,
                 const std::string* display = nullptr)
{
    std::printf("\nSERVICE_NAME: %s\n", name.c_str());
    if (display) std::printf("DISPLAY_NAME: %s\n", display->c_str());
    // The type is printed in hexadecimal without a prefix and the state in decimal, so a running
    // own-process service shows "10" and "4".
    std::printf("        TYPE               : %x  %s\n", s.dwServiceType, typeName(s.dwServiceType));
    std::printf("        STATE              : %u  %s\n", s.dwCurrentState, stateName(s.dwCurrentState));
    // dwControlsAccepted is a bit set, so each word is decided by its own bit; a service that
    // accepts stop and nothing else shows (STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN).
    std::printf("                                (%s, %s, %s)\n",
                (s.dwControlsAccepted & SERVICE_ACCEPT_STOP) ? "STOPPABLE" : "NOT_STOPPABLE",
                (s.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) ? "PAUSABLE" : "NOT_PAUSABLE",
                (s.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
    std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", s.dwWin32ExitCode, s.dwWin32ExitCode);
    std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", s.dwServiceSpecificExitCode, s.dwServiceSpecificExitCode);
    std::printf("        CHECKPOINT         : 0x%x\n", s.dwCheckPoint);
    std::printf("        WAIT_HINT          : 0x%x\n", s.dwWaitHint);
    if (p) {
        std::printf("        PID                : %u\n", p->dwProcessId);
        std::printf("        FLAGS              :%s\n", (p->dwServiceFlags & SERVICE_RUNS_IN_SYSTEM_PROCESS) ? " RUNS_IN_SYSTEM_PROCESS" : "");
    }
}

// Owns one service manager or service handle and closes it on destruction, which lets the commands
// return early at any failure. Copying is disabled because two owners would close the same handle
// twice. Null means that nothing is held.
class Handle {
public:
    explicit Handle(SC_HANDLE h = nullptr) : h_(h) {}
    ~Handle() { if (h_) CloseServiceHandle(h_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Takes ownership of `h` and closes what was held before. On an empty Handle no close call
    // happens, so openService() can still read the last error of a failed open after passing its
    // null result through here.
    void reset(SC_HANDLE h)
    {
        if (h_) CloseServiceHandle(h_);
        h_ = h;
    }
    // Lends the handle without giving it up: the caller must not close it or use it after this
    // object is gone.
    SC_HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    SC_HANDLE h_;
};

// Filled by parseOptions() and read by lookup() and parseSettings(). The keys look like "start=";
// the values keep the spelling of the command line.
struct Options {
    std::map<std::string, std::string> values;  // keyed by the lower-case option name with its '='
};

// Parses "name= value" pairs from args[from...]; false (with `why`) on anything else.
bool parseOptions(const std::vector<std::string>& args, size_t from, const std::vector<std::string>& allowed,
                  Options& out, std::string& why)
{
    for (size_t i = from; i < args.size(); ++i) {
        // The lower-cased copy is used for matching, so binPath= and BINPATH= are the same option
        // and `allowed` has to be in lower case. The messages quote args[i] as it was typed.
        std::string key = args[i];
        for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
        size_t eq = key.find('=');
        if (eq == std::string::npos) {
            why = "unexpected argument \"" + args[i] + "\" (options are written as name= value)";
            return false;
        }
        // The '=' must end the argument. For "start=auto" the sign is at index 5 and 6 differs
        // from the length 10, so the message asks for the value of "start=" as a separate
        // argument.
        if (eq + 1 != key.size()) {
            why = "write the value of \"" + args[i].substr(0, eq + 1) + "\" as a separate argument, after a blank";
            return false;
        }
        bool known = false;
        for (auto& a : allowed) known = known || a == key;
        if (!known) {
            why = "unknown option \"" + args[i] + "\"";
            return false;
        }
        if (i + 1 >= args.size()) {
            why = "option \"" + args[i] + "\" needs a value";
            return false;
        }
        // Steps over the value as well, so the loop continues at the next option name. The value
        // is taken as it stands, even if it contains '=' or is empty, and a repeated option
        // replaces the earlier value.
        out.values[key] = args[++i];
    }
    return true;
}

// Translates the word given for `key` into its Windows constant. A missing option is not an error:
// it returns true and leaves `value` alone, so the caller must have put its default there
// beforehand. Words are compared in lower case, while the message shows the one that was typed.
bool lookup(const std::map<std::string, DWORD>& table, const Options& o, const std::string& key, DWORD& value,
            std::string& why)
{
    auto it = o.values.find(key);
    if (it == o.values.end()) return true;
    std::string v = it->second;
    for (auto& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
    auto t = table.find(v);
    if (t == table.end()) {
        why = "bad value \"" + it->second + "\" for \"" + key + "\"";
        return false;
    }
    value = t->second;
    return true;
}

// Shorthand for the conversion of command line text to the UTF-16 that the W functions take.
std::u16string w(const std::string& s) { return tw::widen(s); }

// The caller owns the returned handle. `err` is written on failure alone, and is read here at once
// so that no later call can change it.
SC_HANDLE openManager(DWORD access, DWORD& err)
{
    SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, access);
    if (!h) err = tw::lastError();
    return h;
}

// The settings create and config share, as sc.exe spells them.
struct Settings {
    DWORD type, start, error;
    // An empty optional means the option was not given, which differs from an option given with an
    // empty text. ptr() turns the first into a null pointer and the second into a pointer to an
    // empty string.
    std::optional<std::u16string> bin, display, group, obj, deps;  // deps already double-NUL terminated
};

// Turns the arguments after the service name into Settings; a[0] is the program, a[1] the command
// and a[2] the name, so options begin at index 3. `unset` marks the numeric settings that were not
// given. On false, `why` holds the text for badArguments() and `out` may be partly filled.
bool parseSettings(const std::vector<std::string>& a, DWORD unset, Settings& out, std::string& why)
{
    Options o;
    if (!parseOptions(a, 3, {"binpath=", "type=", "start=", "error=", "displayname=", "group=", "depend=", "obj=",
                             "password="}, o, why))
        return false;
    // Has to come before the lookups, which leave the number untouched when its option is absent.
    // Zero could not serve as the marker, since SERVICE_BOOT_START and SERVICE_ERROR_IGNORE are
    // both 0.
    out.type = out.start = out.error = unset;
    if (!lookup({{"own", SERVICE_WIN32_OWN_PROCESS}, {"share", SERVICE_WIN32_SHARE_PROCESS},
                 {"kernel", SERVICE_KERNEL_DRIVER}, {"filesys", SERVICE_FILE_SYSTEM_DRIVER}}, o, "type=", out.type, why)
        || !lookup({{"boot", SERVICE_BOOT_START}, {"system", SERVICE_SYSTEM_START}, {"auto", SERVICE_AUTO_START},
                    {"demand", SERVICE_DEMAND_START}, {"disabled", SERVICE_DISABLED}}, o, "start=", out.start, why)
        || !lookup({{"ignore", SERVICE_ERROR_IGNORE}, {"normal", SERVICE_ERROR_NORMAL},
                    {"severe", SERVICE_ERROR_SEVERE}, {"critical", SERVICE_ERROR_CRITICAL}}, o, "error=", out.error, why))
        return false;
    // The count check keeps operator[] from inserting an empty value for an option that was not
    // given, which would then pass as a setting.
    auto take = [&](const char* key, std::optional<std::u16string>& v) {
        if (o.values.count(key)) v = w(o.values[key]);
    };
    take("binpath=", out.bin);
    take("displayname=", out.display);
    take("group=", out.group);
    take("obj=", out.obj);
    if (o.values.count("depend=")) {
        std::u16string deps;
        // Windows takes dependencies as a list of NUL-terminated names closed by one more NUL.
        // "a/b" becomes a, NUL, b, NUL here, and the terminator of c_str() closes the list. An
        // empty value gets no NUL added and stays an empty list.
        for (char16_t c : w(o.values["depend="])) deps.push_back(c == u'/' ? u'\0' : c);
        if (!deps.empty()) deps.push_back(u'\0');
        out.deps = deps;  // the final NUL comes with the string
    }
    return true;
}

// The pointer is borrowed from the optional, so the Settings must outlive the call it is passed
// to. Null tells ChangeServiceConfigW to keep the present value, and tells CreateServiceW that the
// setting was not supplied.
const WCHAR* ptr(const std::optional<std::u16string>& v) { return v ? v->c_str() : nullptr; }

int cmdCreate(const std::vector<std::string>& a)
{
    Settings st;
    std::string why;
    if (!parseSettings(a, SERVICE_NO_CHANGE, st, why)) return badArguments(why);
    // Tests whether the option was given, not whether its text is empty. It precedes the opening
    // of the manager, so a bad command line is reported without touching the service database.
    if (!st.bin) return badArguments("create needs binPath= <path>");
    // A new service has nothing to keep, so the "not given" marker must be replaced before
    // CreateServiceW sees it. The defaults are an own process, started on demand, with normal
    // error control.
    if (st.type == SERVICE_NO_CHANGE) st.type = SERVICE_WIN32_OWN_PROCESS;
    if (st.start == SERVICE_NO_CHANGE) st.start = SERVICE_DEMAND_START;
    if (st.error == SERVICE_NO_CHANGE) st.error = SERVICE_ERROR_NORMAL;
    DWORD err = 0;
    Handle m(openManager(SC_MANAGER_CREATE_SERVICE, err));
    if (!m) return failed("OpenSCManager", err);
    std::u16string name = w(a[2]);
    Handle s(CreateServiceW(m.get(), name.c_str(), ptr(st.display), SERVICE_ALL_ACCESS, st.type, st.start, st.error,
                            ptr(st.bin), ptr(st.group), nullptr, ptr(st.deps), ptr(st.obj), nullptr));
    if (!s) return failed("CreateService", tw::lastError());
    std::printf("[SC] CreateService SUCCESS\n");
    return 0;
}

// Opens the named service with `access`, printing sc.exe's failure lines.
bool openService(const std::string& name, DWORD managerAccess, DWORD access, Handle& m, Handle& s, int& rc)
{
    DWORD err = 0;
    m.reset(openManager(managerAccess, err));
    if (!m) {
        rc = failed("OpenSCManager", err);
        return false;
    }
    std::u16string wname = w(name);
    s.reset(OpenServiceW(m.get(), wname.c_str(), access));
    if (!s) {
        rc = failed("OpenService", tw::lastError());
        return false;
    }
    return true;
}

// Runs `work` on the named service opened with `access`; sc.exe's failure
// lines when it cannot be opened.
template <class Work>
int withService(const std::string& name, DWORD access, Work work)
{
    // `s` is declared last so that it is destroyed first: the service handle closes before the
    // manager's. Both close after `work` has returned, so the closing cannot disturb an error that
    // `work` reads and prints.
    Handle m, s;
    int rc = 0;
    if (!openService(name, SC_MANAGER_CONNECT, access, m, s, rc)) return rc;
    return work(s.get());
}

// Calls query(buffer, size, &needed) once for the size, then with a buffer that big.
template <class Query>
std::vector<BYTE> queryBuffer(size_t minimum, Query query, bool& ok)
{
    DWORD needed = 0;
    // Expected to fail for lack of room; what matters is the size it leaves in `needed`. If it
    // fails for another reason, `needed` may stay 0, and the second call meets the same error and
    // reports it through `ok`.
    query(nullptr, 0, &needed);
    // At least `minimum` bytes, so the caller's fixed structure always fits into the buffer, even
    // when no size was reported.
    std::vector<BYTE> buf(needed > minimum ? needed : minimum);
    ok = query(buf.data(), DWORD(buf.size()), &needed);
    // The structure in the buffer holds pointers to strings in the same buffer. Returning the
    // vector hands over its storage without moving the bytes, so they stay valid; a copy of the
    // vector would still point into the original.
    return buf;
}

// Asks for SERVICE_QUERY_STATUS alone, the right QueryServiceStatus needs. The name is printed as
// it was typed, not as the service database spells it.
int cmdQueryOne(const std::string& name)
{
    return withService(name, SERVICE_QUERY_STATUS, [&](SC_HANDLE svc) -> int {
        SERVICE_STATUS st{};
        if (!QueryServiceStatus(svc, &st)) return failed("QueryServiceStatus", tw::lastError());
        printStatus(name, st);
        return 0;
    });
}

// Lists the active Win32 services, so stopped services and drivers do not appear; cmdQueryOne()
// shows a service in whatever state it is.
int cmdQueryAll()
{
    DWORD err = 0;
    Handle m(openManager(SC_MANAGER_ENUMERATE_SERVICE, err));
    if (!m) return failed("OpenSCManager", err);
    std::vector<BYTE> buf(64 * 1024);
    // `resume` must start at 0 and live outside the loop: the enumeration stores there where the
    // next call has to continue. Resetting it for each round would print the first services again.
    DWORD needed = 0, count = 0, resume = 0;
    for (;;) {
        BOOL ok = EnumServicesStatusW(m.get(), SERVICE_WIN32, SERVICE_ACTIVE,
                                      reinterpret_cast<LPENUM_SERVICE_STATUSW>(buf.data()), DWORD(buf.size()),
                                      &needed, &count, &resume);
        DWORD e = ok ? 0 : tw::lastError();
        // ERROR_MORE_DATA is a partial success: the buffer holds `count` complete entries and
        // others remain. They are printed below before the next round overwrites them.
        if (!ok && e != ERROR_MORE_DATA) return failed("EnumQueryServicesStatus:OpenService", e);
        auto* list = reinterpret_cast<LPENUM_SERVICE_STATUSW>(buf.data());
        for (DWORD i = 0; i < count; ++i) {
            std::string display = tw::narrow(list[i].lpDisplayName);
            printStatus(tw::narrow(list[i].lpServiceName), list[i].ServiceStatus, nullptr, &display);
        }
        if (ok) return 0;
        // Here `needed` is the size of the entries still to come, so growing to it lets the next
        // call take them in one go. The resize has to wait until the entries are printed, because
        // `list` and its strings point into the old storage.
        if (needed > buf.size()) buf.resize(needed);
    }
}

int cmdStart(const std::vector<std::string>& a)
{
    // Both rights are requested at the opening because the same handle starts the service and then
    // reads its status.
    return withService(a[2], SERVICE_START | SERVICE_QUERY_STATUS, [&](SC_HANDLE svc) -> int {
        std::vector<std::u16string> args;
        for (size_t i = 3; i < a.size(); ++i) args.push_back(w(a[i]));
        // The pointers are collected after `args` is complete. Taking them while it grows would
        // leave some dangling, since a reallocation moves the strings and short ones keep their
        // text inside the object.
        std::vector<LPCWSTR> argv;
        for (auto& x : args) argv.push_back(x.c_str());
        if (!StartServiceW(svc, DWORD(argv.size()), argv.empty() ? nullptr : argv.data()))
            return failed("StartService", tw::lastError());
        SERVICE_STATUS_PROCESS p{};
        DWORD needed = 0;
        // StartServiceW does not wait for the service to finish starting, so the state shown may
        // still be START_PENDING. This query, unlike QueryServiceStatus, also supplies the process
        // id.
        if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&p), sizeof(p), &needed))
            return failed("QueryServiceStatusEx", tw::lastError());
        // Filled by position, so the values must follow the member order of SERVICE_STATUS. The
        // process id and flags have no place there and reach printStatus() through `p`.
        SERVICE_STATUS st{p.dwServiceType, p.dwCurrentState, p.dwControlsAccepted, p.dwWin32ExitCode,
                          p.dwServiceSpecificExitCode, p.dwCheckPoint, p.dwWaitHint};
        printStatus(a[2], st, &p);
        return 0;
    });
}

// `access` has to be the right that Windows demands for `control`, such as SERVICE_STOP for
// SERVICE_CONTROL_STOP; main() chooses the pairs. The printed status is the one ControlService
// returns, so after a stop it may read STOP_PENDING.
int cmdControl(const std::string& name, DWORD control, DWORD access)
{
    return withService(name, access, [&](SC_HANDLE svc) -> int {
        SERVICE_STATUS st{};
        if (!ControlService(svc, control, &st)) return failed("ControlService", tw::lastError());
        printStatus(name, st);
        return 0;
    });
}

int cmdQc(const std::string& name)
{
    return withService(name, SERVICE_QUERY_CONFIG, [&](SC_HANDLE svc) -> int {
        bool ok = false;
        // `buf` must stay alive until the last line is printed, as the strings reached through `c`
        // lie inside it.
        std::vector<BYTE> buf = queryBuffer(sizeof(QUERY_SERVICE_CONFIGW), [&](BYTE* b, DWORD size, DWORD* needed) {
            return QueryServiceConfigW(svc, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(b), size, needed) != FALSE;
        }, ok);
        if (!ok) return failed("QueryServiceConfig", tw::lastError());
        auto* c = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data());
        // Both tables are indexed by the Windows constants, which count from 0: start type 2 is
        // AUTO_START. The bounds 5 and 4 in the lines that print them must follow the table sizes;
        // a value beyond them prints its number without a name.
        static const char* starts[] = {"BOOT_START", "SYSTEM_START", "AUTO_START", "DEMAND_START", "DISABLED"};
        static const char* errors[] = {"IGNORE", "NORMAL", "SEVERE", "CRITICAL"};
        std::printf("[SC] QueryServiceConfig SUCCESS\n\n");
        std::printf("SERVICE_NAME: %s\n", name.c_str());
        std::printf("        TYPE               : %x  %s\n", c->dwServiceType, typeName(c->dwServiceType));
        std::printf("        START_TYPE         : %u   %s\n", c->dwStartType, c->dwStartType < 5 ? starts[c->dwStartType] : "");
        std::printf("        ERROR_CONTROL      : %u   %s\n", c->dwErrorControl, c->dwErrorControl < 4 ? errors[c->dwErrorControl] : "");
        std::printf("        BINARY_PATH_NAME   : %s\n", tw::narrow(c->lpBinaryPathName).c_str());
        std::printf("        LOAD_ORDER_GROUP   : %s\n", tw::narrow(c->lpLoadOrderGroup).c_str());
        std::printf("        TAG                : %u\n", c->dwTagId);
        std::printf("        DISPLAY_NAME       : %s\n", tw::narrow(c->lpDisplayName).c_str());
        std::printf("        DEPENDENCIES       :");
        bool first = true;
        // Walks the NUL-separated list, stepping past each name and its terminator until an empty
        // name ends it. The first name continues the DEPENDENCIES line and later ones get a line
        // of their own with the colon aligned. Without any name, the line still needs its newline,
        // which the check after the loop adds.
        for (LPCWSTR d = c->lpDependencies; d && *d; d += tw::wlen(d) + 1) {
            std::printf("%s %s\n", first ? "" : "                           :", tw::narrow(d).c_str());
            first = false;
        }
        if (first) std::printf("\n");
        std::printf("        SERVICE_START_NAME : %s\n", tw::narrow(c->lpServiceStartName).c_str());
        return 0;
    });
}

int cmdConfig(const std::vector<std::string>& a)
{
    Settings st;
    std::string why;
    // SERVICE_NO_CHANGE is left in place here, unlike in cmdCreate(), because ChangeServiceConfigW
    // reads it as "keep the present value". Together with the null pointers from ptr(), this
    // confines the change to the options that were given.
    if (!parseSettings(a, SERVICE_NO_CHANGE, st, why)) return badArguments(why);
    // Three arguments are the program, the command and the name. parseSettings() accepts that as
    // an empty set of options, so the case has to be caught separately.
    if (a.size() == 3) return badArguments("config needs at least one setting to change");
    return withService(a[2], SERVICE_CHANGE_CONFIG, [&](SC_HANDLE svc) -> int {
        if (!ChangeServiceConfigW(svc, st.type, st.start, st.error, ptr(st.bin), ptr(st.group), nullptr, ptr(st.deps),
                                  ptr(st.obj), nullptr, ptr(st.display)))
            return failed("ChangeServiceConfig", tw::lastError());
        std::printf("[SC] ChangeServiceConfig SUCCESS\n");
        return 0;
    });
}

int cmdDescription(const std::vector<std::string>& a)
{
    return withService(a[2], SERVICE_CHANGE_CONFIG, [&](SC_HANDLE svc) -> int {
        std::string text;
        // Joins the remaining arguments with single blanks, so the text works unquoted too: the
        // arguments "my" and "service" are stored as "my service". Runs of blanks survive only
        // inside a quoted argument.
        for (size_t i = 3; i < a.size(); ++i) text += (i > 3 ? " " : "") + a[i];
        std::u16string wide = w(text);
        // lpDescription is a pointer to non-const text, hence data() on a local string, which must
        // live until the call below is done.
        SERVICE_DESCRIPTIONW d{wide.data()};
        if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d)) return failed("ChangeServiceConfig2", tw::lastError());
        std::printf("[SC] ChangeServiceConfig2 SUCCESS\n");
        return 0;
    });
}

int cmdQDescription(const std::string& name)
{
    return withService(name, SERVICE_QUERY_CONFIG, [&](SC_HANDLE svc) -> int {
        bool ok = false;
        std::vector<BYTE> buf = queryBuffer(sizeof(SERVICE_DESCRIPTIONW), [&](BYTE* b, DWORD size, DWORD* needed) {
            return QueryServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, b, size, needed) != FALSE;
        }, ok);
        if (!ok) return failed("QueryServiceConfig2", tw::lastError());
        auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data());
        std::printf("[SC] QueryServiceConfig2 SUCCESS\n\nSERVICE_NAME: %s\nDESCRIPTION:  %s\n", name.c_str(),
                    d->lpDescription ? tw::narrow(d->lpDescription).c_str() : "");
        return 0;
    });
}

// DeleteService marks the service for deletion; Windows removes it once it is stopped and its open
// handles are closed. The handle used here is among those and closes when withService() returns,
// after the success line.
int cmdDelete(const std::string& name)
{
    return withService(name, DELETE, [&](SC_HANDLE svc) -> int {
        if (!DeleteService(svc)) return failed("DeleteService", tw::lastError());
        std::printf("[SC] DeleteService SUCCESS\n");
        return 0;
    });
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> a(argv, argv + argc);
    if (a.size() < 2) return badArguments("no command given");
    if (a[1].rfind("\\\\", 0) == 0) return badArguments("only the local machine is served; leave out " + a[1]);
    std::string cmd = a[1];
    // Commands match in any letter case. The service name in a[2] is passed on as typed.
    for (auto& c : cmd) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Checks the argument count and returns an empty string when all is well. `min` and `max`
    // include the program and the command, so 3 means just a name and 4 a name and one more
    // argument. `min` must be at least 3, since that is what guarantees that a[2] exists when it
    // is read.
    auto needName = [&](size_t min, size_t max) -> std::string {
        if (a.size() < min) return cmd + " needs a service name" + (min > 3 ? " and more" : "");
        if (a.size() > max) return "too many arguments for " + cmd;
        if (a[2].empty()) return "the service name is empty";
        return "";
    };
    std::string why;
    if (cmd == "create") {
        if (!(why = needName(3, 1000)).empty()) return badArguments(why);
        return cmdCreate(a);
    }
    if (cmd == "config") {
        if (!(why = needName(3, 1000)).empty()) return badArguments(why);
        return cmdConfig(a);
    }
    if (cmd == "start") {
        if (!(why = needName(3, 1000)).empty()) return badArguments(why);
        return cmdStart(a);
    }
    if (cmd == "stop" || cmd == "interrogate") {
        if (!(why = needName(3, 3)).empty()) return badArguments(why);
        return cmd == "stop" ? cmdControl(a[2], SERVICE_CONTROL_STOP, SERVICE_STOP)
                             : cmdControl(a[2], SERVICE_CONTROL_INTERROGATE, SERVICE_INTERROGATE);
    }
    if (cmd == "control") {
        if (!(why = needName(4, 4)).empty()) return badArguments(why);
        char* end = nullptr;
        unsigned long code = std::strtoul(a[3].c_str(), &end, 10);
        // `end` stops at the first character that is not part of the number, so "130x" is refused
        // although it starts with a valid code. The range 128 to 255 is the one Windows reserves
        // for user-defined controls; a number too large for strtoul comes back as its maximum and
        // fails the same test.
        if (a[3].empty() || *end || code < 128 || code > 255)
            return badArguments("the control code must be a number from 128 to 255, not \"" + a[3] + "\"");
        return cmdControl(a[2], DWORD(code), SERVICE_USER_DEFINED_CONTROL);
    }
    if (cmd == "query") {
        // Must come before needName(), which would refuse the command without a service name.
        if (a.size() == 2) return cmdQueryAll();
        if (!(why = needName(3, 3)).empty()) return badArguments(why);
        return cmdQueryOne(a[2]);
    }
    if (cmd == "qc" || cmd == "delete" || cmd == "qdescription") {
        if (!(why = needName(3, 3)).empty()) return badArguments(why);
        return cmd == "qc" ? cmdQc(a[2]) : cmd == "delete" ? cmdDelete(a[2]) : cmdQDescription(a[2]);
    }
    if (cmd == "description") {
        // Recognises the missing-argument message by the word "needs" and replaces it with a more
        // exact one. The wording in needName() is therefore part of the logic: changing that word
        // there would bring back the general message here.
        if (!(why = needName(4, 1000)).empty()) return badArguments(why.find("needs") != std::string::npos
                                                                        ? "description needs a service name and a text"
                                                                        : why);
        return cmdDescription(a);
    }
    return badArguments("unknown command \"" + a[1] + "\"");
}
