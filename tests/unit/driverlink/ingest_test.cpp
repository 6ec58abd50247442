// Record ingestion over a real journal: buffers of LOG_RECORDs as the fetch
// thread hands them on become filter and cache rows, with the exclusions,
// the first sync state and the walk's bounds. The sync folder is D:\Sync.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FilterComm.h"
#include "Ingest.h"
#include "globals.h"
#include "journal.h"
#include "journal_fixture.h"

namespace enginetest {
namespace {

const char16_t kDeviceD[] = u"\\Device\\HarddiskVolume4";  // D: of the test machine
const ULONGLONG kWriter = 4242;

struct Change {
    std::u16string path;  // below the device, starting with its backslash
    ULONG op = FILE_OP_CREATED;
    ULONGLONG pid = kWriter;
    std::u16string device = kDeviceD;
    ULONG deviceType = 0;  // non-zero: the record announces the volume
    ULONG characteristics = 0;
};

// Records packed back to back, as CMD_GET_RECORDS returns them.
std::vector<BYTE> Pack(const std::vector<Change>& changes)
{
    std::vector<BYTE> out;
    for (const Change& c : changes) {
        std::u16string name = c.device + c.path;
        ULONG nameBytes = static_cast<ULONG>(name.size() * 2);
        LOG_RECORD r;
        std::memset(&r, 0, sizeof(r));
        r.Length = LogRecordLengthFor(nameBytes);
        r.NameLength = nameBytes;
        r.VolumeNameLength = static_cast<ULONG>(c.device.size() * 2);
        r.VolumeDeviceType = c.deviceType;
        r.VolumeCharacteristics = c.characteristics;
        r.ChangeTime = 133000000000000000LL;
        r.FileOp = c.op;
        r.ProcessId = c.pid;
        size_t at = out.size();
        out.resize(at + r.Length, 0);
        std::memcpy(out.data() + at, &r, sizeof(r));
        std::memcpy(out.data() + at + LOG_RECORD_NAME_OFFSET, name.data(), name.size() * 2);
    }
    return out;
}

class Ingest : public ::testing::Test {
protected:
    void SetUp() override
    {
        j.setSyncFolder("D:\\Sync");
        j.makeDir("D:\\Sync");
        enginePid = 777;
        servicePid = 778;
    }
    void TearDown() override
    {
        enginePid = 0;
        servicePid = 0;
    }
    void feed(const std::vector<Change>& changes) { feedBytes(Pack(changes)); }
    void feedBytes(const std::vector<BYTE>& bytes)
    {
        JournalLock lock(&link);
        ingest.Buffer(bytes.data(), static_cast<DWORD>(bytes.size()));
    }
    // filter rows (path, flags, state) and cache rows (op, path) in queue order.
    Rows filter() { return j.tasks("select path, flags, state from filter order by path"); }
    Rows cache()
    {
        return j.tasks("select cache.op, filter.path from cache left join filter on filter.hash=cache.hash "
                       "order by cache.\"index\"");
    }

    Journal j;
    FilterComm link;
    RecordIngest ingest{link};
};

TEST_F(Ingest, AFileCreatedWrittenDeletedAndCreatedAgain)
{
    j.makeFile("D:\\Sync\\a.txt");
    feed({{u"\\Sync\\a.txt", FILE_OP_CREATED}, {u"\\Sync\\a.txt", FILE_OP_WRITTEN}});
    const std::string flags = std::to_string(FLAG_NEW | FLAG_REFRESH);
    EXPECT_EQ(filter(), (Rows{{"D:\\Sync\\a.txt", flags, "1"}}));
    EXPECT_EQ(cache(), (Rows{{"8", "D:\\Sync\\a.txt"}}));
    EXPECT_EQ(j.tasks("select volume_plength, share_plength, hash from filter"),
              (Rows{{"2", "0", stored("D:\\Sync\\a.txt")}}));

    feed({{u"\\Sync\\a.txt", FILE_OP_DELETED}});
    EXPECT_EQ(filter(), (Rows{{"D:\\Sync\\a.txt", flags, "2"}}));
    EXPECT_EQ(cache(), (Rows{{"16", "D:\\Sync\\a.txt"}}));

    // A create after the delete does not outweigh it: both stay, in order.
    feed({{u"\\Sync\\a.txt", FILE_OP_CREATED}});
    EXPECT_EQ(cache(), (Rows{{"16", "D:\\Sync\\a.txt"}, {"1", "D:\\Sync\\a.txt"}}));
    EXPECT_EQ(filter(), (Rows{{"D:\\Sync\\a.txt", flags, "1"}}));
}

TEST_F(Ingest, FoldersInsideTheSyncFolderStartSyncedAndFilesOutsideItHaveNoState)
{
    j.makeDir("D:\\Sync\\Photos");
    j.makeFile("D:\\Other\\b.txt");
    feed({{u"\\Sync\\Photos", FILE_OP_CREATED}, {u"\\Other\\b.txt", FILE_OP_WRITTEN}});
    EXPECT_EQ(filter(), (Rows{{"D:\\Other\\b.txt", std::to_string(FLAG_NEW), "0"},
                              {"D:\\Sync\\Photos", std::to_string(FLAG_NEW | FLAG_REFRESH | FLAG_DIR), "2"}}));
    // A later write to the folder keeps the state that a write deserves.
    feed({{u"\\Sync\\Photos", FILE_OP_WRITTEN}});
    EXPECT_EQ(filter()[1][2], "1");
}

TEST_F(Ingest, ADeletedFolderTakesWhatLiesBelowItAndNothingElse)
{
    // "a_c" would match "abc" if the pattern's wildcard were left unescaped.
    for (const char* f : {"D:\\Sync\\a_c\\x.txt", "D:\\Sync\\abc\\y.txt", "D:\\Sync\\a_c2.txt"}) j.makeFile(f);
    feed({{u"\\Sync\\a_c", FILE_OP_CREATED},
          {u"\\Sync\\a_c\\x.txt", FILE_OP_WRITTEN},
          {u"\\Sync\\abc\\y.txt", FILE_OP_WRITTEN},
          {u"\\Sync\\a_c2.txt", FILE_OP_WRITTEN}});
    ASSERT_EQ(filter().size(), 4u);
    feed({{u"\\Sync\\A_C", FILE_OP_DELETED}});  // the driver may name it in another case
    Rows left = filter();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0][0], "D:\\Sync\\a_c");
    EXPECT_EQ(left[1][0], "D:\\Sync\\a_c2.txt");
    EXPECT_EQ(left[2][0], "D:\\Sync\\abc\\y.txt");
    EXPECT_EQ(cache(), (Rows{{"8", "D:\\Sync\\abc\\y.txt"}, {"8", "D:\\Sync\\a_c2.txt"}, {"16", "D:\\Sync\\a_c"}}));
}

TEST_F(Ingest, ChangesTheJournalMustNotSeeLeaveItUntouched)
{
    j.makeFile("D:\\Sync\\kept.txt");
    j.commonExec("insert into files (hash) values (" + stored("D:\\Sync\\private.txt") + ")");
    {
        JournalLock lock(&link);
        link.ExcludeFolder(TEXT("D:\\Sync\\Cache"), true);
    }
    const struct {
        const char* why;
        Change change;
    } cases[] = {
        {"below an excluded folder", {u"\\Sync\\Cache\\deep\\f.txt"}},
        {"the excluded folder's own name in another case", {u"\\SYNC\\cache\\f.txt"}},
        {"made by the engine", {u"\\Sync\\e.txt", FILE_OP_WRITTEN, 777}},
        {"made by the service", {u"\\Sync\\s.txt", FILE_OP_WRITTEN, 778}},
        {"a file the engine excluded", {u"\\Sync\\private.txt", FILE_OP_WRITTEN}},
        {"the volume itself", {u"", FILE_OP_WRITTEN}},
        {"a name the driver could not split", {u"\\x.txt", FILE_OP_WRITTEN, kWriter, u""}},
    };
    for (const auto& c : cases) {
        feed({c.change});
        EXPECT_TRUE(filter().empty()) << c.why;
        EXPECT_TRUE(cache().empty()) << c.why;
    }
    // On a kind of volume the engine does not monitor: the known volume of D:
    // is fixed.
    {
        JournalLock lock(&link);
        link.AddVolume(reinterpret_cast<LPCWSTR>(kDeviceD), VOL_FIXED, 1);
        link.excludedTypes = VOL_FIXED;
    }
    feed({{u"\\Sync\\kept.txt", FILE_OP_WRITTEN}});
    EXPECT_TRUE(filter().empty());
    link.excludedTypes = 0xFFFFFFF0u;
    feed({{u"\\Sync\\kept.txt", FILE_OP_WRITTEN}});
    EXPECT_EQ(filter().size(), 1u);
}

TEST_F(Ingest, AVolumeWithoutADosNameKeepsItsDevicePathForEveryRecord)
{
    const std::u16string device = u"\\Device\\HarddiskVolume7";  // no drive of the machine
    feed({{u"\\Dir\\File.txt", FILE_OP_CREATED, kWriter, device}});
    feed({{u"\\Dir\\File.txt", FILE_OP_WRITTEN, kWriter, device}});
    EXPECT_EQ(j.tasks("select path, volume_plength from filter"),
              (Rows{{"\\device\\harddiskvolume7\\Dir\\File.txt", std::to_string(device.size())}}));
    EXPECT_EQ(cache(), (Rows{{"8", "\\device\\harddiskvolume7\\Dir\\File.txt"}}));
    JournalLock lock(&link);
    const DIZodUzar* v = link.FindVolume(reinterpret_cast<LPCWSTR>(device.c_str()));
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->dosName.empty());
    EXPECT_EQ(v->typeFlags, static_cast<DWORD>(VOL_FIXED));
    EXPECT_EQ(v->attached, 1u);
}

TEST_F(Ingest, AVolumeAnnouncementEntersTheVolumeAndJournalsNothing)
{
    feed({{u"", 0, kWriter, u"\\Device\\Mup", 0x14, 0x2}});
    EXPECT_TRUE(filter().empty());
    EXPECT_TRUE(cache().empty());
    JournalLock lock(&link);
    const DIZodUzar* v = link.FindVolume(TEXT("\\DEVICE\\MUP"));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->typeFlags, static_cast<DWORD>(VOL_NETWORK | VOL_READONLY));
}

// What a broken or hostile buffer does: the records before the fault are
// journaled, the fault and everything after it in the buffer is dropped, and
// nothing is read beyond `used`.
TEST_F(Ingest, TheWalkStopsAtTheFirstRecordThatDoesNotFit)
{
    for (const char* f : {"D:\\Sync\\1.txt", "D:\\Sync\\2.txt", "D:\\Sync\\3.txt"}) j.makeFile(f);
    const std::vector<Change> three = {{u"\\Sync\\1.txt", FILE_OP_WRITTEN},
                                       {u"\\Sync\\2.txt", FILE_OP_WRITTEN},
                                       {u"\\Sync\\3.txt", FILE_OP_WRITTEN}};
    const std::vector<BYTE> good = Pack(three);
    const size_t second = Pack({three[0]}).size();
    auto setLength = [](std::vector<BYTE>& b, size_t at, ULONG length) { std::memcpy(b.data() + at, &length, 4); };

    const struct {
        const char* why;
        std::function<std::vector<BYTE>()> make;
        size_t journaled;
    } cases[] = {
        {"all three", [&] { return good; }, 3},
        {"a second record too short to hold a name", [&] { auto b = good; setLength(b, second, 201); return b; }, 1},
        {"a second record of length 0", [&] { auto b = good; setLength(b, second, 0); return b; }, 1},
        {"a second record running past the buffer",
         [&] { auto b = good; setLength(b, second, static_cast<ULONG>(good.size())); return b; }, 1},
        {"a second record off the 8-byte grid", [&] { auto b = good; setLength(b, second, 212); return b; }, 1},
        {"a length so large the total wraps", [&] { auto b = good; setLength(b, second, 0xFFFFFFF8u); return b; }, 1},
        {"the buffer cut inside the third record",
         [&] { auto b = good; b.resize(good.size() - 8); return b; }, 2},
        {"a buffer under one fixed part", [&] { auto b = good; b.resize(199); return b; }, 0},
        {"a volume part longer than the name copied",
         [&] {
             auto b = good;
             ULONG v = 4000;
             std::memcpy(b.data() + second + offsetof(LOG_RECORD, VolumeNameLength), &v, 4);
             return b;
         },
         2},
    };
    for (const auto& c : cases) {
        j.tasksExec("delete from filter");
        j.tasksExec("delete from cache");
        std::vector<BYTE> bytes = c.make();
        // The buffer ends where `used` says: a copy of exactly that size lets
        // the sanitizer catch any read beyond it.
        feedBytes(bytes);
        EXPECT_EQ(filter().size(), c.journaled) << c.why;
        EXPECT_EQ(cache().size(), c.journaled) << c.why;
    }
}

}  // namespace
}  // namespace enginetest
