// A provisioned machine for the whole system: svcmgr, keelhost installed by
// "/install" with its driver, and the stand-in engine playing a script file
// before it backs up what get_data gives it. The sync folder is C:\Sync,
// and D: is a removable drive.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "journal.h"
#include "journal_fixture.h"
#include "sql_rows.h"
#include "test_machine.h"

namespace systemtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using enginetest::Rows;
using enginetest::stored;
using twtest::TestMachine;

inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

inline void WriteFile(const std::string& host, const std::string& text)
{
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream(host) << text;
}

class System : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (services, the driver's port, a network namespace)";
        scratch_ = (fs::temp_directory_path() / "tw-system-XXXXXX").string();
        ASSERT_NE(::mkdtemp(scratch_.data()), nullptr);
        scratchGone_.emplace(scratch_);
    }
    void TearDown() override
    {
        machine_.reset();
        scratchGone_.reset();
    }

    // A machine whose engine plays the script file (written before the
    // service starts) and then backs up what get_data gives it, with the sync
    // folder C:\Sync and a removable drive D:.
    void provision()
    {
        fs::create_directories(scratch_ + "/d");
        const std::string engine = "\"C:\\Program Files\\Tidewell\\engine-sim.exe\" --backup --sync-folder C:\\Sync "
                                   "--poll-ms 200 --log " + log() + " --script " + scratch_ + "/script";
        machine_ = std::make_unique<TestMachine>(std::vector<std::string>{"--command", engine, "--drive",
                                                                          "D=" + scratch_ + "/d"});
        machine_->writeSetting("drive.d.type", "removable");
        fs::create_directories(machine_->host("drive_c/Sync/Deep"));
        std::ofstream(machine_->installDir() + "/settings/ifolder.db") << "C:\\Sync";
    }
    std::string log() const { return scratch_ + "/engine.log"; }
    std::string engineLog() const { return twtest::ReadFile(log()); }
    std::string tasks() const { return machine_->databaseDir() + "/tasks.sqlite"; }
    Rows filterRow(const std::string& path) const
    {
        return enginetest::QueryRows(tasks(), "select flags, state from filter where hash=" + stored(path));
    }
    Rows cacheOps(const std::string& path) const
    {
        return enginetest::QueryRows(tasks(), "select op from cache where hash=" + stored(path) + " order by \"index\"");
    }
    twtest::RunResult keelhost(const std::string& mode) const
    {
        return machine_->run({machine_->installDir() + "/keelhost.exe", mode}, 120s);
    }
    // The registry keys of both services, as reg lists them.
    bool serviceKey(const std::string& name) const
    {
        return machine_->tool("reg", {"query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name}).exitCode == 0;
    }

    std::string scratch_;
    std::optional<twtest::FolderGuard> scratchGone_;  // also when the test is killed
    std::unique_ptr<TestMachine> machine_;
};

}  // namespace systemtest
