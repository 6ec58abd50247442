// A fresh, empty machine folder for one registry test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class RegistryMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tw-registry-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // As a provisioned machine folder: everyone may look inside.
        chmod(dir_.c_str(), 0755);
        setenv("TW_MACHINE", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string dir_;
};
