/*
 * Creates a uniquely named temporary folder, puts the machine folder inside it and keeps the
 * process's layer on that folder until the object is destroyed.
 */
#include "scratch_machine.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tw/machine.h"

namespace fs = std::filesystem;

namespace twtest {

ScratchMachine::ScratchMachine(const std::string& tag, Layout layout)
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset: tag "tw-machine" then gives "/tmp/tw-machine-XXXXXX", whose
    // X's mkdtemp replaces in place.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl);
    root_ = tmpl;
    guard_.emplace(root_);
    dir_ = root_ + "/machine";
    fs::create_directory(dir_);
    ::chmod(root_.c_str(), 0755);
    ::chmod(dir_.c_str(), 0755);
    if (layout == Layout::DriveC) {
        fs::create_directories(dir_ + "/dosdevices");
        fs::create_directories(dir_ + "/drive_c");
        fs::create_directory_symlink("../drive_c", dir_ + "/dosdevices/c:");
    }
    tw::useMachine(dir_);
}

ScratchMachine::~ScratchMachine()
{
    // This runs before the members are destroyed, so the layer has left the folder when guard_
    // goes.
    tw::useMachine("");
}

}  // namespace twtest
