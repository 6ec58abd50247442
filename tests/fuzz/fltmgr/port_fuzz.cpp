// Port packets from a client: whatever arrives, the driver's message
// callback sees buffers exactly as long as their lengths say, with the
// caller's alignment, and the reply never carries more than the caller's
// buffer holds.
#include <cstdlib>
#include <cstring>

#include "tw/fltmgr_internal.h"
#include "tw/portwire.h"

namespace {

ULONG g_claim = 0;

NTSTATUS Message(PVOID, PVOID in, ULONG inLen, PVOID out, ULONG outLen, PULONG returned)
{
    // Touch every byte the lengths promise: the sanitizer stops us at any overrun.
    volatile uint8_t sum = 0;
    for (ULONG i = 0; i < inLen; ++i) sum = sum + static_cast<uint8_t*>(in)[i];
    if (out) std::memset(out, 0x5A, outLen);
    if (!in && inLen) std::abort();  // a length without its buffer
    *returned = g_claim;  // possibly more than the buffer: must be clamped
    return (NTSTATUS)(0xC0000000u | sum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tw::flt;
    wire::ConnectRequest c;
    const uint8_t* ctx = nullptr;
    if (wire::parseConnect(data, size, c, ctx) && c.contextLength && !ctx) std::abort();

    wire::MessageHeader h;
    const uint8_t* input = nullptr;
    if (wire::parseMessage(data, size, h, input)) {
        if (size != sizeof(h) + h.inputLength) std::abort();
        g_claim = size > 8 ? (ULONG)data[size - 1] * 97u : 0;
        std::vector<uint8_t> reply = serveMessage(Message, nullptr, h, input, 0);
        wire::ReplyHeader r;
        const uint8_t* bytes = nullptr;
        if (!wire::parseReply(reply.data(), reply.size(), r, bytes)) std::abort();
        if (r.bytes > h.outputLength) std::abort();
        if (r.bytes > g_claim) std::abort();
    }

    wire::ReplyHeader r;
    const uint8_t* bytes = nullptr;
    if (wire::parseReply(data, size, r, bytes) && size != sizeof(r) + r.bytes) std::abort();
    return 0;
}
