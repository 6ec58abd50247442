/*
 * Runs the driver inside the test process and turns its port replies into records that tests can
 * compare. SetUp prepares a scratch machine and finds the device name of C:, but loads nothing, so
 * a test can write service values or host files before it calls Load. Commands go through
 * SendCommand and Send to the port; Drain repeats the record command and hands each reply to
 * ParseRecords. TearDown unloads the driver first and then checks that no pool memory or context
 * is left. MakeTestRecord and QueueTestRecord skip the callbacks and feed the driver's queue
 * directly.
 */
#include "fixture.h"
#include "scratch_driver.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include <windows.h>

namespace tallytest {

static const char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\tallyflt";

void DriverTest::SetUp()
{
    scratch_.emplace("tallyflt-unit");
    machine_ = scratch_->dir();
    tw::flt::disconnectPort(TALLY_PORT_NAME);  // no connection left over from an earlier driver
    tw::flt::clearFaults();
    tw::flt::clearExtraVolumes();
    // The lookup needs the scratch machine made above. Device() builds the expected names from
    // device_, so an empty one ends the set-up.
    for (const auto& v : tw::flt::volumes())
        if (v.dosName == u"C:") device_ = v.deviceName;
    ASSERT_FALSE(device_.empty());
}

void DriverTest::TearDown()
{
    Unload();
    tw::flt::clearFaults();
    tw::flt::clearExtraVolumes();
    // Everything the driver allocated must be back once it is gone.
    EXPECT_EQ(tw::flt::poolOutstanding(0), 0);
    EXPECT_EQ(tw::flt::liveContexts(), 0);
    scratch_.reset();
}

void DriverTest::Load()
{
    // The new driver is constructed before the assignment destroys an old one, so call Unload
    // before loading again.
    driver_ = std::make_unique<tw::flt::Driver>(DriverEntry, u"tallyflt");
    ASSERT_EQ(driver_->status(), STATUS_SUCCESS);
    // Attaching is done here only if loading has not already given the volume an instance.
    bool attached = false;
    for (const auto& i : tw::flt::instances())
        attached = attached || i.volume == device_;
    if (!attached) {
        ASSERT_EQ(tw::flt::attach(u"C:"), STATUS_SUCCESS);
    }
}

// Does nothing when no driver is loaded, so TearDown can call it after a test that unloaded by
// itself. The port is disconnected while the driver still exists.
void DriverTest::Unload()
{
    if (driver_) {
        tw::flt::disconnectPort(TALLY_PORT_NAME);
        driver_.reset();
    }
}

void DriverTest::SetServiceValue(const char16_t* name, DWORD type, const void* data, DWORD size)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

Reply DriverTest::Send(const void* input, ULONG inputLength, ULONG outputLength, unsigned alignmentOffset,
                       bool caller32bit)
{
    Reply r;
    // The 0xCD filling makes output bytes that the driver did not write stand out from real zeros.
    r.data.assign(outputLength, 0xCD);
    auto reply = tw::flt::sendToPort(TALLY_PORT_NAME, input, inputLength, outputLength ? r.data.data() : nullptr,
                                     outputLength, alignmentOffset, caller32bit);
    r.status = reply.status;
    r.bytes = reply.bytes;
    // r.bytes keeps the count as reported, even if it is larger than the buffer; the data is cut
    // to what the buffer holds.
    r.data.resize(std::min<size_t>(reply.bytes, r.data.size()));
    return r;
}

Reply DriverTest::SendCommand(ULONG command, ULONG outputLength, unsigned alignmentOffset)
{
    PORT_COMMAND cmd = {command, 0};
    return Send(&cmd, sizeof(cmd), outputLength, alignmentOffset);
}

std::vector<Record> DriverTest::Drain(ULONG replySize)
{
    std::vector<Record> all;
    for (;;) {
        Reply r = SendCommand(CMD_GET_RECORDS, replySize);
        if (r.status == STATUS_NO_MORE_ENTRIES) {
            EXPECT_EQ(r.bytes, 0u);
            break;
        }
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        // An unexpected status or an empty success would otherwise keep the loop running without
        // end.
        if (r.status != STATUS_SUCCESS || r.bytes == 0)
            break;
        auto part = ParseRecords(r.data);
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

std::string DriverTest::Host(const std::string& relative) const
{
    return machine_ + "/drive_c/" + relative;
}

std::vector<Record> ParseRecords(const std::vector<UCHAR>& data)
{
    std::vector<Record> out;
    LogRecordWalk walk(data.data(), data.size());
    LogRecordWalk::Item item;
    while (walk.Next(&item)) {
        const LOG_RECORD& fixed = item.fixed;
        Record r;
        r.length = fixed.Length;
        r.sequence = fixed.SequenceNumber;
        r.type = fixed.RecordType;
        r.fileOp = fixed.FileOp;
        r.nameLength = fixed.NameLength;
        r.volumeNameLength = fixed.VolumeNameLength;
        r.shareNameLength = fixed.ShareNameLength;
        r.processId = fixed.ProcessId;
        r.threadId = fixed.ThreadId;
        r.fileObject = fixed.FileObject;
        r.deviceObject = fixed.DeviceObject;
        r.changeTime = fixed.ChangeTime;
        r.major = fixed.MajorFunction;
        // The length is in bytes and a UTF-16 unit has two. The text is copied with memcpy because
        // its place in the byte buffer need not be aligned for char16_t.
        r.name.resize(item.textBytes / 2);
        std::memcpy(r.name.data(), item.text, item.textBytes);
        out.push_back(r);
    }
    EXPECT_EQ(walk.End(), WireWalkEnd::Complete)
        << "reply does not walk cleanly: stopped at byte " << walk.Offset() << " of " << data.size();
    return out;
}

// nameBytes must be even and fit in a USHORT. With 54 bytes the name has 27 letters, a to z and
// then a again. The caller holds the returned buffer until it is queued.
PRECORD_BUFFER MakeTestRecord(ULONG nameBytes, ULONG fileOp)
{
    PRECORD_BUFFER buffer = NewRecord();
    if (buffer == nullptr)
        return nullptr;
    std::u16string text;
    for (ULONG i = 0; i < nameBytes / 2; ++i)
        text.push_back(static_cast<char16_t>(u'a' + i % 26));
    UNICODE_STRING name = {static_cast<USHORT>(nameBytes), static_cast<USHORT>(nameBytes), text.data()};
    buffer->Record.FileOp = fileOp;
    SetRecordName(buffer, &name);
    // Set after SetRecordName, so the record carries the full requested length whatever that call
    // stored.
    buffer->Record.NameLength = nameBytes;
    return buffer;
}

void QueueTestRecord(ULONG nameBytes, ULONG fileOp)
{
    PRECORD_BUFFER buffer = MakeTestRecord(nameBytes, fileOp);
    ASSERT_NE(buffer, nullptr);
    QueueRecord(buffer);
}

}  // namespace tallytest

