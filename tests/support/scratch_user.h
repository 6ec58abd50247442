// An ordinary account made for one test and removed after it, for the
// hostile tests: what a local user without rights can do to the machine.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace twtest {

class ScratchUser {
public:
    ScratchUser();   // useradd; throws when the account cannot be made
    ~ScratchUser();  // ends the children it started that still run, then userdel
    ScratchUser(const ScratchUser&) = delete;
    ScratchUser& operator=(const ScratchUser&) = delete;

    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string& name() const { return name_; }

    // Runs `body` as the account in a child process and returns its exit code
    // (255 when it died); `meanwhile`, when given, runs here while it does.
    int run(const std::function<int()>& body, const std::function<void()>& meanwhile = nullptr) const;
    // Starts `body` as the account in a child and returns its pid at once; the
    // caller waits for it (or the destructor ends it).
    pid_t spawn(const std::function<int()>& body) const;
    // Becomes the account in this (already forked) process; false on failure.
    bool become() const;

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    mutable std::vector<pid_t> children_;
};

}  // namespace twtest
