// ReadDriverVolumes against tallyflt loaded in this process, connected through
// the port as the service connects: a list longer than the first reply buffer
// arrives whole, with the types the entries give.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fltuser.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "FilterComm.h"
#include "journal.h"
#include "scratch_driver.h"
#include "tallyflt.h"
#include "tallywire.h"
#include "tw/fltscript.h"

namespace {

using WString = std::basic_string<WCHAR>;

// The cast relies on WCHAR and char16_t having the same width. The length is taken from the
// string, so the copy does not end at an embedded NUL.
WString W(const std::u16string& s)
{
    return WString(reinterpret_cast<const WCHAR*>(s.c_str()), s.size());
}

// Appends exactly two decimal digits, so n has to lie between 0 and 99: 7 gives "07", while 100
// would give a colon in the tens place.
std::u16string Numbered(const char16_t* stem, int n)
{
    std::u16string s(stem);
    s += static_cast<char16_t>(u'0' + n / 10);
    s += static_cast<char16_t>(u'0' + n % 10);
    return s;
}

class DriverList : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip leaves SetUp at once, so scratch_ stays empty and the test body does not run.
        // TearDown still runs and has to cope with members that were never filled.
        if (geteuid() != 0) GTEST_SKIP() << "the port admits only root";
        scratch_.emplace("driverlink");
        machine_ = scratch_->dir();
        tw::flt::clearExtraVolumes();
    }
    void TearDown() override
    {
        // The port handle is closed while the driver is still loaded. A test may already have
        // unloaded the driver itself; resetting the empty pointer then does nothing.
        if (link_.port) CloseHandle(link_.port);
        link_.port = nullptr;
        driver_.reset();
        tw::flt::clearExtraVolumes();
        scratch_.reset();
    }
    // Loads the driver before connecting, since the port is looked up by name. An ASSERT that
    // fails in here leaves only this helper, not the test that called it.
    void LoadAndConnect()
    {
        driver_ = std::make_unique<tw::flt::Driver>(DriverEntry, u"tallyflt");
        ASSERT_EQ(driver_->status(), STATUS_SUCCESS);
        ASSERT_EQ(FilterConnectCommunicationPort(TALLY_PORT_NAME, 0, nullptr, 0, nullptr, &link_.port), S_OK);
    }

    std::optional<twtest::ScratchMachine> scratch_;
    std::string machine_;
    std::unique_ptr<tw::flt::Driver> driver_;
    FilterComm link_;
};

TEST_F(DriverList, AListLongerThanTheFirstReplyArrivesWholeWithItsTypes)
{
    // 30 disks of 72-byte entries do not fit the first 2048 bytes.
    const int disks = 30;
    // Each name has 20 characters, 40 bytes. With the 24-byte fixed part and a NUL that makes 66,
    // rounded up to 72 on the 8-byte grid; 30 such entries take 2160 bytes.
    for (int i = 0; i < disks; ++i) tw::flt::addExtraVolume(tw::flt::ExtraVolume(Numbered(u"\\Device\\TestVolume", i)));
    const struct {
        const char16_t* device;
        DEVICE_TYPE deviceType;
        ULONG characteristics;
        bool snapshot;
    } extras[] = {
        {u"\\Device\\LanmanRedirector", FILE_DEVICE_NETWORK_FILE_SYSTEM, FILE_REMOTE_DEVICE, false},
        {u"\\Device\\CdRom0", FILE_DEVICE_CD_ROM_FILE_SYSTEM, FILE_REMOVABLE_MEDIA | FILE_READ_ONLY_DEVICE, false},
        {u"\\Device\\HarddiskVolume40", FILE_DEVICE_DISK_FILE_SYSTEM, FILE_REMOVABLE_MEDIA, false},
        {u"\\Device\\HarddiskVolumeShadowCopy1", FILE_DEVICE_DISK_FILE_SYSTEM, 0, true},
    };
    for (const auto& e : extras) {
        tw::flt::ExtraVolume v(e.device);
        v.deviceType = e.deviceType;
        v.characteristics = e.characteristics;
        v.snapshot = e.snapshot;
        tw::flt::addExtraVolume(v);
    }
    LoadAndConnect();

    link_.ReadDriverVolumes();
    ASSERT_TRUE(link_.volumesListed);
    // 30 disks, the redirector, the CD-ROM, HarddiskVolume40 and C: make 34. The snapshot was
    // added as an extra volume too but must not be counted.
    EXPECT_EQ(link_.volumes.size(), static_cast<size_t>(disks + 4)) << "the disks, three others and C:";
    for (int i = 0; i < disks; ++i) {
        // Looked up with capitals although the table's keys are in lower case, so this also passes
        // through the name folding in FindVolume.
        const DIZodUzar* v = link_.FindVolume(W(Numbered(u"\\Device\\TestVolume", i)).c_str());
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(v->typeFlags, static_cast<DWORD>(VOL_FIXED)) << i;
        EXPECT_TRUE(v->dosName.empty()) << i;
    }
    const struct {
        const char16_t* device;
        DWORD typeFlags;
    } others[] = {
        {u"\\device\\lanmanredirector", VOL_NETWORK},
        {u"\\device\\cdrom0", VOL_READONLY | VOL_REMOVABLE},
        {u"\\device\\harddiskvolume40", VOL_FIXED | VOL_REMOVABLE},
    };
    // Searches the map directly instead of through FindVolume, which proves that both the key and
    // deviceName are stored in lower case.
    for (const auto& o : others) {
        auto it = link_.volumes.find(W(o.device));
        ASSERT_NE(it, link_.volumes.end()) << std::string(o.device, o.device + 8);
        EXPECT_EQ(it->second.typeFlags, o.typeFlags);
        EXPECT_EQ(it->second.deviceName, W(o.device));
    }
    EXPECT_EQ(link_.FindVolume(W(u"\\Device\\HarddiskVolumeShadowCopy1").c_str()), nullptr)
        << "the driver does not list snapshots";

    // The device name of C: is not fixed by this test, so the volume is found by its DOS name.
    bool sawC = false;
    for (const auto& v : link_.volumes)
        if (v.second.dosName == W(u"C:")) {
            sawC = true;
            EXPECT_EQ(v.second.typeFlags, static_cast<DWORD>(VOL_FIXED));
            EXPECT_EQ(v.second.attached, 1u);
        }
    EXPECT_TRUE(sawC);
}

TEST_F(DriverList, AVolumeAlreadyInTheTableIsUpdatedInPlace)
{
    LoadAndConnect();
    link_.ReadDriverVolumes();
    ASSERT_TRUE(link_.volumesListed);
    ASSERT_EQ(link_.volumes.size(), 1u);
    // The reference stays bound to the table's own entry, so the checks after the second reading
    // see what was changed in place. The values set next all differ from what the driver reports,
    // which shows the fields that are rewritten and those that are kept.
    DIZodUzar& c = link_.volumes.begin()->second;
    c.typeFlags = VOL_NETWORK;
    c.attached = 0;
    c.volumeFlags = 0x40;
    c.dosName = W(u"Q:");
    link_.volumesListed = false;
    link_.ReadDriverVolumes();
    ASSERT_EQ(link_.volumes.size(), 1u);
    EXPECT_EQ(c.typeFlags, static_cast<DWORD>(VOL_FIXED));
    EXPECT_EQ(c.attached, 1u);
    EXPECT_EQ(c.volumeFlags, 0x40u) << "the driver reports no volume flags";
    EXPECT_EQ(c.dosName, W(u"Q:")) << "the DOS name is asked for only when a volume is added";
}

// The fetch loop as the fetch thread runs it: the driver's records arrive in
// the filled list, and when the driver goes away the loop ends by itself.
TEST_F(DriverList, TheFetchLoopFillsBuffersAndEndsWhenTheDriverGoes)
{
    LoadAndConnect();
    tw::flt::attach(u"C:");
    const int files = 300;  // more than one buffer holds
    for (int i = 0; i < files; ++i) {
        // Numbered takes two digits only, so the index is split in two: 257 becomes f57-02.txt.
        // All 300 names differ.
        auto f = tw::flt::File::open(u"C:\\" + Numbered(u"f", i % 100) + u"-" + Numbered(u"", i / 100) + u".txt");
        f.write("abc");
        f.close();
    }
    // The future's destructor waits for the loop to return, so the driver has to be unloaded
    // before the test ends.
    auto fetch = std::async(std::launch::async, [this] { link_.FetchLoop(); });
    // Counts the records and buffers without taking them off the list. The lock is held for the
    // whole walk because the fetch thread is appending to the same list.
    auto drained = [this] {
        size_t records = 0, buffers = 0;
        EnterCriticalSection(&link_.queueLock);
        for (RecordBuffer* b = link_.filledList.head; b; b = b->next, ++buffers) {
            LogRecordWalk walk(b->data, b->used);
            LogRecordWalk::Item item;
            while (walk.Next(&item)) ++records;
            EXPECT_EQ(walk.End(), WireWalkEnd::Complete);
            EXPECT_LE(b->used, RecordBuffer::Size);
        }
        LeaveCriticalSection(&link_.queueLock);
        return std::make_pair(records, buffers);
    };
    // The records arrive on another thread, so the count is polled until all are there or ten
    // seconds have passed. It is then taken once more for the checks, which expect one record per
    // file.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (drained().first < static_cast<size_t>(files) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto [records, buffers] = drained();
    EXPECT_EQ(records, static_cast<size_t>(files));
    EXPECT_GE(buffers, 2u);
    EXPECT_NE(link_.freeList.head, nullptr) << "the free list never runs dry";

    driver_.reset();  // unloaded: the port is gone
    ASSERT_EQ(fetch.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the loop did not end";
    // Nothing in the test sets this flag; the loop must have set it on losing the port.
    EXPECT_TRUE(link_.stopFetch);
}

}  // namespace
