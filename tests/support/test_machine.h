// A fresh emulated machine for one integration test: a temporary machine
// folder provisioned by twprovision, and helpers to run the layer's tools
// (svcmgr, sc, reg, ...) against it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "folder_guard.h"

namespace twtest {

struct RunResult {
    int exitCode = -1;  // -1 when the program could not be started or was killed
    std::string out;    // standard output and standard error, interleaved
};

// Runs a program with arguments (no shell), with TW_MACHINE set to `machine`
// when it is not empty, else to the machine this process's layer is on; waits
// for it at most `timeout`.
RunResult Run(const std::vector<std::string>& argv, const std::string& machine = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

struct SplitResult {
    int code = -1;  // -1 when the program could not be started or was killed
    std::string out, err;
};

// Runs `program` with `argv` (argv[0] included) and no standard input, keeping
// its output and its errors apart in files under `scratchDir`; as user
// `asUser` when that is not 0. The environment is the caller's, on the
// machine this process's layer is on.
SplitResult RunSplit(const std::string& program, const std::vector<std::string>& argv,
                     const std::string& scratchDir, uid_t asUser = 0);

// This process's environment for a child on `machine`, else on the machine
// this process's layer is on (TW_MACHINE set to it): build it before fork,
// so the child only execs.
std::vector<std::string> ChildEnvironment(const std::string& machine = {});

// A whole file's bytes ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// Path of a program built into the build's bin folder ($TW_BUILD_BIN).
std::string BuildBin(const std::string& name);

class TestMachine {
public:
    // Makes a temporary machine folder and provisions it with `provisionArgs`
    // added to twprovision's command line.
    explicit TestMachine(const std::vector<std::string>& provisionArgs = {});
    ~TestMachine();  // stops svcmgr if started, removes the folder
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    const std::string& dir() const { return dir_; }
    std::string host(const std::string& rel) const { return dir_ + "/" + rel; }
    // Host path of the install folder "C:\Program Files\Tidewell".
    std::string installDir() const { return dir_ + "/drive_c/Program Files/Tidewell"; }
    std::string databaseDir() const { return installDir() + "/settings/database"; }

    RunResult run(const std::vector<std::string>& argv,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const
    {
        return Run(argv, dir_, timeout);
    }
    // A layer tool by its name (sc, reg, svcmgr, fltmc ...), from the build.
    RunResult tool(const std::string& name, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    // Starts svcmgr (as root: in a network namespace of its own, with its own
    // loopback, which the services it starts share).
    void startSvcmgr();
    void stopSvcmgr();

    // Polls `sc query` until the service is in `state` (e.g. "RUNNING"); false on time-out.
    bool waitState(const std::string& service, const std::string& state,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Registers keelhost from the install folder; start type "auto" or "demand".
    void createKeelhost(const std::string& start = "demand") const;
    // Process id of the running keelhost of this machine, or 0.
    pid_t keelhostPid() const;

    void writeSetting(const std::string& key, const std::string& value) const;  // machine.conf

    // Points this process's own layer at the machine (tw::useMachine), until
    // the machine is gone.
    void pointLayer() const;

private:
    std::string dir_;
    std::optional<FolderGuard> guard_;  // removes the folder also when provisioning fails or the test is killed
    bool svcmgr_ = false;
    mutable bool pointed_ = false;
};

// True when the named database file passes "pragma integrity_check" (opened
// read-write, so a crashed writer's log is recovered first).
bool IntegrityOk(const std::string& file);

}  // namespace twtest
