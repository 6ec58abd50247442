// A folder a test made, removed whichever way the test ends: by the guard's
// destructor (also when the constructor of whatever holds it throws), and,
// when the test process is killed (a time-out), by a watcher process started
// with the guard, which outlives the test and removes the folder once the
// test's end of a socket closes without word that the folder is taken care of.
#pragma once

#include <string>

namespace twtest {

class FolderGuard {
public:
    explicit FolderGuard(std::string dir);
    // Removes the folder, read-only leftovers included, unless kept.
    ~FolderGuard();
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;

    // Leaves the folder where it is, for a person to look at.
    void keep() { keep_ = true; }

private:
    std::string dir_;
    int watcher_ = -1;  // our end of the watcher's socket
    bool keep_ = false;
};

// Removes `dir` and all in it, making read-only folders writable first;
// does not follow links nor cross into mounted file systems.
void RemoveFolder(const std::string& dir);

}  // namespace twtest
