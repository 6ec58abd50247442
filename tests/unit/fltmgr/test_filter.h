// A small minifilter for the filter manager's own tests: it records what its
// callbacks saw, keeps a stream-handle context per handle it is told to, and
// serves a port that echoes.
#pragma once

#include <fltkernel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scratch_machine.h"
#include "tw/fltscript.h"

namespace testflt {

struct Seen {
    UCHAR major;
    bool post;
    NTSTATUS status;
    ULONG_PTR information;
    uint64_t pid;
    uint64_t tid;
    bool synchronous;
    std::u16string name;  // normalized, empty when the query failed
    ULONG infoClass;      // set-information: the class
    ULONG createOptions;  // create: disposition << 24 | options
    std::u16string finalComponent;  // as parsed
    std::u16string stream;
};

struct State {
    std::mutex m;
    std::vector<Seen> seen;
    PFLT_FILTER filter = nullptr;
    PFLT_PORT server = nullptr;
    PFLT_PORT client = nullptr;
    std::atomic<int> cleanups{0};
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::atomic<int> setups{0};
    std::atomic<int> teardowns{0};
    bool attachContexts = false;       // PostCreate attaches a context to every handle
    bool completeWrites = false;       // PreWrite completes writes itself
    bool closeClientOnDisconnect = true;
    bool refuseTeardown = false;
    // While closed, writes wait in their pre-operation (at most 30 s).
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool gateClosed = false;
    uintptr_t lastOutputAddress = 0;
    bool last32 = false;
    uint64_t lastMessagePid = 0;
    int lastMessageNice = 0;  // the host priority the message was served at
};
State& state();

// Context body.
struct Ctx {
    ULONG marker;
    ULONG value;
};
constexpr ULONG kCtxTag = tw::flt::tag("tCtx");

NTSTATUS DriverEntryForTest(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
constexpr const char16_t* kPortName = u"\\TestFltPort";
// A message whose status word is this answers with the number of operations seen.
constexpr ULONG kCountCommand = 0x7FFF0001;
// Answers after 2 ms with nothing, as a driver that waits for records on an empty queue.
constexpr ULONG kWaitCommand = 0x7FFF0002;

// A machine folder with drive C: for one test, the test filter's state
// reset for it.
class Machine {
public:
    Machine();
    ~Machine();
    const std::string& dir() const { return scratch_.dir(); }
    std::string driveC() const { return scratch_.host("drive_c"); }

private:
    twtest::ScratchMachine scratch_{"twflt"};
};

// A machine with drive C: and the test filter loaded (and, by automatic
// attachment, attached to C:).
class LoadedFilter : public ::testing::Test {
protected:
    Machine machine;
    std::unique_ptr<tw::flt::Driver> driver;
    void SetUp() override
    {
        driver = std::make_unique<tw::flt::Driver>(DriverEntryForTest, u"testflt");
        ASSERT_EQ(driver->status(), STATUS_SUCCESS);
        ASSERT_EQ(tw::flt::instances().size(), 1u);
    }
    void TearDown() override
    {
        tw::flt::disconnectPort(kPortName);
        driver.reset();
    }
};

}  // namespace testflt
