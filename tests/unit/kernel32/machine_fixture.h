// A fresh machine folder per test: TW_MACHINE points at it, drive C: is
// "dosdevices/c:" -> "../drive_c" as the provisioning lays it out.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tw-kernel-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        machine = root + "/machine";
        std::filesystem::create_directories(machine + "/dosdevices");
        std::filesystem::create_directories(machine + "/drive_c");
        ASSERT_EQ(symlink("../drive_c", (machine + "/dosdevices/c:").c_str()), 0);
        setenv("TW_MACHINE", machine.c_str(), 1);
        oldCwd = std::filesystem::current_path();
    }
    void TearDown() override
    {
        std::filesystem::current_path(oldCwd);
        std::error_code ec;
        // Read-only files and folders left by a test must not stop the clean-up.
        for (auto& e : std::filesystem::recursive_directory_iterator(root, ec))
            chmod(e.path().c_str(), 0755);
        std::filesystem::remove_all(root, ec);
        unsetenv("TW_MACHINE");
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
};
