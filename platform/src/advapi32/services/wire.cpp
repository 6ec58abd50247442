/*
 * Frames and parses the byte messages exchanged over a Unix stream socket. A Writer appends fields
 * to a body, sendMessage puts its length in front and writes the whole frame, recvMessage rebuilds
 * the body at the other end, and a Reader takes the fields out again. Nothing in the stream names
 * a field or its type, so both ends must write and read in the same order.
 */
#include "tw/svcwire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tw/text.h"

namespace tw::scm {

Writer& Writer::u32(uint32_t v)
{
    // Lowest byte first on every host: 0x01020304 goes out as 04 03 02 01.
    char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
    body_.append(b, 4);
    return *this;
}

Writer& Writer::str(const std::string& s)
{
    u32(uint32_t(s.size()));
    body_ += s;
    return *this;
}

Writer& Writer::wstr(const char16_t* s)
{
    return str(tw::narrow(s));
}

Writer& Writer::status(const SERVICE_STATUS& s)
{
    return u32(s.dwServiceType).u32(s.dwCurrentState).u32(s.dwControlsAccepted).u32(s.dwWin32ExitCode)
        .u32(s.dwServiceSpecificExitCode).u32(s.dwCheckPoint).u32(s.dwWaitHint);
}

bool Reader::u32(uint32_t& v)
{
    // A failed read clears ok_, so later reads fail too and v keeps its old value. The subtraction
    // cannot wrap, as pos_ only moves past bytes already checked.
    if (!ok_ || body_.size() - pos_ < 4) return ok_ = false;
    const auto* p = reinterpret_cast<const unsigned char*>(body_.data() + pos_);
    v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    pos_ += 4;
    return true;
}

bool Reader::str(std::string& s)
{
    uint32_t n = 0;
    if (!u32(n)) return false;
    // Compares n with what is left instead of adding it to pos_: a length of 10 with 3 bytes left
    // fails before s is touched.
    if (body_.size() - pos_ < n) return ok_ = false;
    s.assign(body_, pos_, n);
    pos_ += n;
    return true;
}

bool Reader::status(SERVICE_STATUS& s)
{
    return u32(s.dwServiceType) && u32(s.dwCurrentState) && u32(s.dwControlsAccepted) && u32(s.dwWin32ExitCode)
        && u32(s.dwServiceSpecificExitCode) && u32(s.dwCheckPoint) && u32(s.dwWaitHint);
}

namespace {

bool writeAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        // MSG_NOSIGNAL turns a vanished peer into a false return rather than a SIGPIPE that could
        // end the process.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool readAll(int fd, char* p, size_t n)
{
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        // Zero is end of stream; even partway through a message it counts as failure.
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

}  // namespace

bool sendMessage(int fd, const Writer& w)
{
    const std::string& b = w.body();
    std::string frame;
    frame.reserve(4 + b.size());
    uint32_t n = uint32_t(b.size());
    char len[4] = {char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char((n >> 24) & 0xFF)};
    frame.append(len, 4);
    frame += b;
    return writeAll(fd, frame.data(), frame.size());
}

bool recvMessage(int fd, std::string& body)
{
    unsigned char len[4];
    if (!readAll(fd, reinterpret_cast<char*>(len), 4)) return false;
    uint32_t n = uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 | uint32_t(len[3]) << 24;
    if (n > kMaxMessage) return false;
    // Grown as the bytes come: a length alone, which anyone may send, costs nothing.
    body.clear();
    while (body.size() < n) {
        size_t at = body.size(), step = std::min<size_t>(n - at, 64 * 1024);
        body.resize(at + step);
        if (!readAll(fd, body.data() + at, step)) return false;
    }
    return true;
}

int connectTo(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL must fit as well, hence >= here and size() + 1 in the copy.
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
        if (errno != EINTR) break;
    }
    // close may overwrite errno, and the caller should see why connect failed.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

}  // namespace tw::scm
