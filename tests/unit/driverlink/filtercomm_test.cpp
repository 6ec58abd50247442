// The driver link without a driver: what it sends for a choice of volume
// types, how it reads the driver's volume list, and its two tables.
#include <gtest/gtest.h>

#include <fltuser.h>

#include <cstring>
#include <string>
#include <vector>

#include "FilterComm.h"
#include "journal.h"
#include "journal_fixture.h"

namespace {

using WString = std::basic_string<WCHAR>;

// Copies up to the first NUL, which is enough for the literals used here.
WString W(const char16_t* s)
{
    return WString(reinterpret_cast<const WCHAR*>(s));
}

// The expected words are the sum of what each type adds. Fixed gives mask 0xC0, network 0xA0000
// and removable 0x100 with value 5; read-only gives value 2, and mask 0x6 only beside removable.
// All four together give 0xA01C6 and 7, and mask bits beyond the four types change nothing.
TEST(SetOptionsCommand, BitsFollowTheMonitoredTypes)
{
    const struct {
        DWORD mask;
        ULONG optionMask;
        ULONG optionValue;
    } cases[] = {
        {0, 0, 0},
        {VOL_READONLY | VOL_FIXED, 0xC0, 2},
        {VOL_FIXED | VOL_NETWORK | VOL_READONLY | VOL_REMOVABLE, 0xA01C6, 7},
        {0xFFFFFFFF, 0xA01C6, 7},
        {VOL_FIXED, 0xC0, 0},
        {VOL_NETWORK, 0xA0000, 0},
        {VOL_READONLY, 0, 2},  // 0x6 only stays with removable volumes
        {VOL_REMOVABLE, 0x100, 5},
        {VOL_READONLY | VOL_REMOVABLE, 0x106, 7},
        {VOL_FIXED | VOL_NETWORK | VOL_REMOVABLE, 0xA01C0, 5},
    };
    for (const auto& c : cases) {
        SET_OPTIONS_COMMAND command = BuildSetOptions(c.mask);
        EXPECT_EQ(command.Header.Command, CMD_SET_OPTIONS) << c.mask;
        EXPECT_EQ(command.Header.Reserved, 0u) << c.mask;
        EXPECT_EQ(command.OptionMask, c.optionMask) << std::hex << c.mask;
        EXPECT_EQ(command.OptionValue, c.optionValue) << std::hex << c.mask;
    }
}

TEST(VolumeEntryRules, TypeAttachmentAndVolumeFlags)
{
    // Characteristics 0x1 and 0x4 each make a volume removable and 0x2 makes it read-only, on top
    // of the device type. Type 0x03 is read-only and removable without any of them. Volume flags
    // of 0 leave the old 0x40 alone, while 0x3 gives 0x3 and not 0x43.
    const struct {
        ULONG deviceType, characteristics, volumeFlags, attached;
        DWORD typeFlags, keptFlags, attachedAfter;
    } cases[] = {
        {0x08, 0, 0, 1, VOL_FIXED, 0x40, 1},
        {0x08, 0x1, 0, 0, VOL_FIXED | VOL_REMOVABLE, 0x40, 0},
        {0x08, 0x4, 0, 0, VOL_FIXED | VOL_REMOVABLE, 0x40, 0},
        {0x08, 0x2, 0, 0, VOL_FIXED | VOL_READONLY, 0x40, 0},
        {0x03, 0, 0, 0, VOL_READONLY | VOL_REMOVABLE, 0x40, 0},
        {0x14, 0, 0, 1, VOL_NETWORK, 0x40, 1},
        {0x14, 0x2, 0, 0, VOL_NETWORK | VOL_READONLY, 0x40, 0},
        {0x07, 0, 0, 0, 0, 0x40, 0},  // another device type: no type bit
        {0x08, 0, 0x3, 0, VOL_FIXED, 0x3, 0},  // reported flags replace the old ones
        {0x08, 0, 0, 5, VOL_FIXED, 0x40, 1},  // the table holds 0 or 1
    };
    for (const auto& c : cases) {
        DIZodUzar v;
        v.typeFlags = VOL_NETWORK | VOL_FIXED | VOL_READONLY | VOL_REMOVABLE;  // an earlier type is dropped
        v.volumeFlags = 0x40;
        // Starts from the opposite of the expected value, so an entry that is not applied cannot
        // pass by chance.
        v.attached = 1 - c.attachedAfter;
        VOLUME_ENTRY e = {32, c.deviceType, c.characteristics, c.volumeFlags, c.attached, 0};
        ApplyVolumeEntry(v, e);
        EXPECT_EQ(v.typeFlags, c.typeFlags) << c.deviceType << "/" << c.characteristics;
        EXPECT_EQ(v.volumeFlags, c.keptFlags) << c.deviceType << "/" << c.characteristics;
        EXPECT_EQ(v.attached, c.attachedAfter) << c.deviceType << "/" << c.characteristics;
    }
}

// A CMD_GET_VOLUMES reply as the driver lays it out, with room to spoil it.
struct ReplyBuilder {
    // The first 8 bytes are the reply's header, two 32-bit counts; entries are appended behind it.
    std::vector<BYTE> bytes = std::vector<BYTE>(8, 0);
    // Overwrites the header in place, so it can be called before or after entries are added.
    void header(ULONG volumeCount, ULONG entryCount)
    {
        std::memcpy(bytes.data(), &volumeCount, 4);
        std::memcpy(bytes.data() + 4, &entryCount, 4);
    }
    // Returns the entry's offset, not a pointer, because a later add may move the vector's
    // storage. setLength takes this offset to spoil the entry.
    size_t add(const char16_t* name, ULONG deviceType, ULONG attached)
    {
        size_t at = bytes.size();
        ULONG nameBytes = static_cast<ULONG>(std::char_traits<char16_t>::length(name) * 2);
        VOLUME_ENTRY e = {VolumeEntryLengthFor(nameBytes), deviceType, 0, 0, attached, 0};
        // The zero fill supplies the name's NUL and the padding up to the 8-byte grid: a name of
        // 11 characters takes 24 + 22 + 2 = 48 bytes.
        bytes.resize(at + e.EntryLength, 0);
        std::memcpy(bytes.data() + at, &e, sizeof(e));
        std::memcpy(bytes.data() + at + VOLUME_ENTRY_NAME_OFFSET, name, nameBytes);
        return at;
    }
    // EntryLength is the first field of an entry, so the four bytes at its offset are the length.
    void setLength(size_t at, ULONG length) { std::memcpy(bytes.data() + at, &length, 4); }
};

std::vector<WString> names(const std::vector<VolumeListItem>& items)
{
    std::vector<WString> out;
    for (const auto& i : items) out.push_back(i.deviceName);
    return out;
}

TEST(VolumeList, EntriesAreWalkedByTheirLengthAndNeverPastTheReply)
{
    const WString c = W(u"\\Device\\HarddiskVolume2"), z = W(u"\\Device\\Mup"), e = W(u"\\Device\\CdRom0");
    {
        ReplyBuilder r;
        r.header(2, 2);
        r.add(u"\\Device\\HarddiskVolume2", 0x08, 1);
        r.add(u"\\Device\\Mup", 0x14, 0);
        auto items = ParseVolumeList(r.bytes.data(), static_cast<DWORD>(r.bytes.size()));
        EXPECT_EQ(names(items), (std::vector<WString>{c, z}));
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].entry.DeviceType, 0x08u);
        EXPECT_EQ(items[0].entry.Attached, 1u);
        EXPECT_EQ(items[1].entry.DeviceType, 0x14u);
    }
    // Spoilt replies: the walk keeps what lies whole before the fault.
    const struct {
        // Most rows spoil one thing only. Length 36 is longer than the 24-byte fixed part and
        // stays inside the reply, so nothing but the grid rule can reject it. A faulty entry ends
        // the walk, which is why entry 2 is missing even though it is intact.
        const char* what;
        int entryToSpoil;  // -1: none
        ULONG spoiltLength;
        ULONG entryCount;
        size_t cutBytes;
        std::vector<WString> expected;
    } cases[] = {
        {"header only", -1, 0, 0, 0, {}},
        {"more entries announced than sent", -1, 0, 5, 0, {c, z, e}},
        {"an entry shorter than its fixed part", 1, 8, 3, 0, {c}},
        {"an entry of length 0", 0, 0, 3, 0, {}},
        {"an entry reaching past the reply", 2, 4096, 3, 0, {c, z}},
        {"a length off the 8-byte grid", 1, 36, 3, 0, {c}},
        {"a reply cut inside the last entry", -1, 0, 3, 9, {c, z}},
        {"a name without its NUL ends with its entry", 1, 24 + 8, 3, 0, {c, W(u"\\Dev"), e}},
    };
    for (const auto& k : cases) {
        ReplyBuilder r;
        // The first count stays 3 in every case; only the entry count varies. Announcing 5 with
        // three sent shows that the walk is also bounded by the reply's size.
        r.header(3, k.entryCount);
        size_t at[3];
        at[0] = r.add(u"\\Device\\HarddiskVolume2", 0x08, 1);
        at[1] = r.add(u"\\Device\\Mup", 0x14, 0);
        at[2] = r.add(u"\\Device\\CdRom0", 0x03, 0);
        if (k.entryToSpoil >= 0) r.setLength(at[k.entryToSpoil], k.spoiltLength);
        // The walk steps by EntryLength, so entry 2 has to be moved to 32 bytes after entry 1. Of
        // those, 24 are the fixed part and 8 hold the four characters "\Dev", with no room for a
        // NUL.
        if (k.entryToSpoil == 1 && k.spoiltLength == 32) {
            // Shorten entry 1 in place: its name is cut after 4 units, entry 2 follows at once.
            std::vector<BYTE> rest(r.bytes.begin() + at[2], r.bytes.end());
            r.bytes.resize(at[1] + 32);
            r.bytes.insert(r.bytes.end(), rest.begin(), rest.end());
        }
        if (k.entryCount == 0) r.bytes.resize(8);
        // The cut shortens only the size passed on, not the buffer. The last entry takes 56 bytes,
        // so 9 fewer leave 47 of it and it must be dropped.
        DWORD size = static_cast<DWORD>(r.bytes.size() - k.cutBytes);
        EXPECT_EQ(names(ParseVolumeList(r.bytes.data(), size)), k.expected) << k.what;
    }
    EXPECT_TRUE(ParseVolumeList(nullptr, 100).empty());
    // Four bytes are less than the 8-byte header, so the entry count cannot even be read.
    BYTE shortReply[4] = {1, 0, 0, 0};
    EXPECT_TRUE(ParseVolumeList(shortReply, sizeof(shortReply)).empty());
}

// A link whose table holds volumes of every kind, some attached.
class VolumeTable : public ::testing::Test {
protected:
    // Writes to the table directly, without AddVolume, so the name is not folded and has to be
    // given in lower case to match the table's keys.
    void add(const char16_t* device, DWORD type, DWORD attached)
    {
        DIZodUzar v;
        v.deviceName = W(device);
        v.typeFlags = type;
        v.attached = attached;
        link.volumes[v.deviceName] = v;
    }
    // Uses at(), which throws for an unknown name, where operator[] would quietly insert a
    // detached volume.
    DWORD attached(const char16_t* device) { return link.volumes.at(W(device)).attached; }

    FilterComm link;
};

TEST_F(VolumeTable, AVolumeTypeLeftOutIsDetachedAndComesBackWhenAskedFor)
{
    const char16_t* fixed = u"\\device\\harddiskvolume2";
    const char16_t* net1 = u"\\device\\mup\\server";
    const char16_t* net2 = u"\\device\\lanmanredirector";
    const char16_t* cd = u"\\device\\cdrom0";
    const char16_t* untyped = u"\\device\\harddiskvolume9";
    add(fixed, VOL_FIXED, 1);
    add(net1, VOL_NETWORK, 1);
    add(net2, VOL_NETWORK | VOL_READONLY, 0);
    add(cd, VOL_READONLY | VOL_REMOVABLE, 0);
    add(untyped, 0, 0);
    // The four types take up the low four bits, so at the start none of them is excluded.
    EXPECT_EQ(link.excludedTypes, 0xFFFFFFF0u);

    // The steps build on one another, as the same link goes through all of them. The outcome
    // depends only on the type and the mask, not on the earlier state: the first step detaches
    // net1 but attaches cd, which began detached. In the third, net2 is detached for its read-only
    // bit although network is monitored.
    const struct {
        DWORD mask;
        DWORD fixed, net1, net2, cd, untyped;
    } steps[] = {
        {0xFFFFFFFF & ~VOL_NETWORK, 1, 0, 0, 1, 1},
        {0xFFFFFFFF, 1, 1, 1, 1, 1},
        {VOL_FIXED | VOL_NETWORK, 1, 1, 0, 0, 1},  // one excluded bit is enough to detach
        {0, 0, 0, 0, 0, 1},                        // a volume without a type is never left out
        {VOL_FIXED | VOL_NETWORK | VOL_READONLY | VOL_REMOVABLE, 1, 1, 1, 1, 1},
    };
    for (const auto& s : steps) {
        link.SetMonitoredTypes(s.mask);
        EXPECT_EQ(link.excludedTypes, ~s.mask) << std::hex << s.mask;
        EXPECT_EQ(attached(fixed), s.fixed) << std::hex << s.mask;
        EXPECT_EQ(attached(net1), s.net1) << std::hex << s.mask;
        EXPECT_EQ(attached(net2), s.net2) << std::hex << s.mask;
        EXPECT_EQ(attached(cd), s.cd) << std::hex << s.mask;
        EXPECT_EQ(attached(untyped), s.untyped) << std::hex << s.mask;
    }
}

TEST_F(VolumeTable, AFailedVolumeListLeavesItToBeAskedAgain)
{
    add(u"\\device\\harddiskvolume2", VOL_FIXED, 1);
    link.ReadDriverVolumes();  // no port: the send fails
    EXPECT_FALSE(link.volumesListed);
    EXPECT_EQ(link.volumes.size(), 1u);
    // The volume known before the failed request keeps its state; a failure must not clear the
    // table.
    EXPECT_EQ(attached(u"\\device\\harddiskvolume2"), 1u);
}

// The device names the filter manager lists for the test machine's drives.
std::vector<WString> SystemVolumes()
{
    std::vector<WString> out;
    // An array of ULONGLONG gives the 2048 bytes the alignment that the information structure
    // needs.
    ULONGLONG buffer[256];
    DWORD bytes = 0;
    HANDLE find = nullptr;
    HRESULT hr = FilterVolumeFindFirst(FilterVolumeBasicInformation, buffer, sizeof(buffer), &bytes, &find);
    while (SUCCEEDED(hr)) {
        auto* info = reinterpret_cast<FILTER_VOLUME_BASIC_INFORMATION*>(buffer);
        // The name's length is in bytes and the name is not NUL-terminated, so the length is
        // divided by the character size and passed along explicitly.
        out.emplace_back(info->FilterVolumeName, info->FilterVolumeNameLength / sizeof(WCHAR));
        hr = FilterVolumeFindNext(find, FilterVolumeBasicInformation, buffer, sizeof(buffer), &bytes);
    }
    // If the first call fails there may be no handle to close; otherwise the search is closed once
    // the loop has ended on a failing result.
    if (find && find != INVALID_HANDLE_VALUE) FilterVolumeFindClose(find);
    return out;
}

TEST(VolumeLookup, DeviceNamesMatchInAnyCaseAndAddedVolumesKnowTheirDriveLetter)
{
    // Has to exist before SystemVolumes is called, as it sets up the drives that the filter
    // manager lists.
    enginetest::Journal machine;  // drives C: and D:
    std::vector<WString> devices = SystemVolumes();
    ASSERT_FALSE(devices.empty());
    WString dos;
    WCHAR buffer[128] = {};
    WString device;
    // Finds the device behind C: by asking for each volume's DOS name, so the test does not depend
    // on how the machine numbers its volumes.
    for (const WString& d : devices)
        if (FilterGetDosName(d.c_str(), buffer, 128) == S_OK && WString(buffer) == W(u"C:")) device = d;
    ASSERT_FALSE(device.empty());

    FilterComm link;
    // Both spellings are made from the real name by moving only ASCII letters by 32, the distance
    // between the two cases.
    WString upper = device, lower = device;
    for (auto& ch : upper)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<WCHAR>(ch - 32);
    for (auto& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<WCHAR>(ch + 32);

    EXPECT_EQ(link.FindVolume(device.c_str()), nullptr);
    // Entered in capitals, the volume must still be stored in lower case and have its drive letter
    // found.
    DIZodUzar* v = link.AddVolume(upper.c_str(), VOL_FIXED, 1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->deviceName, lower);
    EXPECT_EQ(v->dosName, W(u"C:"));
    EXPECT_EQ(v->typeFlags, static_cast<DWORD>(VOL_FIXED));
    EXPECT_EQ(v->attached, 1u);
    EXPECT_EQ(link.volumes.count(lower), 1u);
    EXPECT_EQ(link.FindVolume(device.c_str()), v);
    EXPECT_EQ(link.FindVolume(upper.c_str()), v);
    // Adding it again gives the same volume, as it was.
    EXPECT_EQ(link.AddVolume(lower.c_str(), VOL_NETWORK, 0), v);
    // The second AddVolume passed VOL_NETWORK and 0; both are ignored because the volume is
    // already in the table.
    EXPECT_EQ(v->typeFlags, static_cast<DWORD>(VOL_FIXED));
    EXPECT_EQ(link.volumes.size(), 1u);

    // No drive stands behind this name. The volume is entered all the same, with an empty DOS
    // name.
    DIZodUzar* unknown = link.AddVolume(W(u"\\Device\\Mup\\Server").c_str(), VOL_NETWORK, 0);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->deviceName, W(u"\\device\\mup\\server"));
    EXPECT_TRUE(unknown->dosName.empty());
    EXPECT_EQ(link.FindVolume(nullptr), nullptr);
    EXPECT_EQ(link.AddVolume(nullptr, 0, 0), nullptr);
}

TEST(ExcludedFolders, OnAndOffIgnoreLetterCaseAndOneOffUndoesRepeatedOns)
{
    using enginetest::hashOf;
    FilterComm link;
    // Each step adds to the state left by the one before, and expected is the whole set after it.
    // Three "on" steps for one folder hold a single hash, so one "off" removes it; a further
    // "off", or one for a folder never added, changes nothing.
    const struct {
        const char16_t* path;
        bool on;
        std::vector<std::string> expected;  // folded paths whose hashes are held
    } steps[] = {
        {u"C:\\Program Files\\X", true, {"c:\\program files\\x"}},
        {u"c:\\program files\\x", true, {"c:\\program files\\x"}},
        {u"C:\\PROGRAM FILES\\X", true, {"c:\\program files\\x"}},
        {u"D:\\Temp", true, {"c:\\program files\\x", "d:\\temp"}},
        {u"C:\\Program Files\\x", false, {"d:\\temp"}},
        {u"C:\\Program Files\\x", false, {"d:\\temp"}},
        {u"E:\\never", false, {"d:\\temp"}},
        {u"D:\\temp\\", true, {"d:\\temp", "d:\\temp\\"}},  // the text is hashed as given
    };
    for (const auto& s : steps) {
        link.ExcludeFolder(reinterpret_cast<LPCWSTR>(s.path), s.on);
        // The link holds hashes, not paths, so the expected folded paths are hashed the same way
        // before the sets are compared.
        std::set<ULONGLONG> expected;
        for (const auto& p : s.expected) expected.insert(hashOf(p));
        EXPECT_EQ(link.excludedFolders, expected) << enginetest::u8(s.path) << (s.on ? " on" : " off");
    }
    link.ExcludeFolder(nullptr, true);
    // A null path is ignored: the two hashes of D:\temp, with and without the trailing backslash,
    // are still the only ones.
    EXPECT_EQ(link.excludedFolders.size(), 2u);
    link.ClearExcludedFolders();
    EXPECT_TRUE(link.excludedFolders.empty());
}

}  // namespace
