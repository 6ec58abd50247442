#include "scratch_user.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "test_machine.h"

namespace twtest {

namespace {

// useradd and userdel lock the account files; tests of other engineers run at
// the same time, so a busy lock is tried again for a while.
bool RunAccountTool(const std::vector<std::string>& argv)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        RunResult r = Run(argv);
        if (r.exitCode == 0) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

ScratchUser::ScratchUser()
{
    static std::atomic<int> serial{0};
    name_ = "twh" + std::to_string(getpid()) + "x" + std::to_string(serial++);
    if (!RunAccountTool({"/usr/sbin/useradd", "-M", "-N", "-g", "nogroup", "-d", "/nonexistent", "-s",
                         "/usr/sbin/nologin", name_}))
        throw std::runtime_error("useradd " + name_ + " failed");
    passwd* pw = getpwnam(name_.c_str());
    if (!pw) throw std::runtime_error("no passwd entry for " + name_);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
}

ScratchUser::~ScratchUser()
{
    // What the test started as the account and left running goes first:
    // userdel refuses an account that still has processes.
    for (pid_t pid : children_) {
        if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    RunAccountTool({"/usr/sbin/userdel", name_});
}

bool ScratchUser::become() const
{
    return setgroups(0, nullptr) == 0 && setgid(gid_) == 0 && setuid(uid_) == 0;
}

pid_t ScratchUser::spawn(const std::function<int()>& body) const
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!become()) _exit(250);
        _exit(body());
    }
    if (pid > 0) children_.push_back(pid);
    return pid;
}

int ScratchUser::run(const std::function<int()>& body, const std::function<void()>& meanwhile) const
{
    pid_t pid = spawn(body);
    if (pid < 0) return 255;
    if (meanwhile) meanwhile();
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

}  // namespace twtest
