// A loaded tallyflt in this process on a fresh temporary machine with one
// drive C:, driven through the layer's scripted filter manager, and a port
// client that drains and decodes its records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scratch_machine.h"
#include "tallyflt.h"
#include <winreg.h>  // the test writes the driver's service values as the installer would
#include "tw/fltscript.h"

namespace tallytest {

// One decoded LOG_RECORD.
struct Record {
    ULONG length = 0;
    ULONG sequence = 0;
    ULONG type = 0;
    ULONG fileOp = 0;
    ULONG nameLength = 0;
    ULONG volumeNameLength = 0;
    ULONG shareNameLength = 0;
    ULONGLONG processId = 0;
    ULONGLONG threadId = 0;
    ULONGLONG fileObject = 0;
    ULONGLONG deviceObject = 0;
    LONGLONG changeTime = 0;
    UCHAR major = 0;
    std::u16string name;  // up to its NUL
};

struct Reply {
    NTSTATUS status = 0;
    ULONG bytes = 0;
    std::vector<UCHAR> data;  // the first `bytes` bytes of the output
};

class DriverTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Loads the driver (reading its service key) and attaches it to C:.
    void Load();
    void Unload();

    // Writes a REG_DWORD (or any type) into the driver's service key.
    void SetServiceValue(const char16_t* name, DWORD type, const void* data, DWORD size);
    void SetServiceDword(const char16_t* name, DWORD value) { SetServiceValue(name, REG_DWORD, &value, sizeof(value)); }

    // One message through the port as the connected client sends it.
    Reply Send(const void* input, ULONG inputLength, ULONG outputLength, unsigned alignmentOffset = 0,
               bool caller32bit = false);
    Reply SendCommand(ULONG command, ULONG outputLength, unsigned alignmentOffset = 0);
    // CMD_GET_RECORDS with the given reply size until the queue is empty.
    std::vector<Record> Drain(ULONG replySize = 16384);

    // Host path of a DOS path on C:, and the volume's device name.
    std::string Host(const std::string& relative) const;
    std::u16string C(const std::u16string& relative) const { return u"C:\\" + relative; }
    std::u16string Device(const std::u16string& relative) const { return device_ + u"\\" + relative; }
    const std::u16string& DeviceName() const { return device_; }

    std::optional<twtest::ScratchMachine> scratch_;
    std::string machine_;
    std::u16string device_;
    std::unique_ptr<tw::flt::Driver> driver_;
};

// Decodes the records of one CMD_GET_RECORDS reply.
std::vector<Record> ParseRecords(const std::vector<UCHAR>& data);

// Makes and queues one record the way the callbacks do, with a name of
// `nameBytes` bytes ("a", "b", ... repeated).
void QueueTestRecord(ULONG nameBytes, ULONG fileOp = FILE_OP_CREATED);
// The same without queueing: the record made, or null when the change is lost.
PRECORD_BUFFER MakeTestRecord(ULONG nameBytes, ULONG fileOp = FILE_OP_CREATED);

}  // namespace tallytest
