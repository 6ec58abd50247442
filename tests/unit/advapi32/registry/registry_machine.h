// A fresh, empty machine folder for one registry test, which the layer points
// at, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scratch_machine.h"

class RegistryMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch_.emplace("tw-registry", twtest::ScratchMachine::Layout::Empty);
        dir_ = scratch_->dir();
    }
    void TearDown() override { scratch_.reset(); }

    std::string dir_;

private:
    std::optional<twtest::ScratchMachine> scratch_;
};
