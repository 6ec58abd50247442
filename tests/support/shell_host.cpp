/*
 * Starts the machine's explorer.exe with fork and execve and follows it through its log file,
 * which is read again in full at each look. The state the methods share is pid_, which is positive
 * while the child has not been reaped. Either waitFor() or stop() may reap it, and whichever does
 * sets pid_ to -1, so the number is not signalled or waited for again.
 */
#include "shell_host.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdexcept>
#include <thread>

#include "test_machine.h"

namespace twtest {

ShellHost::ShellHost(const std::string& machineDir, const std::vector<std::string>& args, uid_t asUser)
{
    static int counter = 0;
    log_ = machineDir + "/explorer-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".log";
    const std::string program = machineDir + "/drive_c/Windows/system32/explorer.exe";
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("/log:" + log_);
    // The host appends to its log, whoever it runs as.
    ::close(::open(log_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
    ::chmod(log_.c_str(), 0666);
    gid_t group = 0;
    if (asUser)
        if (struct passwd* pw = ::getpwuid(asUser)) group = pw->pw_gid;
    std::vector<std::string> env = ChildEnvironment(machineDir);
    // These pointers reach into the strings of argv and env, so neither vector may change from
    // here until execve.
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        // The user id changes last, because after setuid the process no longer has the right to
        // set its groups. Exit code 126 means this switch failed, 127 that execve did.
        if (asUser && (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(asUser) != 0)) ::_exit(126);
        ::execve(program.c_str(), cargv.data(), cenv.data());
        ::_exit(127);
    }
}

ShellHost::~ShellHost()
{
    if (pid_ > 0) stop();
}

std::string ShellHost::text() const { return ReadFile(log_); }

size_t ShellHost::waitFor(const std::string& needle, size_t from, std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string t = text();
        size_t at = from <= t.size() ? t.find(needle, from) : std::string::npos;
        // The result can serve as `from` of the next call: a five-letter needle found at 10 gives
        // 15.
        if (at != std::string::npos) return at + needle.size();
        if (std::chrono::steady_clock::now() > deadline) return std::string::npos;
        int status;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            const_cast<ShellHost*>(this)->pid_ = -1;
            // The host may have written between the read above and its exit, so the log is
            // searched once more before giving up early.
            t = text();
            at = from <= t.size() ? t.find(needle, from) : std::string::npos;
            return at == std::string::npos ? at : at + needle.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int ShellHost::stop()
{
    // Either an earlier stop() or a waitFor() that saw the host exit has already reaped it.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace twtest
