// Framing of communication-port traffic on its Unix seqpacket socket (one
// packet per connect request, message or reply). Shared by the kernel side
// and the user-mode library; documented in docs/fltmgr.md.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <winnt.h>

namespace tw::flt::wire {

constexpr uint32_t kConnectMagic = 0x43505754;  // "TWPC"
constexpr uint32_t kAcceptMagic = 0x41505754;   // "TWPA"
constexpr uint32_t kMessageMagic = 0x4d505754;  // "TWPM"
constexpr uint32_t kReplyMagic = 0x52505754;    // "TWPR"
constexpr uint32_t kVersion = 1;
// Largest input or output buffer one message may carry.
constexpr uint32_t kMaxBuffer = 1u << 20;
constexpr uint32_t kMaxContext = 0xFFFF;

constexpr uint32_t kHasInput = 0x1;
constexpr uint32_t kHasOutput = 0x2;
constexpr uint32_t kCaller32 = 0x4;

struct ConnectRequest {  // then contextLength bytes of connection context
    uint32_t magic;
    uint32_t version;
    uint32_t contextLength;
    uint32_t threadId;
};
struct ConnectReply {
    uint32_t magic;
    int32_t status;  // NTSTATUS of the connection
};
struct MessageHeader {  // then inputLength bytes of input
    uint32_t magic;
    uint32_t flags;
    uint32_t inputLength;
    uint32_t outputLength;
    uint32_t outputAddressLow;  // low 32 bits of the caller's output buffer address
    uint32_t threadId;          // the caller's thread
};
struct ReplyHeader {  // then bytes bytes of output
    uint32_t magic;
    int32_t status;  // NTSTATUS the driver returned
    uint32_t bytes;
    uint32_t reserved;
};
static_assert(sizeof(ConnectRequest) == 16 && sizeof(ConnectReply) == 8);
static_assert(sizeof(MessageHeader) == 24 && sizeof(ReplyHeader) == 16);

// Each parser accepts exactly one well-formed packet and nothing else.
bool parseConnect(const uint8_t* p, size_t n, ConnectRequest& h, const uint8_t*& context);
bool parseMessage(const uint8_t* p, size_t n, MessageHeader& h, const uint8_t*& input);
bool parseReply(const uint8_t* p, size_t n, ReplyHeader& h, const uint8_t*& bytes);

MessageHeader messageHeader(uint32_t inputLength, bool hasInput, uint32_t outputLength, bool hasOutput,
                            uint64_t outputAddress, uint32_t threadId, bool caller32);
std::vector<uint8_t> buildMessage(const void* input, uint32_t inputLength, bool hasInput, uint32_t outputLength,
                                  bool hasOutput, uint64_t outputAddress, uint32_t threadId, bool caller32);
std::vector<uint8_t> buildReply(int32_t status, const void* bytes, uint32_t n);

// A reply travels in pieces: the header with at most kReplyPiece bytes of
// output, then packets of kReplyPiece bytes (the last one shorter) until all
// `bytes` have come. One packet of the largest reply would not fit a socket
// buffer of the usual size, and the records in it have already left the
// driver's queue.
constexpr uint32_t kReplyPiece = 64u * 1024;
// Sends a reply in its pieces, the bytes straight from where they are; false
// when the peer is gone.
bool sendReply(int fd, int32_t status, const void* bytes, uint32_t n);
// Sends a message as one packet, its header and input straight from where
// they are; false when the peer is gone.
bool sendMessage(int fd, const MessageHeader& h, const void* input);
// Receives one whole reply, its output bytes straight into `out` (room for
// `capacity`); false when the connection failed or the reply breaks the rules
// (more bytes than the room, pieces of the wrong size).
bool recvReply(int fd, ReplyHeader& h, void* out, uint32_t capacity);
// recvmsg that first looks for a packet without blocking for a few tens of
// microseconds. A message on Windows is served inside the sender's own call;
// here it crosses to another thread and back, and a peer that answers within
// that time is met without a sleep and a wake on either side.
ssize_t receiveSoon(int fd, msghdr& m, int flags);

}  // namespace tw::flt::wire
