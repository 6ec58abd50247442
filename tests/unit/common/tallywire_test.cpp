// The checked walk over the driver's replies: every way a reply can be cut or
// lie about its lengths must stop the walk at the last sound item.
#include <tallywire.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Appends one record holding `name` to `reply`, with `length` in place of the
// true length when it is non-zero.
void AddRecord(std::vector<UCHAR>& reply, const std::u16string& name, ULONG sequence, ULONG length = 0)
{
    ULONG bytes = static_cast<ULONG>(name.size() * 2);
    // The space reserved follows the true length even when a false one is stored, so a lying
    // Length never changes the layout of the bytes behind it.
    ULONG real = LogRecordLengthFor(bytes);
    LOG_RECORD fixed = {};
    fixed.Length = length ? length : real;
    fixed.SequenceNumber = sequence;
    // Holds the full size of the name, even when the copy below is cut at the limit.
    fixed.NameLength = bytes;
    size_t at = reply.size();
    // The zero fill supplies the NUL and the padding after the name.
    reply.resize(at + real, 0);
    std::memcpy(reply.data() + at, &fixed, sizeof(fixed));
    std::memcpy(reply.data() + at + LOG_RECORD_NAME_OFFSET, name.data(), LogRecordCopiedNameBytes(bytes));
}

// What one walk produced: the records it accepted, in order, then why it stopped and at which byte
// of the reply.
struct Walked {
    std::vector<ULONG> sequences;
    std::vector<std::u16string> names;
    WireWalkEnd end;
    size_t offset;
};

// Walks a reply to its end and copies out every accepted record. The text goes through memcpy
// because it may lie at an odd address, where reading it as char16_t would be undefined.
Walked WalkRecords(const UCHAR* reply, size_t bytes)
{
    Walked w;
    LogRecordWalk walk(reply, bytes);
    LogRecordWalk::Item item;
    while (walk.Next(&item)) {
        w.sequences.push_back(item.fixed.SequenceNumber);
        std::u16string name(item.textBytes / 2, u'\0');
        std::memcpy(name.data(), item.text, item.textBytes);
        w.names.push_back(name);
    }
    EXPECT_FALSE(walk.Next(&item)) << "a stopped walk stays stopped";
    w.end = walk.End();
    w.offset = walk.Offset();
    return w;
}

TEST(LogRecordWalk, RepliesOfEveryShape)
{
    std::vector<UCHAR> two;
    AddRecord(two, u"\\Device\\HarddiskVolume1\\a.txt", 1);
    AddRecord(two, std::u16string(600, u'x'), 2);  // cut at the copy limit
    // The first name has 29 UTF-16 units, so this is the size of the first record and the offset
    // of the second.
    const size_t first = LogRecordLengthFor(29 * 2);

    std::vector<UCHAR> badFirst = two;
    // Length is the first field, so overwriting four bytes at the start of a record changes
    // nothing else. This value lies above the minimum, which leaves the multiple-of-8 rule to
    // reject it.
    ULONG odd = LOG_RECORD_MIN_LENGTH + 4;
    std::memcpy(badFirst.data(), &odd, 4);

    std::vector<UCHAR> tooSmallSecond = two;
    // A step of 8 below the minimum, and likewise above the maximum further down, makes the bound
    // fail and not the alignment.
    ULONG small = LOG_RECORD_MIN_LENGTH - 8;
    std::memcpy(tooSmallSecond.data() + first, &small, 4);

    std::vector<UCHAR> tooLargeFirst = two;
    ULONG large = MAX_LOG_RECORD_LENGTH + 8;
    std::memcpy(tooLargeFirst.data(), &large, 4);

    std::vector<UCHAR> unterminated;  // a name that fills its record to the last byte, no NUL
    AddRecord(unterminated, u"abc", 7);
    // Overwrites the name, its NUL and the padding, while NameLength still says 6 bytes.
    std::memset(unterminated.data() + LOG_RECORD_NAME_OFFSET, 'z', unterminated.size() - LOG_RECORD_NAME_OFFSET);

    // Short means the fixed part is not all there; Overrun means it is, but the record's Length
    // reaches past the reply. The offset is the start of the item that failed: with first + 199
    // bytes, record 1 is accepted and the walk stops at first. A reply that ends exactly between
    // records, even at 0 bytes, is Complete.
    struct Case {
        const char* what;
        const std::vector<UCHAR>* reply;
        size_t bytes;
        std::vector<ULONG> sequences;
        WireWalkEnd end;
        size_t offset;
    } cases[] = {
        {"empty reply", &two, 0, {}, WireWalkEnd::Complete, 0},
        {"whole reply", &two, two.size(), {1, 2}, WireWalkEnd::Complete, two.size()},
        {"cut inside the first fixed part", &two, 100, {}, WireWalkEnd::Short, 0},
        {"cut inside the first name", &two, first - 8, {}, WireWalkEnd::Overrun, 0},
        {"cut inside the second fixed part", &two, first + 199, {1}, WireWalkEnd::Short, first},
        {"cut inside the second name", &two, two.size() - 1, {1}, WireWalkEnd::Overrun, first},
        {"length not a multiple of 8", &badFirst, badFirst.size(), {}, WireWalkEnd::BadLength, 0},
        {"length below the smallest record", &tooSmallSecond, two.size(), {1}, WireWalkEnd::BadLength, first},
        {"length above the largest record", &tooLargeFirst, two.size(), {}, WireWalkEnd::BadLength, 0},
        {"name without its NUL", &unterminated, unterminated.size(), {7}, WireWalkEnd::Complete, unterminated.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Walked w = WalkRecords(c.reply->data(), c.bytes);
        EXPECT_EQ(w.sequences, c.sequences);
        EXPECT_EQ(w.end, c.end);
        EXPECT_EQ(w.offset, c.offset);
    }

    Walked whole = WalkRecords(two.data(), two.size());
    ASSERT_EQ(whole.names.size(), 2u);
    EXPECT_EQ(whole.names[0], u"\\Device\\HarddiskVolume1\\a.txt");
    // Of the 600 units only those within the copy limit come back.
    EXPECT_EQ(whole.names[1], std::u16string(LOG_RECORD_MAX_NAME_BYTES / 2, u'x'));
    Walked bare = WalkRecords(unterminated.data(), unterminated.size());
    ASSERT_EQ(bare.names.size(), 1u);
    // With no NUL to end it, the text runs to the end given by the record's Length, not to the 6
    // bytes of NameLength.
    EXPECT_EQ(bare.names[0].size(), (unterminated.size() - LOG_RECORD_NAME_OFFSET) / 2)
        << "the text stops at the record's end";
}

TEST(LogRecordWalk, ReadsRepliesAtAnyAlignment)
{
    std::vector<UCHAR> reply;
    AddRecord(reply, u"C:\\one", 1);
    AddRecord(reply, u"C:\\two", 2);
    // Shifts 1 to 7 cover every misalignment against 8 bytes. The filler is non-zero, so a length
    // read from the wrong place would not pass for padding.
    for (size_t shift = 1; shift < 8; ++shift) {
        std::vector<UCHAR> moved(shift, 0xEE);
        moved.insert(moved.end(), reply.begin(), reply.end());
        Walked w = WalkRecords(moved.data() + shift, reply.size());
        EXPECT_EQ(w.sequences, (std::vector<ULONG>{1, 2})) << "shift " << shift;
        EXPECT_EQ(w.names.back(), u"C:\\two") << "shift " << shift;
    }
}

// Builds a volume list reply. The volume count is the caller's choice, while the entry count in
// the header always matches the names given; tests that need a false count patch it afterwards.
std::vector<UCHAR> VolumeList(ULONG volumeCount, const std::vector<std::u16string>& names)
{
    std::vector<UCHAR> reply(sizeof(VOLUME_LIST_HEADER), 0);
    VOLUME_LIST_HEADER header = {volumeCount, static_cast<ULONG>(names.size())};
    std::memcpy(reply.data(), &header, sizeof(header));
    for (const auto& name : names) {
        ULONG bytes = static_cast<ULONG>(name.size() * 2);
        VOLUME_ENTRY entry = {VolumeEntryLengthFor(bytes), 0x08, 0, 0, 1, 0};
        // The offset is taken before the resize, which moves the end and may move the buffer.
        size_t at = reply.size();
        reply.resize(at + entry.EntryLength, 0);
        std::memcpy(reply.data() + at, &entry, sizeof(entry));
        std::memcpy(reply.data() + at + VOLUME_ENTRY_NAME_OFFSET, name.data(), bytes);
    }
    return reply;
}

TEST(VolumeEntryWalk, StopsAtTheAnnouncedCountOrTheFirstBadEntry)
{
    const std::vector<std::u16string> names = {u"\\Device\\HarddiskVolume1", u"\\Device\\CdRom0"};
    std::vector<UCHAR> list = VolumeList(2, names);
    // The first name has 23 units, so the second entry starts here.
    const size_t firstEnd = sizeof(VOLUME_LIST_HEADER) + VolumeEntryLengthFor(23 * 2);

    std::vector<UCHAR> overAnnounced = list;  // says three, holds two
    ULONG three = 3;
    // Offset 4 is the entry count, the second ULONG of the header; the volume count before it
    // stays 2.
    std::memcpy(overAnnounced.data() + 4, &three, 4);

    std::vector<UCHAR> underAnnounced = list;  // says one: the rest is not walked
    ULONG one = 1;
    std::memcpy(underAnnounced.data() + 4, &one, 4);

    std::vector<UCHAR> shortEntry = list;
    // Just the fixed part, with no room left for the NUL of a name.
    ULONG tiny = VOLUME_ENTRY_NAME_OFFSET;
    std::memcpy(shortEntry.data() + firstEnd, &tiny, 4);

    // The announced entry count decides when the walk is done. With three announced and two sent,
    // the walk looks for a third, finds no bytes and ends Short; with one announced it ends
    // Complete though more bytes follow.
    struct Case {
        const char* what;
        const std::vector<UCHAR>* reply;
        size_t bytes;
        size_t entries;
        WireWalkEnd end;
    } cases[] = {
        {"whole list", &list, list.size(), 2, WireWalkEnd::Complete},
        {"no room for the header", &list, 7, 0, WireWalkEnd::Short},
        {"header alone of a two-entry list", &list, 8, 0, WireWalkEnd::Short},
        {"cut inside the second entry", &list, list.size() - 2, 1, WireWalkEnd::Overrun},
        {"more entries announced than sent", &overAnnounced, list.size(), 2, WireWalkEnd::Short},
        {"fewer entries announced than sent", &underAnnounced, list.size(), 1, WireWalkEnd::Complete},
        {"entry shorter than its fixed part and NUL", &shortEntry, list.size(), 1, WireWalkEnd::BadLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeEntryWalk walk(c.reply->data(), c.bytes);
        VolumeEntryWalk::Item item;
        std::vector<std::u16string> seen;
        while (walk.Next(&item)) {
            std::u16string name(item.textBytes / 2, u'\0');
            std::memcpy(name.data(), item.text, item.textBytes);
            seen.push_back(name);
        }
        EXPECT_EQ(seen.size(), c.entries);
        EXPECT_EQ(walk.End(), c.end);
        for (size_t i = 0; i < seen.size(); ++i)
            EXPECT_EQ(seen[i], names[i]);
    }

    // The same 8 bytes of header that were Short in the table are Complete here, because no
    // entries are announced.
    std::vector<UCHAR> empty = VolumeList(0, {});
    VolumeEntryWalk walk(empty.data(), empty.size());
    VolumeEntryWalk::Item item;
    EXPECT_FALSE(walk.Next(&item));
    EXPECT_EQ(walk.End(), WireWalkEnd::Complete) << "an empty list is whole";
    EXPECT_EQ(walk.Header().VolumeCount, 0u);
}

}  // namespace
