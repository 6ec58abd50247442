// The port's commands: the status of every malformed message, the version
// and options, the volume list, and a client that goes away.
#include <cstring>

#include "fixture.h"

namespace tallytest {
namespace {

using tw::flt::File;

// Port tests share DriverTest's loading, sending and draining. Nothing is loaded for them, so each
// test calls Load() itself, after any change that has to be in place first.
class TallyPortTest : public DriverTest {};

// Builds a raw message that holds the command code followed by zeros. The buffer is first made at
// least sizeof(PORT_COMMAND) long, so copying the 4-byte code stays inside it, and only then cut
// or kept at the wanted length. Command(CMD_GET_VERSION, 3) therefore gives the first three bytes
// of the code, and Command(CMD_SET_OPTIONS, 16) an options message with nothing but zeros after
// the code.
std::vector<UCHAR> Command(ULONG command, size_t length = sizeof(PORT_COMMAND))
{
    std::vector<UCHAR> bytes(std::max(length, sizeof(PORT_COMMAND)), 0);
    std::memcpy(bytes.data(), &command, sizeof(command));
    bytes.resize(length);
    return bytes;
}

// One message and its expected answer. With noInput a null pointer is sent in place of the
// vector's data. The expected bytes are 0 in every row that fails, so an error must not report a
// partial reply.
struct MessageCase {
    const char* what;
    std::vector<UCHAR> input;
    bool noInput;
    ULONG outputLength;
    unsigned alignment;  // output address modulo 16
    bool caller32bit;
    NTSTATUS status;
    ULONG bytes;
};

TEST_F(TallyPortTest, EveryMalformedMessageGetsItsStatus)
{
    Load();
    // The rows also fix the order of the checks. Two bytes of input with an output address at
    // offset 4 give STATUS_INVALID_PARAMETER, so the input size is checked before alignment; the
    // unknown code 9 at offset 12 gives STATUS_DATATYPE_MISALIGNMENT, so alignment is checked
    // before the code. The row for an empty queue relies on no file being touched after Load().
    const MessageCase cases[] = {
        {"no input buffer", {}, true, 16, 0, false, STATUS_INVALID_PARAMETER, 0},
        {"input of 3 bytes", Command(CMD_GET_VERSION, 3), false, 16, 0, false, STATUS_INVALID_PARAMETER, 0},
        {"input of 4 bytes is enough", Command(CMD_GET_VERSION, 4), false, 16, 0, false, STATUS_SUCCESS, 4},
        {"unknown command", Command(7), false, 16, 0, false, STATUS_INVALID_PARAMETER, 0},
        {"unknown command, huge code", Command(0xFFFFFFFFu), false, 16, 0, false, STATUS_INVALID_PARAMETER, 0},
        {"records without output", Command(CMD_GET_RECORDS), false, 0, 0, false, STATUS_INVALID_PARAMETER, 0},
        {"records, empty queue", Command(CMD_GET_RECORDS), false, 16, 0, false, STATUS_NO_MORE_ENTRIES, 0},
        {"version without output", Command(CMD_GET_VERSION), false, 0, 0, false, STATUS_INVALID_PARAMETER, 0},
        {"version into 3 bytes", Command(CMD_GET_VERSION), false, 3, 0, false, STATUS_INVALID_PARAMETER, 0},
        {"volumes without output", Command(CMD_GET_VOLUMES), false, 0, 0, false, STATUS_INVALID_PARAMETER, 0},
        {"volumes into 7 bytes", Command(CMD_GET_VOLUMES), false, 7, 0, false, STATUS_INVALID_PARAMETER, 0},
        {"options of 12 bytes", Command(CMD_SET_OPTIONS, 12), false, 0, 0, false, STATUS_INVALID_PARAMETER, 0},
        {"options of 16 bytes, no output", Command(CMD_SET_OPTIONS, 16), false, 0, 0, false, STATUS_SUCCESS, 0},
        {"misaligned records", Command(CMD_GET_RECORDS), false, 64, 4, false, STATUS_DATATYPE_MISALIGNMENT, 0},
        {"misaligned version", Command(CMD_GET_VERSION), false, 64, 4, false, STATUS_DATATYPE_MISALIGNMENT, 0},
        {"misaligned volumes", Command(CMD_GET_VOLUMES), false, 64, 4, false, STATUS_DATATYPE_MISALIGNMENT, 0},
        {"misaligned options", Command(CMD_SET_OPTIONS, 16), false, 64, 4, false, STATUS_DATATYPE_MISALIGNMENT, 0},
        {"misaligned unknown command", Command(9), false, 64, 12, false, STATUS_DATATYPE_MISALIGNMENT, 0},
        {"short input is checked before alignment", Command(CMD_GET_VERSION, 2), false, 64, 4, false,
         STATUS_INVALID_PARAMETER, 0},
        {"32-bit caller: 4-aligned is enough", Command(CMD_GET_VERSION), false, 64, 4, true, STATUS_SUCCESS, 4},
        {"32-bit caller: 2-aligned is not", Command(CMD_GET_VERSION), false, 64, 2, true,
         STATUS_DATATYPE_MISALIGNMENT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = Send(c.noInput ? nullptr : c.input.data(), static_cast<ULONG>(c.input.size()), c.outputLength,
                       c.alignment, c.caller32bit);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.bytes, c.bytes);
    }
}

TEST_F(TallyPortTest, VersionAndOptions)
{
    Load();
    // The buffer is larger than the reply, so the byte count must be the reply's size and not the
    // buffer's. The asserts also guard the copy below against a short reply.
    Reply v = SendCommand(CMD_GET_VERSION, 8);
    ASSERT_EQ(v.status, STATUS_SUCCESS);
    ASSERT_EQ(v.bytes, sizeof(VERSION_REPLY));
    VERSION_REPLY version;
    std::memcpy(&version, v.data.data(), sizeof(version));
    EXPECT_EQ(version.Major, 2);
    EXPECT_EQ(version.Minor, 0);

    // These are the values in force until a client sets others.
    EXPECT_EQ(TallyData.OptionMask, 0xFFFFFFFFu);
    EXPECT_EQ(TallyData.OptionValue, 0u);
    SET_OPTIONS_COMMAND options = {{CMD_SET_OPTIONS, 0}, 0xA01C6, 7};
    EXPECT_EQ(Send(&options, sizeof(options), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(TallyData.OptionMask, 0xA01C6u);
    EXPECT_EQ(TallyData.OptionValue, 7u);
    // Sending only 12 bytes cuts the struct short. The command must be refused as a whole: a mask
    // of 1 afterwards would mean that it was applied in part.
    SET_OPTIONS_COMMAND shorter = {{CMD_SET_OPTIONS, 0}, 1, 2};
    EXPECT_EQ(Send(&shorter, 12, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TallyData.OptionMask, 0xA01C6u);
    EXPECT_EQ(TallyData.OptionValue, 7u);
}

// An owned copy of one wire entry, so it can be used after the reply buffer it came from is gone.
struct VolumeEntry {
    ULONG length, deviceType, characteristics, flags, attached;
    std::u16string name;
};

// A decoded volume reply. Both counts come from the reply's header, not from the entries found,
// and stay 0 when the request failed or the reply is too short for a header.
struct VolumeList {
    NTSTATUS status;
    ULONG bytes;
    ULONG volumeCount, entryCount;
    std::vector<VolumeEntry> entries;
};

class TallyVolumeTest : public TallyPortTest {
protected:
    // Requests the list with a buffer of the given size and decodes it, checking the wire format
    // on the way, so every test that calls it also checks the layout. The checks are EXPECTs
    // because a gtest ASSERT cannot be used in a function that returns a value.
    VolumeList List(ULONG size)
    {
        Reply r = SendCommand(CMD_GET_VOLUMES, size);
        VolumeList l{r.status, r.bytes, 0, 0, {}};
        if (r.status != STATUS_SUCCESS || r.bytes < 8)
            return l;
        VolumeEntryWalk walk(r.data.data(), r.bytes);
        l.volumeCount = walk.Header().VolumeCount;
        l.entryCount = walk.Header().EntryCount;
        VolumeEntryWalk::Item item;
        while (walk.Next(&item)) {
            const VOLUME_ENTRY& f = item.fixed;
            VolumeEntry e{f.EntryLength, f.DeviceType, f.DeviceCharacteristics, f.VolumeFlags, f.Attached, {}};
            e.name.resize(item.textBytes / 2);
            std::memcpy(e.name.data(), item.text, item.textBytes);
            EXPECT_EQ(e.length, VolumeEntryLengthFor(static_cast<ULONG>(e.name.size() * 2)));
            l.entries.push_back(e);
        }
        // The walk must end cleanly and use up the reply: header plus entries equal the reported
        // bytes, with nothing left over.
        EXPECT_EQ(walk.End(), WireWalkEnd::Complete);
        EXPECT_EQ(sizeof(VOLUME_LIST_HEADER) + walk.Offset(), r.bytes);
        return l;
    }

    static void AddNetworkVolume()
    {
        tw::flt::ExtraVolume network(u"\\Device\\LanmanRedirector");
        network.deviceType = FILE_DEVICE_NETWORK_FILE_SYSTEM;
        network.characteristics = FILE_REMOTE_DEVICE;
        tw::flt::addExtraVolume(network);
    }

    // Adds exactly three volumes: a snapshot, one whose properties cannot be read, and a network
    // one. The tests below subtract from volumes().size() on that basis, so adding another here
    // means changing their numbers. Call it before Load().
    static void AddVolumes()
    {
        tw::flt::ExtraVolume snapshot(u"\\Device\\HarddiskVolumeShadowCopy1");
        snapshot.snapshot = true;
        tw::flt::addExtraVolume(snapshot);
        tw::flt::ExtraVolume unreadable(u"\\Device\\Unreadable9");
        unreadable.failProperties = true;
        tw::flt::addExtraVolume(unreadable);
        AddNetworkVolume();
    }
};

TEST_F(TallyVolumeTest, SnapshotsAndUnreadableVolumesAreNeitherListedNorCounted)
{
    AddVolumes();
    Load();
    tw::flt::detach(u"\\Device\\LanmanRedirector");  // attached or not, it is not now
    VolumeList l = List(2048);
    ASSERT_EQ(l.status, STATUS_SUCCESS);
    // Takes off the three volumes from AddVolumes(); the network one is then added back as
    // listable. On a machine with one volume of its own, volumes() holds 4, machineVolumes is 1
    // and the driver must report 2.
    size_t machineVolumes = tw::flt::volumes().size() - 3;
    EXPECT_EQ(l.volumeCount, machineVolumes + 1);
    EXPECT_EQ(l.entryCount, l.volumeCount);
    // Without these flags the checks inside the loop would pass silently when an entry is missing.
    bool sawC = false, sawNetwork = false;
    for (const auto& e : l.entries) {
        EXPECT_EQ(e.flags, 0u);
        EXPECT_EQ(e.name.find(u"Shadow"), std::u16string::npos);
        if (e.name == DeviceName()) {
            sawC = true;
            EXPECT_EQ(e.deviceType, static_cast<ULONG>(FILE_DEVICE_DISK_FILE_SYSTEM));
            EXPECT_EQ(e.attached, 1u);
        }
        if (e.name == u"\\Device\\LanmanRedirector") {
            sawNetwork = true;
            EXPECT_EQ(e.deviceType, static_cast<ULONG>(FILE_DEVICE_NETWORK_FILE_SYSTEM));
            EXPECT_EQ(e.characteristics, static_cast<ULONG>(FILE_REMOTE_DEVICE));
            EXPECT_EQ(e.attached, 0u);
        }
    }
    EXPECT_TRUE(sawC);
    EXPECT_TRUE(sawNetwork);

    // Detached: the entry says so.
    ASSERT_EQ(tw::flt::detach(u"C:"), STATUS_SUCCESS);
    // The range is a data member of the returned temporary, which keeps the whole VolumeList alive
    // for the loop.
    for (const auto& e : List(2048).entries) {
        if (e.name == DeviceName()) {
            EXPECT_EQ(e.attached, 0u);
        }
    }
}

TEST_F(TallyVolumeTest, WithoutTheSnapshotTestSnapshotsCountAsVolumes)
{
    AddVolumes();
    // Hidden before Load(), so the driver never runs with the routine present.
    tw::flt::hideRoutine("FltIsVolumeSnapshot");
    Load();
    VolumeList l = List(2048);
    ASSERT_EQ(l.status, STATUS_SUCCESS);
    EXPECT_EQ(l.volumeCount, tw::flt::volumes().size() - 1);  // only the unreadable one is left out
    EXPECT_EQ(l.entryCount, l.volumeCount);
}

TEST_F(TallyVolumeTest, ACutListCountsWhatItCouldNotHold)
{
    // Two ordinary volumes: C: and a network one.
    AddNetworkVolume();
    Load();
    VolumeList full = List(2048);
    // Guards the indexing of entries[0] and entries[1] below.
    ASSERT_GE(full.entryCount, 2u);

    // Eight bytes hold just the header. That is a success, and the gap between volumeCount and
    // entryCount tells the client that the list was cut.
    VolumeList header = List(8);
    EXPECT_EQ(header.status, STATUS_SUCCESS);
    EXPECT_EQ(header.bytes, 8u);
    EXPECT_EQ(header.volumeCount, full.volumeCount);
    EXPECT_EQ(header.entryCount, 0u);

    // Room for the header, the first entry and all but 8 bytes of the second. If the entries were
    // 64 and 88 bytes long, the buffer would be 152 and the reply 72: an entry that does not fit
    // is left out whole, and the unused space is not counted.
    VolumeList one = List(8 + full.entries[0].length + full.entries[1].length - 8);
    EXPECT_EQ(one.status, STATUS_SUCCESS);
    EXPECT_EQ(one.volumeCount, full.volumeCount);
    EXPECT_EQ(one.entryCount, 1u);
    EXPECT_EQ(one.bytes, 8 + full.entries[0].length);
}

TEST_F(TallyPortTest, RecordsWaitForTheNextClient)
{
    Load();
    File::open(C(u"a.txt"), tw::flt::OpenArgs(FILE_CREATE)).close();
    Reply r = SendCommand(CMD_GET_RECORDS, 16);  // connects; too small, nothing taken
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    tw::flt::disconnectPort(TALLY_PORT_NAME);
    EXPECT_EQ(TallyData.ClientPort, nullptr);
    // Created while no client is connected; it must queue behind a.txt.
    File::open(C(u"b.txt"), tw::flt::OpenArgs(FILE_CREATE)).close();

    auto records = Drain();  // a new connection
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, Device(u"a.txt"));
    EXPECT_EQ(records[1].name, Device(u"b.txt"));
}

TEST_F(TallyPortTest, UnloadWithAClientAndQueuedRecordsFreesThem)
{
    Load();
    for (int i = 0; i < 5; ++i)
        File::open(C(u"f" + std::u16string(1, u'0' + i)), tw::flt::OpenArgs(FILE_CREATE)).close();
    // Connects a client without taking any records, so the queue is still full when the driver
    // goes.
    EXPECT_EQ(SendCommand(CMD_GET_VERSION, 8).status, STATUS_SUCCESS);
    ASSERT_NE(TallyData.ClientPort, nullptr);
    EXPECT_GT(tw::flt::poolOutstanding(TAG_RECORD), 0);
    // TallyData is a global of this process, so it can still be read after the driver object is
    // gone.
    driver_.reset();  // unload while connected
    EXPECT_EQ(TallyData.ClientPort, nullptr);
    EXPECT_EQ(tw::flt::poolOutstanding(0), 0);
}

}  // namespace
}  // namespace tallytest
