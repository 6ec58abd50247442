// The record pool, its limit and the static record, sequence numbers, and how
// CMD_GET_RECORDS packs the queue into the service's reply buffers.
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "fixture.h"

#include <windows.h>

namespace tallytest {
namespace {

class TallyQueueTest : public DriverTest {};

// Name bytes that give a record of `length` bytes.
ULONG NameBytesFor(ULONG length)
{
    return length - LOG_RECORD_NAME_OFFSET - 2;
}

struct PackingCase {
    const char* what;
    std::vector<ULONG> queued;  // record lengths, oldest first
    ULONG replySize;
    // Per reply: status and the lengths it carries.
    std::vector<std::pair<NTSTATUS, std::vector<ULONG>>> replies;
};

TEST_F(TallyQueueTest, RepliesCarryWholeRecordsOldestFirst)
{
    const PackingCase cases[] = {
        {"empty queue", {}, 16384, {{STATUS_NO_MORE_ENTRIES, {}}}},
        {"as many as fit, the rest wait", {208, 512, 400}, 1000,
         {{STATUS_SUCCESS, {208, 512}}, {STATUS_SUCCESS, {400}}, {STATUS_NO_MORE_ENTRIES, {}}}},
        {"oldest longer than the buffer stays queued", {1008, 208}, 500,
         {{STATUS_BUFFER_TOO_SMALL, {}}, {STATUS_BUFFER_TOO_SMALL, {}}}},
        {"buffer of exactly the first record", {256, 264}, 256,
         {{STATUS_SUCCESS, {256}}, {STATUS_BUFFER_TOO_SMALL, {}}}},
        {"one byte of space", {208}, 1, {{STATUS_BUFFER_TOO_SMALL, {}}}},
        {"many small records in one reply", {208, 208, 208, 208, 208}, 16384,
         {{STATUS_SUCCESS, {208, 208, 208, 208, 208}}, {STATUS_NO_MORE_ENTRIES, {}}}},
        // Larger than one packet of the port's socket: every record taken
        // from the queue for it arrives.
        {"the largest reply the port carries", std::vector<ULONG>(4000, 256), 1u << 20,
         {{STATUS_SUCCESS, std::vector<ULONG>(4000, 256)}, {STATUS_NO_MORE_ENTRIES, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Load();
        for (ULONG length : c.queued)
            QueueTestRecord(NameBytesFor(length));
        ULONG nextSequence = 1;
        for (const auto& [status, lengths] : c.replies) {
            Reply r = SendCommand(CMD_GET_RECORDS, c.replySize);
            EXPECT_EQ(r.status, status);
            auto records = ParseRecords(r.data);
            ASSERT_EQ(records.size(), lengths.size());
            ULONG total = 0;
            for (size_t i = 0; i < records.size(); ++i) {
                EXPECT_EQ(records[i].length, lengths[i]);
                EXPECT_EQ(records[i].sequence, nextSequence++);
                total += lengths[i];
            }
            EXPECT_EQ(r.bytes, total);
        }
        // What did not fit is still there, first in line, for a larger buffer.
        auto rest = Drain();
        for (const auto& rec : rest)
            EXPECT_EQ(rec.sequence, nextSequence++);
        EXPECT_EQ(nextSequence - 1, c.queued.size());
        EXPECT_EQ(TallyData.RecordsAllocated, 0);
        Unload();
    }
}

TEST_F(TallyQueueTest, LongNamesAreCutAndRecordsWithoutNameTravelEmpty)
{
    Load();
    QueueTestRecord(1000);  // 500 characters
    PRECORD_BUFFER bare = NewRecord();
    ASSERT_NE(bare, nullptr);
    QueueRecord(bare);  // never named: Length 200

    auto records = Drain();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].nameLength, 1000u);
    EXPECT_EQ(records[0].length, MAX_LOG_RECORD_LENGTH);
    EXPECT_EQ(records[0].name.size(), LOG_RECORD_MAX_NAME_BYTES / 2);
    EXPECT_EQ(records[0].name.substr(0, 3), u"abc");
    EXPECT_EQ(records[1].length, LOG_RECORD_MIN_LENGTH);
    EXPECT_EQ(records[1].name, u"");
}

// MaxRecords from the service key, and what it means for the record after
// the limit and the one after that.
struct LimitCase {
    const char* what;
    std::optional<DWORD> maxRecords;  // nullopt: value absent
    LONG poolRecords;                 // records that get a pool buffer
};

TEST_F(TallyQueueTest, LimitSendsOneChangeToTheStaticRecordAndLosesTheNext)
{
    const LimitCase cases[] = {
        {"value absent: 5000", std::nullopt, 5000},
        {"100", 100, 100},
        {"0: every record static", 0, 0},
        {"0x80000000 reads as negative: as 0", 0x80000000u, 0},
        {"0xFFFFFFFF reads as -1: as 0", 0xFFFFFFFFu, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.maxRecords)
            SetServiceDword(u"MaxRecords", *c.maxRecords);
        Load();
        for (LONG i = 0; i < c.poolRecords; ++i) {
            PRECORD_BUFFER b = MakeTestRecord(2);
            ASSERT_NE(b, nullptr);
            ASSERT_EQ(b->Record.RecordType, 0u);
            QueueRecord(b);
        }
        EXPECT_EQ(TallyData.RecordsAllocated, c.poolRecords);
        PRECORD_BUFFER limited = MakeTestRecord(2);
        ASSERT_NE(limited, nullptr);
        EXPECT_EQ(limited->Record.RecordType, RECORD_FLAG_STATIC | RECORD_FLAG_LIMIT_REACHED);
        EXPECT_EQ(limited->Record.SequenceNumber, static_cast<ULONG>(c.poolRecords + 1));
        QueueRecord(limited);
        EXPECT_EQ(MakeTestRecord(2), nullptr) << "the static record is taken: the change is lost";

        auto records = Drain();
        ASSERT_EQ(records.size(), static_cast<size_t>(c.poolRecords + 1));
        EXPECT_EQ(records.back().type, RECORD_FLAG_STATIC | RECORD_FLAG_LIMIT_REACHED);
        EXPECT_EQ(TallyData.RecordsAllocated, 0);

        // Drained: the next change is recorded again, and the lost one took
        // no number.
        PRECORD_BUFFER next = MakeTestRecord(2);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->Record.SequenceNumber, static_cast<ULONG>(c.poolRecords + 2));
        FreeRecord(next);
        Unload();
        if (c.maxRecords) {
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\tallyflt", 0,
                                    KEY_ALL_ACCESS, &key),
                      ERROR_SUCCESS);
            RegDeleteValueW(key, u"MaxRecords");
            RegCloseKey(key);
        }
    }
}

TEST_F(TallyQueueTest, ValuesOfAnotherTypeKeepTheDefaults)
{
    const char16_t text[] = u"100";
    SetServiceValue(u"MaxRecords", REG_SZ, text, sizeof(text));
    const BYTE shortValue[2] = {1, 0};
    SetServiceValue(u"NameQueryMethod", REG_BINARY, shortValue, sizeof(shortValue));
    Load();
    EXPECT_EQ(TallyData.MaxRecords, DEFAULT_MAX_RECORDS);
    EXPECT_EQ(TallyData.NameQueryMethod, static_cast<ULONG>(DEFAULT_NAME_QUERY_METHOD));
    Unload();

    SetServiceDword(u"NameQueryMethod", FLT_FILE_NAME_QUERY_DEFAULT);
    Load();
    EXPECT_EQ(TallyData.NameQueryMethod, static_cast<ULONG>(FLT_FILE_NAME_QUERY_DEFAULT));
}

TEST_F(TallyQueueTest, FailedPoolAllocationUsesTheStaticRecord)
{
    Load();
    tw::flt::failPoolAllocations(TAG_RECORD, 1);
    PRECORD_BUFFER first = MakeTestRecord(2);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Record.RecordType, RECORD_FLAG_STATIC | RECORD_FLAG_OUT_OF_MEMORY);
    EXPECT_EQ(TallyData.RecordsAllocated, 0);
    PRECORD_BUFFER second = MakeTestRecord(2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Record.RecordType, 0u);
    QueueRecord(first);
    QueueRecord(second);
    auto records = Drain();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].sequence, 1u);
    EXPECT_EQ(records[1].sequence, 2u);
    EXPECT_EQ(TallyData.StaticBufferInUse, 0);
}

TEST_F(TallyQueueTest, ConcurrentProducersAndDrainerLoseAndRepeatNothing)
{
    Load();
    constexpr int kThreads = 4, kPerThread = 3000;
    std::atomic<int> made{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                if (PRECORD_BUFFER b = MakeTestRecord(8)) {
                    QueueRecord(b);
                    made++;
                }
            }
        });
    std::set<ULONG> seen;
    std::atomic<bool> done{false};
    std::thread drainer([&] {
        for (;;) {
            bool last = done.load();
            for (const auto& r : Drain(4096))
                EXPECT_TRUE(seen.insert(r.sequence).second) << "sequence " << r.sequence << " twice";
            if (last)
                break;
        }
    });
    for (auto& p : producers)
        p.join();
    done = true;
    drainer.join();
    // Whatever was made was delivered, numbered 1..n without a gap.
    ASSERT_EQ(seen.size(), static_cast<size_t>(made.load()));
    EXPECT_EQ(*seen.begin(), 1u);
    EXPECT_EQ(*seen.rbegin(), static_cast<ULONG>(made.load()));
    EXPECT_EQ(TallyData.RecordsAllocated, 0);
}

// A client that asks an empty queue is answered by the record that comes
// while it waits, and, when none comes, with "no more entries" only after
// the wait, never at once (it would poll, and a burst starting during its
// pause would find nobody draining).
TEST_F(TallyQueueTest, AnEmptyQueueHoldsTheRequestUntilARecordComes)
{
    Load();
    Reply woken;
    std::thread client([&] { woken = SendCommand(CMD_GET_RECORDS, 16384); });
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    QueueTestRecord(NameBytesFor(256));
    client.join();
    EXPECT_EQ(woken.status, STATUS_SUCCESS);
    auto records = ParseRecords(woken.data);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sequence, 1u);

    auto asked = std::chrono::steady_clock::now();
    Reply empty = SendCommand(CMD_GET_RECORDS, 16384);
    EXPECT_EQ(empty.status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(empty.bytes, 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(RECORD_WAIT_MS));
    Unload();
}

TEST_F(TallyQueueTest, UnloadFreesEveryQueuedRecord)
{
    Load();
    for (int i = 0; i < 20; ++i)
        if (PRECORD_BUFFER b = MakeTestRecord(100))
            QueueRecord(b);
    EXPECT_GT(tw::flt::poolOutstanding(TAG_RECORD), 0);
    SendCommand(CMD_GET_VERSION, 8);  // a client is connected
    Unload();
    EXPECT_EQ(tw::flt::poolOutstanding(TAG_RECORD), 0);
}

}  // namespace
}  // namespace tallytest
