#include "manager.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "launch.h"
#include "tw/errors.h"
#include "tw/machine.h"
#include "tw/paths.h"
#include "tw/scm_client.h"
#include "tw/settings.h"
#include "tw/text.h"

namespace svcmgr {

using tw::scm::Reader;
using tw::scm::Writer;
using namespace std::chrono_literals;

namespace {

// What anyone may ask for; everything else is root's (the System account's).
constexpr DWORD kManagerRead = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS
                               | READ_CONTROL;
constexpr DWORD kServiceRead = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS
                               | SERVICE_INTERROGATE | READ_CONTROL;
constexpr DWORD kMaximumAllowed = 0x02000000;

DWORD mapManagerAccess(DWORD a, bool root)
{
    if (a & kMaximumAllowed) a = root ? DWORD(SC_MANAGER_ALL_ACCESS) : kManagerRead;
    if (a & GENERIC_READ) a |= SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
    if (a & GENERIC_WRITE) a |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | READ_CONTROL;
    if (a & GENERIC_EXECUTE) a |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK | READ_CONTROL;
    if (a & GENERIC_ALL) a |= SC_MANAGER_ALL_ACCESS;
    return (a & 0x00FFFFFF & ~kMaximumAllowed) | SC_MANAGER_CONNECT;
}

DWORD mapServiceAccess(DWORD a, bool root)
{
    if (a & kMaximumAllowed) a = root ? DWORD(SERVICE_ALL_ACCESS) : kServiceRead;
    if (a & GENERIC_READ) a |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE
                               | SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;
    if (a & GENERIC_WRITE) a |= SERVICE_CHANGE_CONFIG | READ_CONTROL;
    if (a & GENERIC_EXECUTE) a |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE
                                  | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;
    if (a & GENERIC_ALL) a |= SERVICE_ALL_ACCESS;
    return a & 0x00FFFFFF & ~kMaximumAllowed;
}

std::u16string fold(std::u16string_view s)
{
    std::u16string out(s);
    for (auto& c : out) c = tw::foldAscii(c);
    return out;
}

void logLine(const std::string& text)
{
    std::fprintf(stderr, "svcmgr: %s\n", text.c_str());
    std::fflush(stderr);
}

bool dosFileExists(const std::u16string& dos)
{
    auto host = tw::dosToHost(dos);
    struct stat st;
    return host && ::stat(host->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDriver(DWORD type) { return (type & SERVICE_DRIVER) != 0; }

// The bit a control needs in dwControlsAccepted; 0 for controls every running service takes.
DWORD acceptBitFor(DWORD control)
{
    switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE: case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PRESHUTDOWN: return SERVICE_ACCEPT_PRESHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_SESSIONCHANGE: return SERVICE_ACCEPT_SESSIONCHANGE;
    default: return 0;
    }
}

// The right a caller of ControlService needs for a control; 0 when callers may not send it.
DWORD rightFor(DWORD control)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN: return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE: return SERVICE_INTERROGATE;
    default: return (control >= 128 && control <= 255) ? DWORD(SERVICE_USER_DEFINED_CONTROL) : 0;
    }
}

std::string joinDependencies(const std::vector<std::u16string>& deps)
{
    std::string out;
    for (auto& d : deps) {
        if (!out.empty()) out.push_back('/');
        out += tw::narrow(d);
    }
    return out;
}

// Creation and configuration changes check names against the others and
// write as one step.
std::mutex& configuring()
{
    static std::mutex m;
    return m;
}

std::vector<std::u16string> splitDependencies(const std::string& wire)
{
    std::vector<std::u16string> out;
    for (size_t pos = 0; pos < wire.size();) {
        size_t end = wire.find('/', pos);
        if (end == std::string::npos) end = wire.size();
        if (end > pos) out.push_back(tw::widen(wire.substr(pos, end - pos)));
        pos = end + 1;
    }
    return out;
}

// Checks a configuration as it is to be written (and fills in the account);
// NO_ERROR or the error CreateServiceW / ChangeServiceConfigW fail with.
DWORD checkConfig(ServiceConfig& cfg)
{
    DWORD base = cfg.type & ~DWORD(SERVICE_INTERACTIVE_PROCESS);
    bool win32 = base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
    bool driver = cfg.type == SERVICE_KERNEL_DRIVER || cfg.type == SERVICE_FILE_SYSTEM_DRIVER;
    if ((!win32 && !driver) || cfg.start > SERVICE_DISABLED || cfg.errorControl > SERVICE_ERROR_CRITICAL
        || (cfg.start < SERVICE_AUTO_START && !driver) || cfg.imagePath.empty())
        return ERROR_INVALID_PARAMETER;
    if (driver) {
        cfg.objectName.clear();  // drivers run under no account
    } else if (cfg.objectName.empty()) {
        cfg.objectName = u"LocalSystem";
    } else if (!tw::equalsNoCase(cfg.objectName, u"LocalSystem") && !tw::equalsNoCase(cfg.objectName, u".\\LocalSystem")
               && !tw::equalsNoCase(cfg.objectName, u"NT AUTHORITY\\SYSTEM")) {
        return ERROR_INVALID_SERVICE_ACCOUNT;  // every service runs as svcmgr's own account
    }
    // Names and display names share one space, as on Windows.
    for (auto& other : listServices()) {
        if (tw::equalsNoCase(other.name, cfg.name)) continue;
        if (tw::equalsNoCase(other.displayName, cfg.displayName) || tw::equalsNoCase(other.name, cfg.displayName)
            || tw::equalsNoCase(other.displayName, cfg.name))
            return ERROR_DUPLICATE_SERVICE_NAME;
    }
    return NO_ERROR;
}

}  // namespace

// The service process's connection; closed when the last user lets go, so a
// control being sent never writes to a reused descriptor.
struct ChannelFd {
    explicit ChannelFd(int f) : fd(f) {}
    ~ChannelFd() { ::close(fd); }
    int fd;
};

struct Manager::Conn {
    int fd = -1;
    uid_t uid = uid_t(-1);
    pid_t pid = 0;
    bool root() const { return uid == 0; }
    bool manager = false;
    DWORD access = 0;
    std::shared_ptr<Service> service;
    bool keepOpen = false;  // the stop request's connection lives until svcmgr exits
};

Settings Settings::load()
{
    Settings s;
    s.pipeTimeoutMs = controlSettingMs(u"ServicesPipeTimeout", s.pipeTimeoutMs);
    s.waitToKillMs = controlSettingMs(u"WaitToKillServiceTimeout", s.waitToKillMs);
    long long n = tw::machineSettingInt("svcmgr.userconnections", s.userConnections);
    if (n >= 1 && n <= 1000000) s.userConnections = unsigned(n);
    n = tw::machineSettingInt("svcmgr.useridle", s.userIdleMs);
    if (n >= 1 && n <= 3600000) s.userIdleMs = DWORD(n);
    return s;
}

bool Manager::admit(uid_t uid)
{
    if (uid != 0) {
        std::lock_guard<std::mutex> g(connectionsLock_);
        unsigned& held = connections_[uid];
        if (held >= settings_.userConnections) return false;
        ++held;
    }
    ++open_;
    return true;
}

void Manager::leave(uid_t uid)
{
    --open_;
    if (uid == 0) return;
    std::lock_guard<std::mutex> g(connectionsLock_);
    auto it = connections_.find(uid);
    if (it != connections_.end() && --it->second == 0) connections_.erase(it);
}

bool Manager::shuttingDown()
{
    std::lock_guard<std::mutex> g(lock_);
    return shuttingDown_;
}

std::shared_ptr<Service> Manager::record(const ServiceConfig& cfg)
{
    auto& slot = services_[fold(cfg.name)];
    if (!slot) {
        slot = std::make_shared<Service>();
        slot->markedForDelete = cfg.deleteFlag;
    }
    if (!slot->alive && slot->status.dwCurrentState == SERVICE_STOPPED) {
        slot->name = cfg.name;
        slot->status.dwServiceType = cfg.type;
    }
    return slot;
}

void Manager::removeIfUnused(const std::shared_ptr<Service>& s)
{
    if (!s->markedForDelete || s->handles > 0 || s->alive || s->status.dwCurrentState != SERVICE_STOPPED) return;
    DWORD err = removeService(s->name);
    logLine("deleted " + tw::narrow(s->name) + (err ? " (registry error " + std::to_string(err) + ")" : ""));
    auto it = services_.find(fold(s->name));
    if (it != services_.end() && it->second == s) services_.erase(it);
}

void Manager::purgeDeleted()
{
    for (auto& cfg : listServices())
        if (cfg.deleteFlag) {
            removeService(cfg.name);
            logLine("deleted " + tw::narrow(cfg.name) + " (marked for delete before)");
        }
}

void Manager::startAutomatic()
{
    std::vector<ServiceConfig> all = listServices();
    std::stable_sort(all.begin(), all.end(),
                     [](const ServiceConfig& a, const ServiceConfig& b) { return a.start < b.start; });
    for (auto& cfg : all) {
        if (cfg.start > SERVICE_AUTO_START || cfg.deleteFlag) continue;
        std::shared_ptr<Service> s;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (shuttingDown_) return;
            s = record(cfg);
        }
        DWORD err = startService(s, {});
        if (err != NO_ERROR) logLine("automatic start of " + tw::narrow(cfg.name) + " failed: " + std::to_string(err));
    }
}

DWORD Manager::startService(const std::shared_ptr<Service>& s, std::vector<std::string> args)
{
    DWORD err = 0;
    auto cfg = readConfig(s->name, err);
    if (!cfg) return err;
    std::u16string root = systemRoot();
    std::u16string image = cfg->imagePath;
    if (image.empty() && isDriver(cfg->type)) image = u"System32\\drivers\\" + cfg->name + u".sys";
    CommandLine cl = splitImagePath(image, cfg->type, root, dosFileExists);
    auto host = cl.program.empty() ? std::nullopt : tw::dosToHost(cl.program);

    std::unique_lock<std::mutex> lk(lock_);
    if (shuttingDown_) return ERROR_SHUTDOWN_IN_PROGRESS;
    if (s->markedForDelete || cfg->deleteFlag) return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (cfg->start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
    if (s->status.dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    if (s->alive) {
        // It reported stopped and is on its way out; let it finish first.
        if (!changed_.wait_for(lk, std::chrono::milliseconds(settings_.pipeTimeoutMs), [&] { return !s->alive; })) {
            kill(s);
            changed_.wait_for(lk, 5s, [&] { return !s->alive; });
        }
        if (s->alive || s->status.dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    }
    if (!host) return ERROR_PATH_NOT_FOUND;

    Launch l;
    l.program = *host;
    l.argv.push_back(*host);
    for (auto& a : cl.args) l.argv.push_back(tw::narrow(a));
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("TW_MACHINE=", 0) == 0 || v.rfind("TW_SVC_NAME=", 0) == 0 || v.rfind("TW_SVC_SOCKET=", 0) == 0)
            continue;
        l.env.push_back(v);
    }
    l.env.push_back("TW_MACHINE=" + tw::machineDir());
    l.env.push_back("TW_SVC_NAME=" + tw::narrow(s->name));
    l.env.push_back("TW_SVC_SOCKET=" + tw::scmSocketPath());
    auto sys32 = tw::dosToHost(root + u"\\System32");
    l.workDir = sys32 ? *sys32 : tw::machineDir();
    l.logPath = tw::machinePath("run/" + tw::narrow(s->name) + ".log");

    s->generation++;
    unsigned gen = s->generation;
    s->status = SERVICE_STATUS{cfg->type, SERVICE_START_PENDING, 0, 0, 0, 0, settings_.pipeTimeoutMs};
    s->reports = 0;
    s->lastReport = Clock::now();
    args.insert(args.begin(), tw::narrow(s->name));
    s->startArgs = std::move(args);
    pid_t pid = spawn(l);
    if (pid == 0) {
        DWORD e = tw::win32FromExecErrno(errno);
        s->status = SERVICE_STATUS{cfg->type, SERVICE_STOPPED, 0, e, 0, 0, 0};
        logLine("cannot start " + tw::narrow(s->name) + ": " + l.program + ": " + std::to_string(e));
        return e;
    }
    s->pid = pid;
    s->alive = true;
    logLine("started " + tw::narrow(s->name) + " (pid " + std::to_string(pid) + "): " + l.program);
    std::thread([this, s, gen, pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        processExited(s, gen, st);
    }).detach();

    // First the service must connect and report, within the pipe time-out.
    auto firstDeadline = Clock::now() + std::chrono::milliseconds(settings_.pipeTimeoutMs);
    bool reported = changed_.wait_until(lk, firstDeadline, [&] {
        return s->generation != gen || s->reports > 0 || !s->alive;
    });
    if (s->generation != gen) return NO_ERROR;
    if (!reported) {
        logLine(tw::narrow(s->name) + " did not report in time; ending it");
        kill(s);
        changed_.wait_for(lk, 5s, [&] { return !s->alive; });
        s->status.dwWin32ExitCode = ERROR_SERVICE_REQUEST_TIMEOUT;
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    // Then, while it is start pending, as long as its wait hints ask.
    auto hardDeadline = Clock::now() + 4 * std::chrono::milliseconds(settings_.pipeTimeoutMs);
    while (s->generation == gen && s->alive && s->status.dwCurrentState == SERVICE_START_PENDING) {
        unsigned seen = s->reports;
        auto until = std::min(hardDeadline, s->lastReport + std::chrono::milliseconds(s->status.dwWaitHint));
        if (!changed_.wait_until(lk, until, [&] {
                return s->generation != gen || !s->alive || s->reports != seen;
            }))
            break;  // no news within the wait hint: it stays start pending
    }
    if (s->generation == gen && s->status.dwCurrentState == SERVICE_STOPPED) {
        if (s->status.dwWin32ExitCode != NO_ERROR) return s->status.dwWin32ExitCode;
    }
    return NO_ERROR;
}

void Manager::processExited(std::shared_ptr<Service> s, unsigned generation, int waitStatus)
{
    std::unique_lock<std::mutex> lk(lock_);
    if (s->generation != generation) return;
    // Reports it sent just before it ended may still wait in the socket: let
    // the channel's reader take them (it ends at the end of stream) before
    // deciding whether it said stopped. Bounded, in case a child of the
    // service still holds the connection.
    changed_.wait_for(lk, 2s, [&] { return !s->channelFd || s->generation != generation; });
    if (s->generation != generation) return;
    s->alive = false;
    s->pid = 0;
    std::string how = WIFSIGNALED(waitStatus) ? "signal " + std::to_string(WTERMSIG(waitStatus))
                                              : "code " + std::to_string(WEXITSTATUS(waitStatus));
    if (s->status.dwCurrentState != SERVICE_STOPPED) {
        // Gone without saying stopped: a crash, a kill or an early exit.
        s->status = SERVICE_STATUS{s->status.dwServiceType, SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0};
        logLine(tw::narrow(s->name) + " ended without reporting stopped (" + how + ")");
    } else {
        logLine(tw::narrow(s->name) + " exited (" + how + ")");
    }
    changed_.notify_all();
    removeIfUnused(s);
}

void Manager::kill(const std::shared_ptr<Service>& s)
{
    if (s->alive && s->pid > 0) ::kill(s->pid, SIGKILL);
}

DWORD Manager::control(const std::shared_ptr<Service>& s, DWORD ctl, DWORD eventType, const std::string& data,
                       SERVICE_STATUS& out)
{
    std::unique_lock<std::mutex> lk(lock_);
    auto timeout = std::chrono::milliseconds(settings_.pipeTimeoutMs);
    DWORD err = NO_ERROR;
    if (!changed_.wait_for(lk, timeout, [&] { return !s->controlBusy; })) {
        out = s->status;
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    DWORD state = s->status.dwCurrentState;
    DWORD bit = acceptBitFor(ctl);
    std::shared_ptr<ChannelFd> channel = s->channelFd;
    if (state == SERVICE_STOPPED) err = ERROR_SERVICE_NOT_ACTIVE;
    else if (!channel) err = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    else if (ctl != SERVICE_CONTROL_INTERROGATE && (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING))
        err = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    else if (bit && !(s->status.dwControlsAccepted & bit)) err = ERROR_INVALID_SERVICE_CONTROL;
    if (err != NO_ERROR) {
        out = s->status;
        return err;
    }
    s->controlBusy = true;
    s->controlAnswered = false;
    // The dispatcher answers controls in order, so this control's answer is
    // reply number controlsSent, even after an earlier control timed out.
    s->awaitedReply = ++s->controlsSent;
    unsigned gen = s->generation;
    lk.unlock();
    Writer w;
    w.u32(tw::scm::OpControlRequest).u32(ctl).u32(eventType).str(data);
    bool sent = tw::scm::sendMessage(channel->fd, w);
    lk.lock();
    bool answered = sent && changed_.wait_for(lk, timeout, [&] {
        return s->controlAnswered || s->generation != gen || !s->alive || s->channelFd != channel;
    });
    if (s->controlAnswered) err = s->controlResult;
    else if (s->generation == gen && s->status.dwCurrentState == SERVICE_STOPPED) err = NO_ERROR;  // it went away
    else if (!sent) err = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;  // its channel is closing
    else if (!answered) err = ERROR_SERVICE_REQUEST_TIMEOUT;
    else err = ERROR_SERVICE_NOT_ACTIVE;
    s->controlBusy = false;
    s->controlAnswered = false;
    changed_.notify_all();
    out = s->status;
    return err;
}

void Manager::serveServiceChannel(Conn& c, std::shared_ptr<Service> s, unsigned gen)
{
    std::string body;
    while (tw::scm::recvMessage(c.fd, body)) {
        Reader r(std::move(body));
        uint32_t op = 0;
        if (!r.u32(op)) break;
        std::lock_guard<std::mutex> g(lock_);
        if (s->generation != gen) break;
        if (op == tw::scm::OpStatus) {
            SERVICE_STATUS st{};
            if (!r.status(st)) break;
            if (!s->alive) continue;  // its end has been decided already
            s->status = st;
            s->reports++;
            s->lastReport = Clock::now();
            changed_.notify_all();
        } else if (op == tw::scm::OpControlReply) {
            uint32_t result = 0;
            if (!r.u32(result)) break;
            if (++s->repliesReceived == s->awaitedReply && s->controlBusy) {
                s->controlAnswered = true;
                s->controlResult = result;
                changed_.notify_all();
            }
        } else {
            break;
        }
    }
    std::lock_guard<std::mutex> g(lock_);
    if (s->generation == gen && s->channelFd && s->channelFd->fd == c.fd) s->channelFd.reset();
    changed_.notify_all();
}

// A time-out on the socket's reads or writes; 0 for none.
static void setTimeout(int fd, int option, DWORD ms)
{
    timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

void Manager::serveAs(int fd, uid_t uid, pid_t pid)
{
    Conn c;
    c.fd = fd;
    c.uid = uid;
    c.pid = pid;
    std::string body;
    bool channelTaken = false;
    // An ordinary user's connection must say something within the idle time,
    // and read what it is told; once it holds a handle it may rest, as a
    // handle on Windows may (the per-account bound still holds).
    if (!c.root()) {
        setTimeout(fd, SO_RCVTIMEO, settings_.userIdleMs);
        setTimeout(fd, SO_SNDTIMEO, settings_.userIdleMs);
    }
    bool resting = false;
    while (tw::scm::recvMessage(fd, body)) {
        Reader r(std::move(body));
        uint32_t op = 0;
        if (!r.u32(op)) break;
        if (op == tw::scm::OpHello) {
            // Only the process svcmgr started for the service may speak for it.
            std::string name;
            uint32_t claimedPid = 0;
            r.str(name);
            r.u32(claimedPid);
            std::shared_ptr<Service> s;
            unsigned gen = 0;
            Writer reply;
            {
                std::lock_guard<std::mutex> g(lock_);
                auto it = services_.find(fold(tw::widen(name)));
                if (r.ok() && !c.service && !c.manager && it != services_.end() && it->second->alive
                    && it->second->pid == c.pid && pid_t(claimedPid) == c.pid && !it->second->channelFd) {
                    s = it->second;
                    gen = s->generation;
                    s->channelFd = std::make_shared<ChannelFd>(fd);
                    s->controlsSent = s->repliesReceived = s->awaitedReply = 0;
                    reply.u32(NO_ERROR).u32(uint32_t(s->startArgs.size()));
                    for (auto& a : s->startArgs) reply.str(a);
                } else {
                    reply.u32(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
                }
            }
            if (!s) {
                tw::scm::sendMessage(fd, reply);
                break;
            }
            channelTaken = true;  // the channel closes the descriptor when it is done with it
            tw::scm::sendMessage(fd, reply);
            serveServiceChannel(c, s, gen);
            break;
        }
        Writer reply;
        handleRequest(c, op, r, reply);
        if (!tw::scm::sendMessage(fd, reply)) break;
        if (!c.root() && !resting && (c.manager || c.service)) {
            setTimeout(fd, SO_RCVTIMEO, 0);
            resting = true;
        }
        if (c.keepOpen) {
            channelTaken = true;  // closes when svcmgr exits, which is what the asker waits for
            requestStop();
            break;
        }
    }
    if (c.service) {
        std::lock_guard<std::mutex> g(lock_);
        c.service->handles--;
        removeIfUnused(c.service);
    }
    if (!channelTaken) ::close(fd);
}

void Manager::handleRequest(Conn& c, uint32_t op, Reader& r, Writer& reply)
{
    auto deny = [&](DWORD e) { reply.u32(e); };
    bool isHandle = c.manager || c.service;
    switch (op) {
    case tw::scm::OpOpenManager: {
        uint32_t access = 0;
        if (!r.u32(access) || isHandle) return deny(ERROR_INVALID_PARAMETER);
        DWORD granted = mapManagerAccess(access, c.root());
        if (!c.root() && (granted & ~kManagerRead)) return deny(ERROR_ACCESS_DENIED);
        c.manager = true;
        c.access = granted;
        return deny(NO_ERROR);
    }
    case tw::scm::OpOpenService:
    case tw::scm::OpCreateService: {
        if (isHandle) return deny(ERROR_INVALID_PARAMETER);
        std::string name, display, binaryPath, group, deps, startName;
        uint32_t access = 0, type = 0, start = 0, errorControl = 0;
        r.str(name);
        if (op == tw::scm::OpCreateService) {
            r.str(display);
            r.u32(access);
            r.u32(type);
            r.u32(start);
            r.u32(errorControl);
            r.str(binaryPath);
            r.str(group);
            r.str(deps);
            r.str(startName);
        } else {
            r.u32(access);
        }
        if (!r.ok()) return deny(ERROR_INVALID_PARAMETER);
        std::u16string wname = tw::widen(name);
        if (!validServiceName(wname)) return deny(ERROR_INVALID_NAME);
        DWORD granted = mapServiceAccess(access, c.root());
        if (!c.root() && (granted & ~kServiceRead)) return deny(ERROR_ACCESS_DENIED);
        if (op == tw::scm::OpCreateService) {
            if (!c.root()) return deny(ERROR_ACCESS_DENIED);
            std::lock_guard<std::mutex> cg(configuring());
            DWORD e = 0;
            if (auto existing = readConfig(wname, e))
                return deny(existing->deleteFlag ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
            {
                std::lock_guard<std::mutex> g(lock_);
                auto it = services_.find(fold(wname));
                if (it != services_.end() && it->second->markedForDelete) return deny(ERROR_SERVICE_MARKED_FOR_DELETE);
            }
            ServiceConfig cfg;
            cfg.name = wname;
            cfg.displayName = display.empty() ? wname : tw::widen(display);
            cfg.type = type;
            cfg.start = start;
            cfg.errorControl = errorControl;
            cfg.imagePath = tw::widen(binaryPath);
            cfg.group = tw::widen(group);
            cfg.dependencies = splitDependencies(deps);
            cfg.objectName = tw::widen(startName);
            if (DWORD v = checkConfig(cfg)) return deny(v);
            if (DWORD w = writeService(cfg)) return deny(w);
            logLine("created " + name);
        }
        DWORD e = 0;
        auto cfg = readConfig(wname, e);
        if (!cfg) return deny(e);
        std::lock_guard<std::mutex> g(lock_);
        c.service = record(*cfg);
        c.service->handles++;
        c.access = granted;
        return deny(NO_ERROR);
    }
    case tw::scm::OpClose:
        if (c.service) {
            std::lock_guard<std::mutex> g(lock_);
            c.service->handles--;
            removeIfUnused(c.service);
            c.service.reset();
        }
        c.manager = false;
        return deny(NO_ERROR);
    case tw::scm::OpShutdown:
        if (!c.root()) return deny(ERROR_ACCESS_DENIED);
        c.keepOpen = true;  // the stop itself is asked for once this reply is out
        return deny(NO_ERROR);
    case tw::scm::OpSessionChange: {
        uint32_t eventType = 0, session = 0;
        if (!r.u32(eventType) || !r.u32(session)) return deny(ERROR_INVALID_PARAMETER);
        if (!c.root()) return deny(ERROR_ACCESS_DENIED);
        std::vector<std::shared_ptr<Service>> targets;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (auto& [key, s] : services_)
                if (s->status.dwCurrentState == SERVICE_RUNNING
                    && (s->status.dwControlsAccepted & SERVICE_ACCEPT_SESSIONCHANGE))
                    targets.push_back(s);
        }
        Writer data;
        data.u32(session);
        for (auto& s : targets) {
            SERVICE_STATUS ignored;
            control(s, SERVICE_CONTROL_SESSIONCHANGE, eventType, data.body(), ignored);
        }
        return deny(NO_ERROR);
    }
    case tw::scm::OpEnum: {
        uint32_t type = 0, state = 0;
        if (!r.u32(type) || !r.u32(state) || !c.manager) return deny(ERROR_INVALID_HANDLE);
        if (!(c.access & SC_MANAGER_ENUMERATE_SERVICE)) return deny(ERROR_ACCESS_DENIED);
        if (state == 0 || (state & ~DWORD(SERVICE_STATE_ALL))) return deny(ERROR_INVALID_PARAMETER);
        std::vector<ServiceConfig> all = listServices();
        std::sort(all.begin(), all.end(), [](const ServiceConfig& a, const ServiceConfig& b) {
            return fold(a.name) < fold(b.name);
        });
        struct Entry {
            std::string name, display;
            SERVICE_STATUS status;
        };
        std::vector<Entry> entries;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (auto& cfg : all) {
                if (!(cfg.type & type)) continue;
                SERVICE_STATUS st{cfg.type, SERVICE_STOPPED, 0, 0, 0, 0, 0};
                auto it = services_.find(fold(cfg.name));
                if (it != services_.end()) st = it->second->status;
                bool active = st.dwCurrentState != SERVICE_STOPPED;
                if ((active && (state & SERVICE_ACTIVE)) || (!active && (state & SERVICE_INACTIVE)))
                    entries.push_back({tw::narrow(cfg.name), tw::narrow(cfg.displayName), st});
            }
        }
        reply.u32(NO_ERROR).u32(uint32_t(entries.size()));
        for (auto& e : entries) reply.str(e.name).str(e.display).status(e.status);
        return;
    }
    default:
        break;
    }

    // Everything below works on an open service handle.
    if (!c.service) return deny(ERROR_INVALID_HANDLE);
    std::shared_ptr<Service> s = c.service;
    auto need = [&](DWORD right) { return (c.access & right) == right; };
    switch (op) {
    case tw::scm::OpStart: {
        uint32_t argc = 0;
        r.u32(argc);
        std::vector<std::string> args;
        for (uint32_t i = 0; i < argc && r.ok(); ++i) {
            std::string a;
            r.str(a);
            args.push_back(a);
        }
        if (!r.ok()) return deny(ERROR_INVALID_PARAMETER);
        if (!need(SERVICE_START)) return deny(ERROR_ACCESS_DENIED);
        return deny(startService(s, std::move(args)));
    }
    case tw::scm::OpControl: {
        uint32_t ctl = 0;
        SERVICE_STATUS st{};
        if (!r.u32(ctl)) return deny(ERROR_INVALID_PARAMETER);
        DWORD right = rightFor(ctl);
        DWORD e;
        if (right == 0) {
            e = ERROR_INVALID_PARAMETER;
        } else if (!need(right)) {
            e = ERROR_ACCESS_DENIED;
        } else {
            e = control(s, ctl, 0, std::string(), st);
        }
        if (right == 0 || e == ERROR_ACCESS_DENIED) {
            std::lock_guard<std::mutex> g(lock_);
            st = s->status;
        }
        reply.u32(e).status(st);
        return;
    }
    case tw::scm::OpQueryStatus: {
        if (!need(SERVICE_QUERY_STATUS)) return deny(ERROR_ACCESS_DENIED);
        std::lock_guard<std::mutex> g(lock_);
        reply.u32(NO_ERROR).status(s->status)
            .u32(s->alive && s->status.dwCurrentState != SERVICE_STOPPED ? uint32_t(s->pid) : 0).u32(0);
        return;
    }
    case tw::scm::OpWaitStatus: {
        uint32_t state = 0, timeoutMs = 0;
        if (!r.u32(state) || !r.u32(timeoutMs)) return deny(ERROR_INVALID_PARAMETER);
        if (!need(SERVICE_QUERY_STATUS)) return deny(ERROR_ACCESS_DENIED);
        std::unique_lock<std::mutex> lk(lock_);
        // Stopped also means the process has gone, so a new start can follow at once.
        bool reached = changed_.wait_for(lk, std::chrono::milliseconds(std::min<uint32_t>(timeoutMs, settings_.maxClientWaitMs)), [&] {
            return s->status.dwCurrentState == state && (state != SERVICE_STOPPED || !s->alive);
        });
        reply.u32(reached ? NO_ERROR : ERROR_TIMEOUT).status(s->status);
        return;
    }
    case tw::scm::OpQueryConfig: {
        if (!need(SERVICE_QUERY_CONFIG)) return deny(ERROR_ACCESS_DENIED);
        DWORD e = 0;
        auto cfg = readConfig(s->name, e);
        if (!cfg) return deny(e);
        reply.u32(NO_ERROR).u32(cfg->type).u32(cfg->start).u32(cfg->errorControl).str(tw::narrow(cfg->imagePath))
            .str(tw::narrow(cfg->group)).u32(0).str(joinDependencies(cfg->dependencies))
            .str(tw::narrow(cfg->objectName)).str(tw::narrow(cfg->displayName));
        return;
    }
    case tw::scm::OpSetDescription: {
        uint32_t has = 0;
        std::string text;
        if (!r.u32(has) || !r.str(text)) return deny(ERROR_INVALID_PARAMETER);
        if (!need(SERVICE_CHANGE_CONFIG)) return deny(ERROR_ACCESS_DENIED);
        {
            std::lock_guard<std::mutex> g(lock_);
            if (s->markedForDelete) return deny(ERROR_SERVICE_MARKED_FOR_DELETE);
        }
        return deny(has ? writeDescription(s->name, tw::widen(text)) : DWORD(NO_ERROR));
    }
    case tw::scm::OpChangeConfig: {
        uint32_t type = 0, start = 0, errorControl = 0;
        r.u32(type);
        r.u32(start);
        r.u32(errorControl);
        // Each string comes with a flag: 0 leaves it as it is.
        std::string values[5];
        uint32_t present[5] = {};
        for (int i = 0; i < 5; ++i) {
            r.u32(present[i]);
            r.str(values[i]);
        }
        if (!r.ok()) return deny(ERROR_INVALID_PARAMETER);
        if (!need(SERVICE_CHANGE_CONFIG)) return deny(ERROR_ACCESS_DENIED);
        {
            std::lock_guard<std::mutex> g(lock_);
            if (s->markedForDelete) return deny(ERROR_SERVICE_MARKED_FOR_DELETE);
        }
        std::lock_guard<std::mutex> cg(configuring());
        DWORD e = 0;
        auto cfg = readConfig(s->name, e);
        if (!cfg) return deny(e);
        if (cfg->deleteFlag) return deny(ERROR_SERVICE_MARKED_FOR_DELETE);
        if (type != SERVICE_NO_CHANGE) cfg->type = type;
        if (start != SERVICE_NO_CHANGE) cfg->start = start;
        if (errorControl != SERVICE_NO_CHANGE) cfg->errorControl = errorControl;
        if (present[0]) cfg->imagePath = tw::widen(values[0]);
        if (present[1]) cfg->group = tw::widen(values[1]);
        if (present[2]) cfg->dependencies = splitDependencies(values[2]);
        if (present[3]) cfg->objectName = tw::widen(values[3]);
        if (present[4]) cfg->displayName = values[4].empty() ? cfg->name : tw::widen(values[4]);
        if (DWORD v = checkConfig(*cfg)) return deny(v);
        // A running service keeps what it was started with; the next start uses this.
        return deny(writeService(*cfg));
    }
    case tw::scm::OpQueryDescription: {
        if (!need(SERVICE_QUERY_CONFIG)) return deny(ERROR_ACCESS_DENIED);
        DWORD e = 0;
        auto cfg = readConfig(s->name, e);
        if (!cfg) return deny(e);
        reply.u32(NO_ERROR).u32(cfg->description ? 1 : 0).str(tw::narrow(cfg->description.value_or(u"")));
        return;
    }
    case tw::scm::OpDelete: {
        if (!need(DELETE)) return deny(ERROR_ACCESS_DENIED);
        std::lock_guard<std::mutex> g(lock_);
        if (s->markedForDelete) return deny(ERROR_SERVICE_MARKED_FOR_DELETE);
        if (DWORD e = writeDeleteFlag(s->name)) return deny(e);
        s->markedForDelete = true;
        logLine("marked " + tw::narrow(s->name) + " for delete");
        return deny(NO_ERROR);  // removed when the last handle closes (and the service has stopped)
    }
    default:
        return deny(ERROR_INVALID_FUNCTION);
    }
}

void Manager::requestStop()
{
    std::lock_guard<std::mutex> g(lock_);
    stopRequested_ = true;
    changed_.notify_all();
}

void Manager::waitForStopRequest()
{
    std::unique_lock<std::mutex> lk(lock_);
    changed_.wait(lk, [&] { return stopRequested_; });
}

void Manager::stopOne(const std::shared_ptr<Service>& s, Clock::time_point deadline)
{
    DWORD ctl = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!s->alive) return;
        DWORD accepted = s->status.dwControlsAccepted;
        if (s->status.dwCurrentState == SERVICE_STOPPED) ctl = 0;
        else if (accepted & SERVICE_ACCEPT_PRESHUTDOWN) ctl = SERVICE_CONTROL_PRESHUTDOWN;
        else if (accepted & SERVICE_ACCEPT_SHUTDOWN) ctl = SERVICE_CONTROL_SHUTDOWN;
        else return;  // takes neither: ended with the rest
    }
    if (ctl) {
        logLine("sending " + std::string(ctl == SERVICE_CONTROL_PRESHUTDOWN ? "pre-shutdown" : "shutdown") + " to "
                + tw::narrow(s->name));
        SERVICE_STATUS ignored;
        control(s, ctl, 0, std::string(), ignored);
    }
    std::unique_lock<std::mutex> lk(lock_);
    while (s->alive && Clock::now() < deadline) {
        // A stop-pending report promises its next one within its wait hint;
        // a service that lets that pass without news is not waited for any longer.
        unsigned seen = s->reports;
        auto until = deadline;
        if (s->status.dwCurrentState == SERVICE_STOP_PENDING && s->status.dwWaitHint > 0)
            until = std::min(deadline, s->lastReport + std::chrono::milliseconds(s->status.dwWaitHint));
        if (!changed_.wait_until(lk, until, [&] { return !s->alive || s->reports != seen; })) {
            if (until < deadline) logLine(tw::narrow(s->name) + " let its wait hint pass");
            break;
        }
    }
}

void Manager::shutdown()
{
    std::vector<std::shared_ptr<Service>> running;
    {
        std::lock_guard<std::mutex> g(lock_);
        shuttingDown_ = true;
        for (auto& [key, s] : services_)
            if (s->alive) running.push_back(s);
    }
    logLine("stopping " + std::to_string(running.size()) + " service(s)");
    auto deadline = Clock::now() + std::chrono::milliseconds(settings_.waitToKillMs);
    std::vector<std::thread> stoppers;
    for (auto& s : running) stoppers.emplace_back([this, s, deadline] { stopOne(s, deadline); });
    for (auto& t : stoppers) t.join();
    std::unique_lock<std::mutex> lk(lock_);
    for (auto& s : running)
        if (s->alive) {
            logLine("killing " + tw::narrow(s->name));
            kill(s);
        }
    changed_.wait_for(lk, 10s, [&] {
        return std::none_of(running.begin(), running.end(), [](auto& s) { return s->alive; });
    });
}

}  // namespace svcmgr
