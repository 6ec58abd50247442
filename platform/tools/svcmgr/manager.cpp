/*
 * Runs services as child processes and keeps one record per service of what its process last
 * reported. An accepted connection goes through serveAs, which answers client requests or, after a
 * hello from a process launched here, becomes that service's report channel. startService, control
 * and stopOne sleep on changed_ while channel readers and process waiters update the record under
 * lock_ and notify. Since those sleeps release lock_, the generation taken at launch tells a
 * thread whether the record still describes its process. At the end, shutdown bars new starts,
 * asks running services to stop and kills what remains.
 */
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

// The probe splitImagePath is given. A directory, or a path with no host equivalent, counts as
// absent.
bool dosFileExists(const std::u16string& dos)
{
    auto host = tw::dosToHost(dos);
    struct stat st;
    return host && ::stat(host->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// SERVICE_DRIVER is a mask of several driver types, so one shared bit is enough: a file system
// driver (2) matches, an own-process service (0x10) does not.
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
    // Interrogate and user-defined controls land here, so control() skips the accepted-controls
    // test for them.
    default: return 0;
    }
}

}  // namespace

void logLine(const std::string& text)
{
    std::fprintf(stderr, "svcmgr: %s\n", text.c_str());
    std::fflush(stderr);
}

// The service process's connection; closed when the last user lets go, so a
// control being sent never writes to a reused descriptor.
struct ChannelFd {
    // Takes over the descriptor. serveAs must not close it after this, which its channelTaken flag
    // sees to.
    explicit ChannelFd(int f) : fd(f) {}
    ~ChannelFd() { ::close(fd); }
    int fd;
};

Settings Settings::load()
{
    Settings s;
    s.pipeTimeoutMs = controlSettingMs(u"ServicesPipeTimeout", s.pipeTimeoutMs);
    s.waitToKillMs = controlSettingMs(u"WaitToKillServiceTimeout", s.waitToKillMs);
    long long n = tw::machineSettingInt("svcmgr.userconnections", s.userConnections);
    // A value outside the range leaves the default. A 0 let through would make admit() refuse
    // every account but root, as no count is below it.
    if (n >= 1 && n <= 1000000) s.userConnections = unsigned(n);
    n = tw::machineSettingInt("svcmgr.useridle", s.userIdleMs);
    // A 0 here would switch the idle limit off, because setTimeout takes 0 as no time-out.
    if (n >= 1 && n <= 3600000) s.userIdleMs = DWORD(n);
    return s;
}

bool Manager::admit(uid_t uid)
{
    if (uid != 0) {
        std::lock_guard<std::mutex> g(connectionsLock_);
        unsigned& held = connections_[uid];
        // With a limit of 128, a connection that finds 127 held gets in and the next is refused. A
        // refusal changes neither counter, so it must not be paired with leave().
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
    // Dropping the entry at zero keeps the map down to accounts that have connections open.
    if (it != connections_.end() && --it->second == 0) connections_.erase(it);
}

// Finds or creates the running record. The folded key makes names that differ only in ASCII case
// share one record.
std::shared_ptr<Service> Manager::record(const ServiceConfig& cfg)
{
    auto& slot = services_[tw::foldAscii(cfg.name)];
    if (!slot) {
        slot = std::make_shared<Service>();
        // The registry's flag is copied just when the record is made; from then on the record's
        // own mark counts.
        slot->markedForDelete = cfg.deleteFlag;
    }
    // Name and type follow the registry while the service is idle; a live process keeps the type
    // it was started with.
    if (!slot->alive && slot->status.dwCurrentState == SERVICE_STOPPED) {
        slot->name = cfg.name;
        slot->status.dwServiceType = cfg.type;
    }
    return slot;
}

void Manager::removeIfUnused(const std::shared_ptr<Service>& s)
{
    // Removal waits until the service is marked, has no open handle, has no process and is
    // stopped. Both processExited and the end of a client connection call this, so whichever
    // clears the last obstacle does the removal.
    if (!s->markedForDelete || s->handles > 0 || s->alive || s->status.dwCurrentState != SERVICE_STOPPED) return;
    DWORD err = removeService(s->name);
    logLine("deleted " + tw::narrow(s->name) + (err ? " (registry error " + std::to_string(err) + ")" : ""));
    auto it = services_.find(tw::foldAscii(s->name));
    // The identity test spares a different record that has taken the same name.
    if (it != services_.end() && it->second == s) services_.erase(it);
}

// Works on the registry alone, without lock_ or a look at handles and processes, so it must run
// before services are started or opened.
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
    // Boot is 0, system 1 and automatic 2, so ascending order is start order. The stable sort
    // keeps listServices' order among equals.
    std::stable_sort(all.begin(), all.end(),
                     [](const ServiceConfig& a, const ServiceConfig& b) { return a.start < b.start; });
    for (auto& cfg : all) {
        if (cfg.start > SERVICE_AUTO_START || cfg.deleteFlag) continue;
        std::shared_ptr<Service> s;
        {
            // The lock must be gone again before startService, which takes the same non-recursive
            // mutex.
            std::lock_guard<std::mutex> g(lock_);
            if (shuttingDown_) return;
            s = record(cfg);
        }
        // Blocks until the service has left start pending or its waits run out, so services come
        // up one after another. A failure is logged and the next one is tried.
        DWORD err = startService(s, {});
        if (err != NO_ERROR) logLine("automatic start of " + tw::narrow(cfg.name) + " failed: " + std::to_string(err));
    }
}

// Launches the process and waits for its first reports. NO_ERROR can also mean the service is
// still start pending when the waits end. Call without lock_ held.
DWORD Manager::startService(const std::shared_ptr<Service>& s, std::vector<std::string> args)
{
    DWORD err = 0;
    // The registry and file lookups happen before lock_ is taken, so slow disk access does not
    // hold up status reports.
    auto cfg = readConfig(s->name, err);
    if (!cfg) return err;
    std::u16string root = systemRoot();
    std::u16string image = cfg->imagePath;
    // A driver may have no image path: for a service named foo this gives
    // System32\drivers\foo.sys.
    if (image.empty() && isDriver(cfg->type)) image = u"System32\\drivers\\" + cfg->name + u".sys";
    CommandLine cl = splitImagePath(image, cfg->type, root, dosFileExists);
    // An unusable path is not reported until the state checks are done, so a disabled service with
    // a bad path yields ERROR_SERVICE_DISABLED.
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
        // The wait released the lock, so another caller may have started the service meanwhile;
        // its state has to be tested again.
        if (s->alive || s->status.dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    }
    if (!host) return ERROR_PATH_NOT_FOUND;

    Launch l;
    l.program = *host;
    l.argv.push_back(*host);
    for (auto& a : cl.args) l.argv.push_back(tw::narrow(a));
    for (char** e = environ; *e; ++e) {
        // The inherited values are dropped because the service's own are appended below; with both
        // present, which one a lookup finds would depend on order.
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

    // Must change before the launch, so a reader still serving the previous process sees a
    // mismatch and leaves the new state alone.
    s->generation++;
    unsigned gen = s->generation;
    // Set under the lock, so a second caller finds the service not stopped and gets
    // ERROR_SERVICE_ALREADY_RUNNING.
    s->status = SERVICE_STATUS{cfg->type, SERVICE_START_PENDING, 0, 0, 0, 0, settings_.pipeTimeoutMs};
    s->reports = 0;
    s->lastReport = Clock::now();
    // The name goes first, as ServiceMain expects: starting foo with "-v" makes the list "foo",
    // "-v". The process receives it in the reply to its hello.
    args.insert(args.begin(), tw::narrow(s->name));
    s->startArgs = std::move(args);
    // lock_ stays held from here until pid and alive are set. A hello that arrives very early
    // therefore waits in serveAs instead of being refused for an unknown pid.
    pid_t pid = spawn(l);
    if (pid == 0) {
        // errno has to be read before another call can overwrite it.
        DWORD e = tw::win32FromExecErrno(errno);
        s->status = SERVICE_STATUS{cfg->type, SERVICE_STOPPED, 0, e, 0, 0, 0};
        logLine("cannot start " + tw::narrow(s->name) + ": " + l.program + ": " + std::to_string(e));
        return e;
    }
    s->pid = pid;
    s->alive = true;
    logLine("started " + tw::narrow(s->name) + " (pid " + std::to_string(pid) + "): " + l.program);
    // One detached thread per process reaps it and reports its end. It holds its own reference to
    // the record but a bare pointer to the Manager, which must outlive it.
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
    // Somebody has already started the service anew, so this start is over and its outcome can no
    // longer be read from the record.
    if (s->generation != gen) return NO_ERROR;
    if (!reported) {
        logLine(tw::narrow(s->name) + " did not report in time; ending it");
        kill(s);
        changed_.wait_for(lk, 5s, [&] { return !s->alive; });
        // Written after the wait, because processExited records ERROR_PROCESS_ABORTED for a killed
        // process and the time-out is the real cause.
        s->status.dwWin32ExitCode = ERROR_SERVICE_REQUEST_TIMEOUT;
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    // Then, while it is start pending, as long as its wait hints ask.
    auto hardDeadline = Clock::now() + 4 * std::chrono::milliseconds(settings_.pipeTimeoutMs);
    while (s->generation == gen && s->alive && s->status.dwCurrentState == SERVICE_START_PENDING) {
        unsigned seen = s->reports;
        // Each report renews the wait: one at 5 s with a hint of 10 s extends it to 15 s. The
        // total stays within four pipe time-outs, 120 s by default, and a hint of 0 ends the wait
        // at once.
        auto until = std::min(hardDeadline, s->lastReport + std::chrono::milliseconds(s->status.dwWaitHint));
        if (!changed_.wait_until(lk, until, [&] {
                return s->generation != gen || !s->alive || s->reports != seen;
            }))
            break;  // no news within the wait hint: it stays start pending
    }
    if (s->generation == gen && s->status.dwCurrentState == SERVICE_STOPPED) {
        // A service that ran briefly and stopped with exit code 0 counts as started.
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
    // The lock was released during the wait, so the generation must be compared again.
    if (s->generation != generation) return;
    // Cleared after the wait above, since the channel reader discards status reports once this is
    // false.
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
    // Wakes the waits in startService, control, stopOne and shutdown, which test alive.
    changed_.notify_all();
    removeIfUnused(s);
}

// Just sends the signal, with lock_ held by the caller. alive turns false later, in processExited,
// so callers wait on changed_ afterwards.
void Manager::kill(const std::shared_ptr<Service>& s)
{
    if (s->alive && s->pid > 0) ::kill(s->pid, SIGKILL);
}

// Sends one control and waits for its answer; `out` receives the latest status on failure too.
// Waiting for an earlier control and then for the answer can each take a full pipe time-out.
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
    // Interrogate is the one control let through while a start or stop is pending. A running
    // service that does not accept stop gets ERROR_INVALID_SERVICE_CONTROL.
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
    // The send may block on a full socket, and the channel reader needs lock_ to deliver the
    // answer, so the lock cannot be held here.
    lk.unlock();
    Writer w;
    w.u32(tw::scm::OpControlRequest).u32(ctl).u32(eventType).str(data);
    bool sent = tw::scm::sendMessage(channel->fd, w);
    lk.lock();
    bool answered = sent && changed_.wait_for(lk, timeout, [&] {
        return s->controlAnswered || s->generation != gen || !s->alive || s->channelFd != channel;
    });
    // The order matters: a received answer wins even if the process has ended since, and a service
    // that stopped without answering counts as success. What follows tells a failed send from
    // silence and from a lost process or channel.
    if (s->controlAnswered) err = s->controlResult;
    else if (s->generation == gen && s->status.dwCurrentState == SERVICE_STOPPED) err = NO_ERROR;  // it went away
    else if (!sent) err = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;  // its channel is closing
    else if (!answered) err = ERROR_SERVICE_REQUEST_TIMEOUT;
    else err = ERROR_SERVICE_NOT_ACTIVE;
    s->controlBusy = false;
    s->controlAnswered = false;
    // Also lets in the next caller waiting for controlBusy to clear.
    changed_.notify_all();
    out = s->status;
    return err;
}

// Reads status reports and control answers until the stream ends, a message is malformed or
// unknown, or a newer start owns the record. lock_ is taken per message, after the blocking read.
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
            // Counting keeps late answers apart. If control 3 timed out and control 4 is waiting,
            // the next answer makes the count 3 and is dropped; the one after makes it 4 and is
            // delivered.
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
    // Clearing this ends processExited's wait. The descriptor itself closes once a control() still
    // sending has let go of its reference.
    if (s->generation == gen && s->channelFd && s->channelFd->fd == c.fd) s->channelFd.reset();
    changed_.notify_all();
}

// A time-out on the socket's reads or writes; 0 for none.
static void setTimeout(int fd, int option, DWORD ms)
{
    // 1500 ms becomes 1 s and 500000 µs, as the microseconds field must stay below one million.
    timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

// Owns fd and closes it on the way out, unless a service channel or a stop request has taken it
// over.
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
                // The peer's pid must be that of the live process on record and match the pid it
                // claims. A connection that already holds a handle, or a service that already has
                // a channel, is turned down.
                auto it = services_.find(tw::foldAscii(tw::widen(name)));
                if (r.ok() && !c.service && !c.manager && it != services_.end() && it->second->alive
                    && it->second->pid == c.pid && pid_t(claimedPid) == c.pid && !it->second->channelFd) {
                    s = it->second;
                    gen = s->generation;
                    s->channelFd = std::make_shared<ChannelFd>(fd);
                    // Reply numbers count per channel, so a new channel starts them from zero.
                    s->controlsSent = s->repliesReceived = s->awaitedReply = 0;
                    // The reply is the result, the argument count and then the arguments:
                    // NO_ERROR, 2, "foo", "-v".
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
            // Lifts the read limit alone; the write limit stays in force.
            setTimeout(fd, SO_RCVTIMEO, 0);
            resting = true;
        }
        // Comes after the reply is sent, so the asker has its answer before the stop begins.
        if (c.keepOpen) {
            channelTaken = true;  // closes when svcmgr exits, which is what the asker waits for
            requestStop();
            break;
        }
    }
    if (c.service) {
        std::lock_guard<std::mutex> g(lock_);
        // A client that vanishes without closing its handle gives it back here; otherwise the
        // count would hold up a pending delete for good.
        c.service->handles--;
        removeIfUnused(c.service);
    }
    if (!channelTaken) ::close(fd);
}

// Takes a mutex, so it must be called from an ordinary thread and not from inside a signal
// handler.
void Manager::requestStop()
{
    std::lock_guard<std::mutex> g(lock_);
    stopRequested_ = true;
    changed_.notify_all();
}

void Manager::waitForStopRequest()
{
    std::unique_lock<std::mutex> lk(lock_);
    // The flag stays set, so a request made before this wait returns at once.
    changed_.wait(lk, [&] { return stopRequested_; });
}

void Manager::stopOne(const std::shared_ptr<Service>& s, Clock::time_point deadline)
{
    DWORD ctl = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!s->alive) return;
        DWORD accepted = s->status.dwControlsAccepted;
        // Stopped but still alive means the process is on its way out: nothing is sent, yet its
        // exit is still awaited below.
        if (s->status.dwCurrentState == SERVICE_STOPPED) ctl = 0;
        else if (accepted & SERVICE_ACCEPT_PRESHUTDOWN) ctl = SERVICE_CONTROL_PRESHUTDOWN;
        else if (accepted & SERVICE_ACCEPT_SHUTDOWN) ctl = SERVICE_CONTROL_SHUTDOWN;
        else return;  // takes neither: ended with the rest
    }
    if (ctl) {
        logLine("sending " + std::string(ctl == SERVICE_CONTROL_PRESHUTDOWN ? "pre-shutdown" : "shutdown") + " to "
                + tw::narrow(s->name));
        SERVICE_STATUS ignored;
        // The result is not needed: whether the service took the control shows in its reports and
        // its exit.
        control(s, ctl, 0, std::string(), ignored);
    }
    std::unique_lock<std::mutex> lk(lock_);
    while (s->alive && Clock::now() < deadline) {
        // A stop-pending report promises its next one within its wait hint;
        // a service that lets that pass without news is not waited for any longer.
        unsigned seen = s->reports;
        auto until = deadline;
        // With 20 s left, a report that hints 3 s shortens the wait to 3 s after that report; the
        // next report sets a new limit.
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
        // Set under the same lock as the list is built, so a start either is in the list or gets
        // ERROR_SHUTDOWN_IN_PROGRESS.
        shuttingDown_ = true;
        for (auto& [key, s] : services_)
            if (s->alive) running.push_back(s);
    }
    logLine("stopping " + std::to_string(running.size()) + " service(s)");
    auto deadline = Clock::now() + std::chrono::milliseconds(settings_.waitToKillMs);
    std::vector<std::thread> stoppers;
    // The services are stopped side by side against one shared deadline, so ten of them do not get
    // ten times the wait.
    for (auto& s : running) stoppers.emplace_back([this, s, deadline] { stopOne(s, deadline); });
    for (auto& t : stoppers) t.join();
    std::unique_lock<std::mutex> lk(lock_);
    for (auto& s : running)
        if (s->alive) {
            logLine("killing " + tw::narrow(s->name));
            kill(s);
        }
    // The kill takes effect through processExited, which needs lock_; this wait releases it. With
    // nothing running it returns at once.
    changed_.wait_for(lk, 10s, [&] {
        return std::none_of(running.begin(), running.end(), [](auto& s) { return s->alive; });
    });
}

}  // namespace svcmgr
