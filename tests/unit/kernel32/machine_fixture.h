// A fresh machine folder per test, which the layer points at, drive C: as the
// provisioning lays it out; `root` holds folders outside the machine.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "scratch_machine.h"

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch_.emplace("tw-kernel");
        root = scratch_->root();
        machine = scratch_->dir();
        oldCwd = std::filesystem::current_path();
    }
    void TearDown() override
    {
        std::filesystem::current_path(oldCwd);
        scratch_.reset();
    }

    // Adds drive `letter` linked to a new host folder outside the machine; returns the folder.
    std::string addDrive(char letter, const std::string& folderName)
    {
        std::string dir = root + "/" + folderName;
        std::filesystem::create_directories(dir);
        std::string link = machine + "/dosdevices/" + letter + ":";
        EXPECT_EQ(symlink(dir.c_str(), link.c_str()), 0);
        return dir;
    }

    // Rewrites machine.conf whole (a new file each time, so readers see the change).
    void setConf(const std::string& text)
    {
        std::string tmp = machine + "/machine.conf.new";
        std::ofstream(tmp) << text;
        std::filesystem::rename(tmp, machine + "/machine.conf");
    }

    void writeFile(const std::string& host, const std::string& data)
    {
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::ofstream(host, std::ios::binary) << data;
    }

    std::string readFile(const std::string& host)
    {
        std::ifstream in(host, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string root, machine;
    std::filesystem::path oldCwd;

private:
    std::optional<twtest::ScratchMachine> scratch_;
};
