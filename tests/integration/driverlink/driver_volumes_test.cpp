// FilterComm against tallyflt as svcmgr runs it: the link reads the driver's
// volume list through the port, and the volumes it detaches and attaches for
// the engine's choice of types show up in the driver's next list.
#include <stdlib.h>
#include <unistd.h>

#include <windows.h>
#include <fltuser.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FilterComm.h"
#include "journal.h"
#include "tallywire.h"
#include "test_machine.h"

namespace {

using twtest::RunResult;
using twtest::TestMachine;
using WString = std::basic_string<WCHAR>;

// Each test gets its own machine with svcmgr running and tallyflt loaded, and a FilterComm whose
// port the fixture opens itself. Tests change the link and then check the outcome from two sides:
// the volume list the driver sends back and what fltmc prints.
class DriverVolumes : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "the port admits only root";
        machine_ = std::make_unique<TestMachine>();
        machine_->pointLayer();
        machine_->startSvcmgr();
        RunResult created = machine_->tool(
            "sc", {"create", "tallyflt", "binPath=", "C:\\Program Files\\Tidewell\\tallyflt.sys", "type=", "filesys",
                   "start=", "demand"});
        ASSERT_EQ(created.exitCode, 0) << created.out;
        HRESULT loaded = FilterLoad(TEXT("tallyflt"));
        // The service may already be running by now. That is fine, since the connect below only
        // needs a loaded driver.
        ASSERT_TRUE(SUCCEEDED(loaded) || loaded == HRESULT_FROM_WIN32(ERROR_SERVICE_ALREADY_RUNNING)) << loaded;
        ASSERT_EQ(FilterConnectCommunicationPort(TALLY_PORT_NAME, 0, nullptr, 0, nullptr, &link_.port), S_OK);
    }
    // gtest runs this even after SetUp skipped or failed halfway, so the port and the machine may
    // both be missing.
    void TearDown() override
    {
        if (link_.port) CloseHandle(link_.port);
        link_.port = nullptr;
        if (machine_) FilterUnload(TEXT("tallyflt"));
        machine_.reset();
    }

    // The C: volume of the table, read afresh from the driver.
    const DIZodUzar* reread()
    {
        // Cleared first, so the check below proves that this call read the list and not an earlier
        // one.
        link_.volumesListed = false;
        link_.ReadDriverVolumes();
        EXPECT_TRUE(link_.volumesListed);
        // The result points into link_.volumes, so use it only until the table is read again;
        // nullptr means no C: volume was listed.
        for (const auto& v : link_.volumes)
            if (v.second.dosName == WString(TEXT("C:"))) return &v.second;
        return nullptr;
    }
    bool instanceOnC() { return machine_->tool("fltmc", {"instances"}).out.find("C:") != std::string::npos; }

    std::unique_ptr<TestMachine> machine_;
    FilterComm link_;
};

TEST_F(DriverVolumes, TheListComesThroughThePortAndFollowsTheMonitoredTypes)
{
    const DIZodUzar* first = reread();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->typeFlags & VOL_FIXED, static_cast<DWORD>(VOL_FIXED));
    // The table's keys must hold no ASCII capitals.
    for (const auto& v : link_.volumes)
        for (WCHAR ch : v.first) EXPECT_FALSE(ch >= 'A' && ch <= 'Z');

    // With every bit set C: is attached, with only VOL_FIXED cleared it is detached, and with
    // VOL_FIXED alone it must come back, which shows that a detach is not final.
    const struct {
        DWORD mask;
        DWORD attached;
    } steps[] = {
        {0xFFFFFFFF, 1},
        {0xFFFFFFFF & ~VOL_FIXED, 0},
        {VOL_FIXED, 1},
    };
    for (const auto& s : steps) {
        link_.SetMonitoredTypes(s.mask);
        EXPECT_EQ(instanceOnC(), s.attached == 1) << std::hex << s.mask;
        const DIZodUzar* v = reread();
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->attached, s.attached) << std::hex << s.mask;
    }
}

}  // namespace
