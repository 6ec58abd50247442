/*
 * Starts a program with fork and exec and tells the caller whether the exec worked. spawn builds
 * the argument arrays and two pipes, forks, and calls beforeRun with the new pid while runChild is
 * still held back in the child. The child sets up its signals, group, descriptors, user and
 * directory, then waits for one byte on go before it execs. A setup or exec error that it reports
 * travels back as an errno over report, so spawn waits for that pipe to deliver an error or to
 * close.
 */
#include "tw/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tw::proc {

namespace {

void closeAll(std::initializer_list<int> fds)
{
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

// The child's side, between fork and exec: async-signal-safe calls only.
[[noreturn]] void runChild(const SpawnRequest& r, char* const* argv, char* const* envp, int devnull, int go,
                           int report)
{
    auto fail = [report](int e) {
        [[maybe_unused]] ssize_t n = ::write(report, &e, sizeof e);
        ::_exit(127);
    };
    // A blocked signal mask and an ignored SIGPIPE both survive exec, so without this reset the
    // new program would inherit them from the calling thread.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (r.umask >= 0) ::umask(static_cast<mode_t>(r.umask));
    if (r.group == SpawnRequest::Group::NewSession) ::setsid();
    else if (r.group == SpawnRequest::Group::NewGroup) ::setpgid(0, 0);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (r.output >= 0) {
        ::dup2(r.output, 1);
        ::dup2(r.output, 2);
    }
    // Marked rather than closed: the report pipe must stay open until exec.
    if (!r.inheritDescriptors) ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    // Groups go first and the uid last: once setuid has given up root, the process may no longer
    // change its groups or gid. The chdir below follows, so it is checked with the new user's
    // rights.
    if (r.switchUser) {
        if (::setgroups(r.groups.size(), r.groups.data()) != 0) fail(errno);
        if (::setgid(r.gid) != 0) fail(errno);
        if (::setuid(r.uid) != 0) fail(errno);
    }
    if (!r.workDir.empty() && ::chdir(r.workDir.c_str()) != 0 && !(r.workDirOrRoot && ::chdir("/") == 0))
        fail(errno);
    char c;
    if (::read(go, &c, 1) != 1) ::_exit(127);  // the parent gave up
    ::execve(r.program.c_str(), argv, envp);
    fail(errno);
    ::_exit(127);
}

}  // namespace

SpawnResult spawn(const SpawnRequest& r)
{
    // Everything the child needs is built before fork.
    std::vector<char*> argv, envp;
    for (auto& a : r.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : r.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    SpawnResult res;
    // go: the parent lets the child exec; report: the child writes what
    // failed, and a pipe that closes empty means exec worked.
    int go[2] = {-1, -1}, report[2] = {-1, -1};
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        res.error = errno;
        closeAll({go[0], go[1]});
        return res;
    }
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) runChild(r, argv.data(), envp.data(), devnull, go[0], report[1]);
    res.error = pid < 0 ? errno : 0;
    // The parent must drop its copy of report[1], or the read below would never see the pipe close
    // after a successful exec.
    closeAll({go[0], report[1], devnull});
    if (pid < 0) {
        closeAll({go[1], report[0]});
        return res;
    }
    res.pid = pid;
    if (r.beforeRun) r.beforeRun(pid);
    char c = 1;
    [[maybe_unused]] ssize_t w = ::write(go[1], &c, 1);
    ::close(go[1]);
    int childErr = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // A whole int means the child failed, for example with ENOENT for a missing program. It exits
    // with 127, so it is reaped here to leave no zombie.
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        res.error = childErr;
        res.inChild = true;
    }
    return res;
}

}  // namespace tw::proc
