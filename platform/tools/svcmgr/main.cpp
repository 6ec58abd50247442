// svcmgr: the service control manager of the emulated machine.
//
//   svcmgr            runs in the foreground, logging to stderr
//   svcmgr --daemon   detaches; returns once the socket accepts connections
//   svcmgr --stop     asks the running svcmgr to stop and waits until it has
//
// See docs/svcmgr.md.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <chrono>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "tw/svcwire.h"
#include "manager.h"
#include "tw/machine.h"
#include "tw/scm_client.h"

namespace {

int usage(const char* why)
{
    if (why) std::fprintf(stderr, "svcmgr: %s\n", why);
    std::fprintf(stderr, "usage: svcmgr [--daemon | --stop]\n");
    return 2;
}

// Takes connections in for as long as svcmgr runs. The peer is known before
// anything is spent on it: an account over its bound is closed at once, and
// a thread is started only for what is admitted. Out of descriptors, it waits
// a moment for some to be freed rather than spinning on the listener.
void acceptLoop(svcmgr::Manager& manager, int listener)
{
    // Descriptors kept free for the rest of svcmgr (the registry, starting a
    // service, a thread): connections never take the last of them.
    constexpr unsigned kHeadroom = 32;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const unsigned usable = limit.rlim_cur > kHeadroom * 2 ? unsigned(std::min<rlim_t>(limit.rlim_cur, 1u << 30)) - kHeadroom
                                                           : kHeadroom;
    bool starved = false;
    auto starve = [&](const char* why) {
        if (!starved) std::fprintf(stderr, "svcmgr: out of descriptors (%s); waiting\n", why);
        starved = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    for (;;) {
        if (manager.openConnections() >= usable) {
            starve("every one left for connections is taken");
            continue;
        }
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                starve(std::strerror(errno));
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            std::fprintf(stderr, "svcmgr: accept failed: %s\n", std::strerror(errno));
            return;
        }
        starved = false;
        ucred cred{};
        cred.uid = uid_t(-1);  // nobody we know, should the kernel not say
        socklen_t len = sizeof(cred);
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
        if (!manager.admit(cred.uid)) {
            ::close(fd);
            continue;
        }
        try {
            std::thread([&manager, fd, cred] {
                manager.serveAs(fd, cred.uid, cred.pid);
                manager.leave(cred.uid);
            }).detach();
        } catch (const std::system_error&) {
            ::close(fd);  // no thread to be had: this one is not served
            manager.leave(cred.uid);
        }
    }
}

// Runs svcmgr until it is asked to stop. `ready` (if not -1) gets one byte
// once the socket listens, and is closed.
int run(int ready)
{
    std::string machine = tw::machineDir();
    struct stat st;
    if (::stat(machine.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "svcmgr: the machine folder %s does not exist\n", machine.c_str());
        return 1;
    }
    std::string runDir = tw::machinePath("run");
    ::mkdir(runDir.c_str(), 0755);
    std::string lockPath = tw::machinePath("run/svcmgr.lock");
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "svcmgr: already running on %s\n", machine.c_str());
        return 1;
    }
    // The lock file holds our pid, for whoever wants to signal us.
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock, 0) != 0 || ::pwrite(lock, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
        std::fprintf(stderr, "svcmgr: cannot write %s\n", lockPath.c_str());
    std::string path = tw::scmSocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        std::fprintf(stderr, "svcmgr: socket path too long for a Unix socket: %s\n", path.c_str());
        return 1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    // Stop signals are taken by one thread; the service processes get a clean mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());  // left by a run that did not stop cleanly; the lock says none is running
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0
        || ::chmod(path.c_str(), 0666) != 0 || ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "svcmgr: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }

    svcmgr::Manager manager(svcmgr::Settings::load());
    manager.purgeDeleted();
    std::thread([&manager, stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        manager.requestStop();
    }).detach();
    std::thread([&manager, listener] { acceptLoop(manager, listener); }).detach();
    std::fprintf(stderr, "svcmgr: listening on %s\n", path.c_str());
    std::fflush(stderr);
    if (ready >= 0) {
        char one = 1;
        ssize_t ignored = ::write(ready, &one, 1);
        (void)ignored;
        ::close(ready);
    }
    std::thread([&manager] { manager.startAutomatic(); }).detach();

    manager.waitForStopRequest();
    manager.shutdown();
    ::unlink(path.c_str());
    std::fprintf(stderr, "svcmgr: stopped\n");
    std::fflush(stderr);
    // Connection threads may still be inside requests; ending the process is
    // what closes the stop request's connection, which the asker waits for.
    _exit(0);
}

int daemonize()
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("svcmgr: fork");
        return 1;
    }
    if (pid == 0) {
        ::close(ready[0]);
        ::setsid();
        std::string machine = tw::machineDir();
        ::mkdir(tw::machinePath("run").c_str(), 0755);
        int null = ::open("/dev/null", O_RDWR);
        int log = ::open(tw::machinePath("run/svcmgr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (null >= 0) ::dup2(null, 0);
        ::dup2(log >= 0 ? log : null, 1);
        ::dup2(log >= 0 ? log : null, 2);
        if (null > 2) ::close(null);
        if (log > 2) ::close(log);
        // Keep nothing of the caller's open: whoever waits for the end of a
        // pipe it gave us must not wait for the daemon's life.
        int keep = ready[1];
        if (keep > 3) ::syscall(SYS_close_range, 3u, unsigned(keep - 1), 0u);
        ::syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u);
        _exit(run(keep));
    }
    ::close(ready[1]);
    char one = 0;
    ssize_t n;
    do {
        n = ::read(ready[0], &one, 1);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    if (n == 1) return 0;
    std::fprintf(stderr, "svcmgr: did not start; see %s\n", tw::machinePath("run/svcmgr.log").c_str());
    return 1;
}

int stop()
{
    int fd = tw::scm::connectTo(tw::scmSocketPath());
    if (fd < 0) {
        std::fprintf(stderr, "svcmgr: not running on %s\n", tw::machineDir().c_str());
        return 0;
    }
    tw::scm::Writer w;
    w.u32(tw::scm::OpShutdown);
    std::string body;
    uint32_t err = RPC_S_SERVER_UNAVAILABLE;
    if (!tw::scm::sendMessage(fd, w)) {
        std::fprintf(stderr, "svcmgr: cannot send the stop request\n");
        ::close(fd);
        return 1;
    }
    if (!tw::scm::recvMessage(fd, body)) {
        ::close(fd);
        return 0;  // it ended before it could answer: stopped all the same
    }
    tw::scm::Reader r(std::move(body));
    r.u32(err);
    if (err == ERROR_ACCESS_DENIED) {
        std::fprintf(stderr, "svcmgr: access denied: only root may stop svcmgr\n");
        return 1;
    }
    if (err != NO_ERROR) {
        std::fprintf(stderr, "svcmgr: the stop request failed (%u)\n", err);
        return 1;
    }
    // svcmgr closes this connection by exiting; its own stop is bounded by its
    // time-outs, this wait by ten minutes more.
    timeval limit{600, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char buf[64];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0 || (n < 0 && errno == EINTR)) {}
    ::close(fd);
    if (n < 0) {
        std::fprintf(stderr, "svcmgr: gave up waiting for svcmgr to stop\n");
        return 1;
    }
    // The connection may end a moment before the process lets go of its lock;
    // a start right after the stop must not find it still held.
    int lock = ::open(tw::machinePath("run/svcmgr.lock").c_str(), O_RDONLY | O_CLOEXEC);
    for (int i = 0; lock >= 0 && i < 1000 && ::flock(lock, LOCK_EX | LOCK_NB) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (lock >= 0) ::close(lock);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Its socket, logs and run folder are made with their own modes; nothing
    // else it makes may come out writable by others either.
    ::umask(022);
    if (argc > 2) return usage("too many arguments");
    if (argc == 1) return run(-1);
    std::string a = argv[1];
    if (a == "--daemon") return daemonize();
    if (a == "--stop") return stop();
    if (a == "--help" || a == "-h") {
        usage(nullptr);
        return 0;
    }
    return usage(("unknown argument: " + a).c_str());
}
