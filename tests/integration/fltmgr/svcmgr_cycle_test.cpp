// A filter's whole life under a real svcmgr: load, port traffic, detach and
// attach through the driver process, fltmc, live changes, unload.
#include <fltuser.h>
#include <gtest/gtest.h>
#include <winbase.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "test_machine.h"
#include "tw/paths.h"
#include "tw/text.h"

namespace {

// The filter answers this word with a four-byte count, which the tests compare before and after a
// change on the volume.
constexpr ULONG kCountCommand = 0x7FFF0001;

// SetUp leaves testflt registered as a file system driver but not started, so nothing is loaded
// until a test calls FilterLoad. gtest builds a new fixture for each test, so no service or
// attachment carries over.
class FilterCycle : public ::testing::Test {
protected:
    twtest::TestMachine machine;

    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "driver services and ports are root's";
        machine.pointLayer();
        machine.startSvcmgr();
        // The host path of the built driver is turned into a DOS path, since that is the form a
        // service's binPath takes.
        std::u16string image = tw::hostToDos(twtest::BuildBin("fltmgr_testdriver"));
        // sc reads an option such as "binPath=" and its value as two separate arguments.
        auto r = machine.tool("sc", {"create", "testflt", "binPath=", tw::narrow(image), "type=", "filesys"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
    }

    // Sends one message; the status word leads the input, as the test filter reads it.
    HRESULT send(HANDLE port, ULONG word, ULONG* answer = nullptr)
    {
        // There is room for 16 bytes though 4 are expected, so an answer of the wrong size shows
        // up in bytes.
        alignas(8) ULONG out[4] = {};
        DWORD bytes = 0;
        HRESULT hr = FilterSendMessage(port, &word, sizeof(word), out, sizeof(out), &bytes);
        // An answer of any size but four bytes is stored as 0. In the polling loop below, a before
        // of 7 and a malformed reply give an after of 0, which ends the loop and fails the
        // EXPECT_GT.
        if (answer) *answer = bytes == 4 ? out[0] : 0;
        return hr;
    }
};

// The steps build on each other: each expected error depends on the state the call before it left,
// so they can't be reordered freely.
TEST_F(FilterCycle, LoadAttachDetachUnload)
{
    // The u prefix keeps the text in 16-bit units whatever the width of the compiler's wchar_t;
    // the cast only changes the pointer type.
    const LPCWSTR name = (LPCWSTR)u"testflt";
    ASSERT_EQ(FilterLoad(name), S_OK);
    EXPECT_EQ(FilterLoad(name), HRESULT_FROM_WIN32(ERROR_SERVICE_ALREADY_RUNNING)) << "a loaded filter stays loaded";

    HANDLE port = INVALID_HANDLE_VALUE;
    ASSERT_EQ(FilterConnectCommunicationPort((LPCWSTR)u"\\TestFltPort", 0, nullptr, 0, nullptr, &port), S_OK);
    ULONG before = 0;
    ASSERT_EQ(send(port, kCountCommand, &before), S_OK);

    // Loading attached it to every drive; the service's detach and attach reach the driver process.
    EXPECT_EQ(FilterDetach(name, (LPCWSTR)u"C:", nullptr), S_OK);
    // The ERROR_FLT codes are HRESULTs already and are only cast, while plain Win32 codes go
    // through HRESULT_FROM_WIN32.
    EXPECT_EQ(FilterDetach(name, (LPCWSTR)u"C:", nullptr), (HRESULT)ERROR_FLT_INSTANCE_NOT_FOUND);
    auto inst = machine.tool("fltmc", {"instances", "-f", "testflt"});
    EXPECT_EQ(inst.out.find("C:    "), std::string::npos) << inst.out;
    WCHAR created[64] = {};
    // The length of the created name is given in bytes, so sizeof is right here. The volume is
    // accepted with a trailing backslash as well as without.
    EXPECT_EQ(FilterAttach(name, (LPCWSTR)u"C:\\", nullptr, sizeof(created), created), S_OK);
    EXPECT_EQ(tw::narrow((const char16_t*)created), "testflt Instance");
    // No instance name is passed, so the default one is used again on the same volume and collides
    // with the instance just attached.
    EXPECT_EQ(FilterAttach(name, (LPCWSTR)u"C:", nullptr, 0, nullptr), (HRESULT)ERROR_FLT_INSTANCE_NAME_COLLISION);
    inst = machine.tool("fltmc", {"instances", "-f", "testflt"});
    EXPECT_NE(inst.out.find("testflt Instance"), std::string::npos) << inst.out;
    auto filters = machine.tool("fltmc", {"filters"});
    EXPECT_NE(filters.out.find("testflt"), std::string::npos) << filters.out;

    // A change on C: by this process reaches the driver through the live source.
    auto c = tw::dosToHost(u"C:\\livecheck.txt");
    ASSERT_TRUE(c.has_value());
    // The temporary stream closes at the end of the statement, so the write is complete before the
    // polling starts. It goes straight to the host file.
    std::ofstream(*c) << "x";
    // Starting from before makes the loop ask at least once.
    ULONG after = before;
    // The change arrives asynchronously, so the count is polled every 10 ms for up to 10 seconds
    // instead of being checked once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (after == before && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(send(port, kCountCommand, &after), S_OK);
        if (after == before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(after, before) << "the live source fed the driver";

    EXPECT_EQ(FilterUnload(name), S_OK);
    // The handle is deliberately still open: unloading ends the connection from the driver's side,
    // yet the client's handle still has to be closed afterwards.
    EXPECT_EQ(send(port, kCountCommand), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE)) << "the port went with the driver";
    CloseHandle(port);
    EXPECT_EQ(FilterUnload(name), (HRESULT)ERROR_FLT_FILTER_NOT_FOUND);
    EXPECT_EQ(FilterAttach(name, (LPCWSTR)u"C:", nullptr, 0, nullptr), (HRESULT)ERROR_FLT_FILTER_NOT_FOUND);
    auto bad = machine.tool("fltmc", {"detach", "testflt", "C:"});
    EXPECT_EQ(bad.exitCode, 1);
    // 0x801f0013 is ERROR_FLT_FILTER_NOT_FOUND, the same error the two calls above return.
    EXPECT_NE(bad.out.find("Detach failed with error: 0x801f0013"), std::string::npos) << bad.out;

    // And it loads again, with a fresh port.
    ASSERT_EQ(FilterLoad(name), S_OK);
    ASSERT_EQ(FilterConnectCommunicationPort((LPCWSTR)u"\\TestFltPort", 0, nullptr, 0, nullptr, &port), S_OK);
    EXPECT_EQ(send(port, kCountCommand), S_OK);
    CloseHandle(port);
    EXPECT_EQ(FilterUnload(name), S_OK);
}

TEST_F(FilterCycle, VolumesAndDosNamesComeFromTheMachine)
{
    alignas(8) BYTE buf[16];
    DWORD bytes = 0;
    HANDLE find = INVALID_HANDLE_VALUE;
    // Four bytes can't hold the structure, so the call fails and bytes receives the size the first
    // volume needs.
    EXPECT_EQ(FilterVolumeFindFirst(FilterVolumeBasicInformation, buf, 4, &bytes, &find),
              HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_GT(bytes, 4u);
    // The reported size covers the first volume only; the extra 1024 bytes leave room for longer
    // names later in the enumeration.
    std::vector<BYTE> big(bytes + 1024);
    ASSERT_EQ(FilterVolumeFindFirst(FilterVolumeBasicInformation, big.data(), (DWORD)big.size(), &bytes, &find), S_OK);
    size_t count = 0;
    bool sawC = false;
    HRESULT hr = S_OK;
    // FilterVolumeFindFirst has already filled the buffer with one volume, so the body must run
    // before the first FilterVolumeFindNext.
    do {
        auto* info = reinterpret_cast<FILTER_VOLUME_BASIC_INFORMATION*>(big.data());
        // The name has no terminating null and its length is in bytes. \Device\HarddiskVolume3 is
        // 46 bytes, so 23 characters.
        std::u16string device((const char16_t*)info->FilterVolumeName, info->FilterVolumeNameLength / 2);
        WCHAR dos[8] = {};
        // This size counts characters, not bytes. A volume without a DOS name fails here but still
        // counts towards the total.
        if (SUCCEEDED(FilterGetDosName((LPCWSTR)device.c_str(), dos, 8)) && tw::narrow((const char16_t*)dos) == "C:")
            sawC = true;
        ++count;
        hr = FilterVolumeFindNext(find, FilterVolumeBasicInformation, big.data(), (DWORD)big.size(), &bytes);
    } while (SUCCEEDED(hr));
    // Any failure ends the loop, so this tells the normal end of the list from an error halfway
    // through.
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(FilterVolumeFindClose(find), S_OK);
    EXPECT_EQ(count, tw::listVolumes().size());
    EXPECT_TRUE(sawC);
    WCHAR dos[8];
    EXPECT_EQ(FilterGetDosName((LPCWSTR)u"\\Device\\NoSuchVolume", dos, 8), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

}  // namespace
