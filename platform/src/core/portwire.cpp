/*
 * Builds, sends, receives and checks the connect, message and reply packets exchanged over a
 * socket, each a fixed header followed directly by its payload. The parsers accept a packet only
 * when its size is exactly the header plus the length it declares, and hand back pointers into the
 * caller's buffer instead of copies. A reply sent with sendReply is cut into pieces of at most
 * kReplyPiece payload bytes that recvReply puts together again, so both sides must cut alike and
 * the socket must keep message boundaries.
 */
#include "tw/portwire.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

namespace tw::flt::wire {

// The header is copied out because `p` need not be aligned for it. `context` points into `p` and
// lives only as long as that buffer; it is null when the length is zero. On false, `h` may already
// be overwritten.
bool parseConnect(const uint8_t* p, size_t n, ConnectRequest& h, const uint8_t*& context)
{
    if (!p || n < sizeof(h)) return false;
    std::memcpy(&h, p, sizeof(h));
    if (h.magic != kConnectMagic || h.version != kVersion || h.contextLength > kMaxContext) return false;
    if (n != sizeof(h) + h.contextLength) return false;
    context = h.contextLength ? p + sizeof(h) : nullptr;
    return true;
}

// With kHasInput set and a length of zero, `input` is non-null but points just past the packet: an
// empty buffer stays distinct from none, and must not be read.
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

// Forces the length of an absent buffer to zero, since parseMessage refuses a length without its
// flag.
MessageHeader messageHeader(uint32_t inputLength, bool hasInput, uint32_t outputLength, bool hasOutput,
                            uint64_t outputAddress, uint32_t threadId, bool caller32)
{
    MessageHeader h{};
    h.magic = kMessageMagic;
    h.flags = (hasInput ? kHasInput : 0) | (hasOutput ? kHasOutput : 0) | (caller32 ? kCaller32 : 0);
    h.inputLength = hasInput ? inputLength : 0;
    h.outputLength = hasOutput ? outputLength : 0;
    // Only the low 32 bits travel: 0x7F1234567890 becomes 0x34567890.
    h.outputAddressLow = (uint32_t)outputAddress;
    h.threadId = threadId;
    return h;
}

std::vector<uint8_t> buildMessage(const void* input, uint32_t inputLength, bool hasInput, uint32_t outputLength,
                                  bool hasOutput, uint64_t outputAddress, uint32_t threadId, bool caller32)
{
    MessageHeader h = messageHeader(inputLength, hasInput, outputLength, hasOutput, outputAddress, threadId, caller32);
    std::vector<uint8_t> out(sizeof(h) + h.inputLength);
    std::memcpy(out.data(), &h, sizeof(h));
    // Goes by the header's length, not the parameter, so `input` is not touched when hasInput is
    // false.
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

namespace {

// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
// process. A short count is returned as it is; callers compare it with what they wanted.
ssize_t sendAll(int fd, msghdr& m)
{
    for (;;) {
        ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

ssize_t receive(int fd, msghdr& m, int flags)
{
    for (;;) {
        ssize_t n = ::recvmsg(fd, &m, flags);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

constexpr auto kSoon = std::chrono::microseconds(40);

}  // namespace

// Spins on non-blocking reads for up to kSoon, so a quick answer is taken without putting the
// thread to sleep, then falls back to a blocking receive. End of stream and real errors return at
// once.
ssize_t receiveSoon(int fd, msghdr& m, int flags)
{
    auto until = std::chrono::steady_clock::now() + kSoon;
    for (;;) {
        ssize_t n = ::recvmsg(fd, &m, flags | MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
        if (std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return receive(fd, m, flags);
}

bool sendReply(int fd, int32_t status, const void* bytes, uint32_t n)
{
    ReplyHeader h{kReplyMagic, status, n, 0};
    auto* out = static_cast<const uint8_t*>(bytes);
    uint32_t sent = 0;
    // Runs at least once, so an empty reply still sends its header. With n = kReplyPiece + 10, the
    // first packet is the header and kReplyPiece bytes, the second 10 bare bytes.
    do {
        uint32_t piece = std::min(n - sent, kReplyPiece);
        iovec iov[2];
        int count = 0;
        if (sent == 0) iov[count++] = {&h, sizeof(h)};
        if (piece) iov[count++] = {const_cast<uint8_t*>(out) + sent, piece};
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = count;
        ssize_t want = (sent == 0 ? (ssize_t)sizeof(h) : 0) + piece;
        if (sendAll(fd, m) != want) return false;
        sent += piece;
    } while (sent < n);
    return true;
}

bool sendMessage(int fd, const MessageHeader& h, const void* input)
{
    iovec iov[2] = {{const_cast<MessageHeader*>(&h), sizeof(h)}, {const_cast<void*>(input), h.inputLength}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = h.inputLength ? 2 : 1;
    return sendAll(fd, m) == (ssize_t)(sizeof(h) + h.inputLength);
}

// Receives the payload straight into `out`, which may be partly written when this returns false. A
// null `out` counts as capacity zero.
bool recvReply(int fd, ReplyHeader& h, void* out, uint32_t capacity)
{
    auto* bytes = static_cast<uint8_t*>(out);
    iovec iov[2] = {{&h, sizeof(h)}, {bytes, bytes ? capacity : 0}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = bytes && capacity ? 2 : 1;
    // MSG_TRUNC reports the packet's full length even when it exceeds the buffers, so an oversized
    // packet fails the checks below instead of passing as a shortened one.
    ssize_t n = receiveSoon(fd, m, MSG_TRUNC);
    if (n < (ssize_t)sizeof(h)) return false;
    if (h.magic != kReplyMagic || h.bytes > kMaxBuffer || h.reserved != 0) return false;
    // Must come before the loop, which writes up to h.bytes into `out`.
    if (h.bytes > (bytes ? capacity : 0)) return false;
    uint32_t got = (uint32_t)(n - (ssize_t)sizeof(h));
    if (got != std::min(h.bytes, kReplyPiece)) return false;
    while (got < h.bytes) {
        uint32_t want = std::min(h.bytes - got, kReplyPiece);
        iovec more{bytes + got, want};
        msghdr mm{};
        mm.msg_iov = &more;
        mm.msg_iovlen = 1;
        // Later pieces have no header, so their exact length is the only check; a closed peer
        // gives 0 and fails too.
        if (receive(fd, mm, MSG_TRUNC) != (ssize_t)want) return false;
        got += want;
    }
    return true;
}

}  // namespace tw::flt::wire
