// The svcmgr socket's messages: a 32-bit little-endian length, then the body.
// A body is a sequence of 32-bit numbers and strings (32-bit byte length, then
// UTF-8), always read back in the order written; the first number of a request
// is its operation, the first number of a reply its Win32 error code. See
// docs/svcmgr.md for every operation. Layer-internal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <winsvc.h>

namespace tw::scm {

// Longest body either side accepts; anything longer ends the connection.
constexpr uint32_t kMaxMessage = 1u << 20;

enum Op : uint32_t {
    // On a handle connection (one connection per SC_HANDLE).
    OpOpenManager = 1,   // access -> err
    OpOpenService = 2,   // name, access -> err
    OpCreateService = 3, // name, display, access, type, start, errorControl, binaryPath, group, dependencies, startName -> err
    OpStart = 4,         // argc, args... -> err
    OpControl = 5,       // control -> err, status
    OpQueryStatus = 6,   // -> err, status, pid, flags
    OpQueryConfig = 7,   // -> err, type, start, errorControl, binaryPath, group, tag, dependencies, startName, display
    OpSetDescription = 8,  // hasText, text -> err
    OpQueryDescription = 9,  // -> err, text
    OpDelete = 10,       // -> err
    OpEnum = 11,         // type, state -> err, count, (name, display, status)...
    OpShutdown = 12,     // -> err; then svcmgr keeps the connection until it exits
    OpSessionChange = 13,  // eventType, sessionId -> err
    OpWaitStatus = 14,   // state, timeoutMs -> err (ERROR_TIMEOUT), status
    OpChangeConfig = 16, // type, start, errorControl (SERVICE_NO_CHANGE keeps), then (present, text) for
                         // binaryPath, group, dependencies, startName, display -> err
    OpClose = 15,        // -> err; the handle is closed (and a service marked for delete maybe removed) when it returns
    // On a service's own channel.
    OpHello = 20,        // name, pid -> err, argc, args...
    OpStatus = 21,       // status (no reply)
    OpControlRequest = 22,  // svcmgr -> service: control, eventType, eventData
    OpControlReply = 23,    // service -> svcmgr: result
};

class Writer {
public:
    Writer& u32(uint32_t v);
    Writer& str(const std::string& s);
    Writer& wstr(const char16_t* s);  // null is written as ""
    Writer& status(const SERVICE_STATUS& s);
    const std::string& body() const { return body_; }

private:
    std::string body_;
};

class Reader {
public:
    explicit Reader(std::string body) : body_(std::move(body)) {}
    // Each returns false (and leaves `ok()` false) when the body is too short.
    bool u32(uint32_t& v);
    bool str(std::string& s);
    bool status(SERVICE_STATUS& s);
    bool ok() const { return ok_; }

private:
    std::string body_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Whole-message I/O on a stream socket; both retry on EINTR and never raise
// SIGPIPE. recvMessage fails on end of stream, a short read or an oversized length.
bool sendMessage(int fd, const Writer& w);
bool recvMessage(int fd, std::string& body);

// A new connection to the socket at `path` (close-on-exec); -1 on failure.
int connectTo(const std::string& path);

}  // namespace tw::scm
