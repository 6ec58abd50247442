// A temporary machine folder with one drive C: and tallyflt loaded in this
// process, connected to its port: for the fuzz target and the benchmarks,
// which keep one for the whole run.
#pragma once

#include <memory>
#include <string>

#include "scratch_machine.h"
#include "tallyflt.h"
#include "tw/fltscript.h"

namespace tallytest {

class ScratchDriver {
public:
    ScratchDriver();   // aborts when the driver cannot be loaded
    ~ScratchDriver();  // unloads the driver, removes the folder
    const std::string& machine() const { return machine_; }

private:
    twtest::ScratchMachine scratch_;
    std::string machine_;
    std::unique_ptr<tw::flt::Driver> driver_;
};

}  // namespace tallytest
