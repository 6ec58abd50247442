// Starting a host process: fork, the child's set-up, exec, and exec's errno
// carried back through a pipe. The one spawner under CreateProcess and svcmgr.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tw::proc {

struct SpawnRequest {
    std::string program;            // host path to execute
    std::vector<std::string> argv;  // argv[0] included
    std::vector<std::string> env;   // NAME=value
    std::string workDir;            // "" keeps the caller's
    bool workDirOrRoot = false;     // when workDir cannot be entered, "/" instead of failing
    int output = -1;                // standard output and error go here; -1 keeps the caller's
    bool inheritDescriptors = false;  // false: only 0, 1 and 2 survive the exec
    int umask = -1;                 // the child's file mode mask; -1 keeps the caller's

    enum class Group { Same, NewGroup, NewSession };
    Group group = Group::Same;

    bool switchUser = false;        // run as uid/gid with `groups` (needs root)
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;

    // Called with the child's pid before the child may exec: what must be
    // known about the child before it runs is written here.
    std::function<void(pid_t)> beforeRun;
};

struct SpawnResult {
    int error = 0;        // 0: the child runs the program; else errno of what failed
    bool inChild = false; // the child's set-up or exec failed (the child is already reaped)
    pid_t pid = 0;        // the child, also when it failed in its set-up; 0 when there was none
};

// Stdin is /dev/null, the signal mask empty and SIGPIPE default in the child.
SpawnResult spawn(const SpawnRequest& r);

}  // namespace tw::proc
