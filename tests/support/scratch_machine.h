// A throw-away machine folder for one test, and a bounded wait. The layer of
// the test's process is pointed at the machine with tw::useMachine, not by
// setting TW_MACHINE, so layer threads that read the machine folder never
// race a change of the environment; children the layer starts, those that
// twtest::Run and RunSplit start, and children forked by the test, are on the
// same machine, and so are the libraries it loads by name that carry their
// own copy of the layer (zlibwapi.dll, shell32.dll, the overlay handlers).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "folder_guard.h"

namespace twtest {

class ScratchMachine {
public:
    enum class Layout {
        Empty,   // the folder alone
        DriveC,  // drive C: as provisioning lays it out ("dosdevices/c:" -> "../drive_c")
    };
    // Made under $TMPDIR (else /tmp) with a name that starts with `tag`;
    // everyone may look inside, as in a provisioned machine folder.
    explicit ScratchMachine(const std::string& tag = "tw-machine", Layout layout = Layout::DriveC);
    // Points the layer back at $TW_MACHINE and removes the folder, read-only
    // leftovers included (a killed test's too, see FolderGuard).
    ~ScratchMachine();
    ScratchMachine(const ScratchMachine&) = delete;
    ScratchMachine& operator=(const ScratchMachine&) = delete;

    // The machine folder.
    const std::string& dir() const { return dir_; }
    // A folder beside it, outside the machine (for drives that live elsewhere).
    const std::string& root() const { return root_; }
    // dir() + "/" + rel.
    std::string host(const std::string& rel) const { return dir_ + "/" + rel; }
    // Host path of C:\<rel>, `rel` with forward slashes.
    std::string hostC(const std::string& rel) const { return dir_ + "/drive_c/" + rel; }

private:
    std::string root_, dir_;
    std::optional<FolderGuard> guard_;  // made right after the folder: it goes whatever throws after
};

// Polls until `done` holds or `limit` passes; false on time-out.
template <class F>
bool WaitUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace twtest
