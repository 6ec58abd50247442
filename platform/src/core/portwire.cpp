#include "tw/portwire.h"

#include <cstring>

namespace tw::flt::wire {

bool parseConnect(const uint8_t* p, size_t n, ConnectRequest& h, const uint8_t*& context)
{
    if (!p || n < sizeof(h)) return false;
    std::memcpy(&h, p, sizeof(h));
    if (h.magic != kConnectMagic || h.version != kVersion || h.contextLength > kMaxContext) return false;
    if (n != sizeof(h) + h.contextLength) return false;
    context = h.contextLength ? p + sizeof(h) : nullptr;
    return true;
}

bool parseMessage(const uint8_t* p, size_t n, MessageHeader& h, const uint8_t*& input)
{
    if (!p || n < sizeof(h)) return false;
    std::memcpy(&h, p, sizeof(h));
    if (h.magic != kMessageMagic) return false;
    if (h.flags & ~(kHasInput | kHasOutput | kCaller32)) return false;
    if (h.inputLength > kMaxBuffer || h.outputLength > kMaxBuffer) return false;
    // A length without its buffer would hand the driver a length to a null pointer.
    if (!(h.flags & kHasInput) && h.inputLength) return false;
    if (!(h.flags & kHasOutput) && h.outputLength) return false;
    if (n != sizeof(h) + h.inputLength) return false;
    input = (h.flags & kHasInput) ? p + sizeof(h) : nullptr;
    return true;
}

bool parseReply(const uint8_t* p, size_t n, ReplyHeader& h, const uint8_t*& bytes)
{
    if (!p || n < sizeof(h)) return false;
    std::memcpy(&h, p, sizeof(h));
    if (h.magic != kReplyMagic || h.bytes > kMaxBuffer || h.reserved != 0) return false;
    if (n != sizeof(h) + h.bytes) return false;
    bytes = p + sizeof(h);
    return true;
}

std::vector<uint8_t> buildMessage(const void* input, uint32_t inputLength, bool hasInput, uint32_t outputLength,
                                  bool hasOutput, uint64_t outputAddress, uint32_t threadId, bool caller32)
{
    MessageHeader h{};
    h.magic = kMessageMagic;
    h.flags = (hasInput ? kHasInput : 0) | (hasOutput ? kHasOutput : 0) | (caller32 ? kCaller32 : 0);
    h.inputLength = hasInput ? inputLength : 0;
    h.outputLength = hasOutput ? outputLength : 0;
    h.outputAddressLow = (uint32_t)outputAddress;
    h.threadId = threadId;
    std::vector<uint8_t> out(sizeof(h) + h.inputLength);
    std::memcpy(out.data(), &h, sizeof(h));
    if (h.inputLength) std::memcpy(out.data() + sizeof(h), input, h.inputLength);
    return out;
}

std::vector<uint8_t> buildReply(int32_t status, const void* bytes, uint32_t n)
{
    ReplyHeader h{kReplyMagic, status, n, 0};
    std::vector<uint8_t> out(sizeof(h) + n);
    std::memcpy(out.data(), &h, sizeof(h));
    if (n) std::memcpy(out.data() + sizeof(h), bytes, n);
    return out;
}

}  // namespace tw::flt::wire
