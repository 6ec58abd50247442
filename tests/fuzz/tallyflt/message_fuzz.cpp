// Drives the driver's message callback with arbitrary messages. Layout of an
// input: 2 bytes output length, 1 byte output address modulo 16, 1 byte of
// switches (1: 32-bit caller, 2: no input buffer, 4: queue records first,
// 8: no output buffer), 1 byte record count, then the message's input bytes.
// Whatever comes in, the reply must stay inside the output buffer and a
// record reply must walk cleanly.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "scratch_driver.h"

namespace {

void QueueRecords(unsigned count, const uint8_t* seed, size_t seedLength)
{
    static char16_t text[600];
    for (unsigned i = 0; i < count; ++i) {
        PRECORD_BUFFER b = NewRecord();
        if (!b)
            return;
        USHORT bytes = static_cast<USHORT>(((seedLength ? seed[i % seedLength] : i) * 5u) % sizeof(text)) & ~1u;
        if (i % 3 != 2) {  // some records stay without a name
            UNICODE_STRING name = {bytes, bytes, text};
            SetRecordName(b, &name);
            b->Record.NameLength = bytes;
        }
        QueueRecord(b);
    }
}

void CheckRecords(const std::vector<uint8_t>& out, ULONG bytes)
{
    LogRecordWalk walk(out.data(), bytes);
    LogRecordWalk::Item record;
    while (walk.Next(&record)) {
    }
    if (walk.End() != WireWalkEnd::Complete)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static tallytest::ScratchDriver loaded;
    if (size < 5)
        return 0;
    ULONG outputLength = static_cast<ULONG>(data[0] | (data[1] << 8)) % 20000;
    unsigned alignment = data[2] % 16;
    uint8_t switches = data[3];
    unsigned records = data[4] % 40;
    const uint8_t* input = data + 5;
    size_t inputLength = size - 5;

    if (switches & 4)
        QueueRecords(records, input, inputLength);

    std::vector<uint8_t> in(input, input + inputLength);
    std::vector<uint8_t> out(outputLength + 1, 0xA5);
    bool noOutput = (switches & 8) != 0;
    auto reply = tw::flt::sendToPort(TALLY_PORT_NAME, (switches & 2) ? nullptr : in.data(),
                                     static_cast<ULONG>(in.size()), noOutput ? nullptr : out.data(),
                                     noOutput ? 0 : outputLength, alignment, (switches & 1) != 0);
    if (reply.bytes > (noOutput ? 0 : outputLength))
        abort();
    if (out[outputLength] != 0xA5)
        abort();  // written past the end
    ULONG command = 0;
    if (in.size() >= 4)
        std::memcpy(&command, in.data(), 4);
    if (reply.status == STATUS_SUCCESS && command == CMD_GET_RECORDS && !(switches & 2))
        CheckRecords(out, reply.bytes);

    // Keep the queue from growing without end across inputs.
    if (TallyData.RecordsAllocated > 1000)
        DrainQueue();
    return 0;
}
