// The driver process's control socket (attach, detach, instances) and its
// client side.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "tw/fltmgr_internal.h"
#include "tw/fltcontrol.h"
#include "tw/fltscript.h"
#include "tw/machine.h"
#include "tw/text.h"
#include "tw/unixsock.h"
#include "tw/wakeloop.h"

namespace tw::flt {

namespace {

// Carries attach, detach and instance-list requests between processes over a local packet socket
// named after the filter. On the client side, request sends one packet and waits for one reply; in
// the driver process, serverLoop accepts callers and hands each root caller to a thread running
// serveOne, which calls handle. Both directions share one layout, a Header followed by UTF-16
// text, built by packet and checked by unpack. The running Server is held in g_server, and its
// serving count keeps it alive until the last request thread has finished.
constexpr uint32_t kRequestMagic = 0x43465754;  // "TWFC"
constexpr uint32_t kReplyMagic = 0x52465754;    // "TWFR"
enum : uint32_t { OpAttach = 1, OpDetach = 2, OpInstances = 3 };

// Copied to and from the wire as raw memory, so field order and size are the protocol. Four 32-bit
// fields make 16 bytes without padding; unpack does not look at reserved.
struct Header {
    uint32_t magic;
    uint32_t op;      // request: the operation; reply: the NTSTATUS
    uint32_t length;  // bytes of UTF-16 text that follow
    uint32_t reserved;
};

// Client and server both find the socket through this function, so they agree on the path whatever
// the case of the name: "..\Foo" becomes "___foo.ctl" for both.
std::string controlPath(const std::u16string& filter)
{
    // A filter name given by a caller never leads out of the folder.
    std::string n = tw::narrow(tw::foldAscii(filter));
    for (char& c : n)
        if (c == '/' || c == '\\' || c == '.') c = '_';
    return tw::machinePath("run/fltmgr/" + n + ".ctl");
}

std::vector<uint8_t> packet(uint32_t magic, uint32_t op, const std::u16string& text)
{
    // The length counts bytes, not characters: the text "C:" gives length 4 and a packet of 20
    // bytes.
    Header h{magic, op, (uint32_t)(text.size() * 2), 0};
    std::vector<uint8_t> p(sizeof(h) + h.length);
    std::memcpy(p.data(), &h, sizeof(h));
    if (h.length) std::memcpy(p.data() + sizeof(h), text.data(), h.length);
    return p;
}

bool unpack(const uint8_t* p, size_t n, uint32_t magic, Header& h, std::u16string& text)
{
    if (n < sizeof(h)) return false;
    std::memcpy(&h, p, sizeof(h));
    // The socket type keeps packet boundaries, so the size received must match the header exactly.
    // On failure text is untouched, but h may already be overwritten.
    if (h.magic != magic || h.length % 2 || n != sizeof(h) + h.length) return false;
    text.assign(reinterpret_cast<const char16_t*>(p + sizeof(h)), h.length / 2);
    return true;
}

struct Server {
    std::u16string filter;
    std::string path;
    int fd = -1;
    tw::WakeLoop accepting;
    std::mutex servingMutex;
    std::condition_variable servingDone;
    int serving = 0;  // requests in progress, each on its own thread
};
std::mutex g_serverMutex;
Server* g_server = nullptr;

std::u16string handle(const Server& s, uint32_t op, const std::u16string& arg, NTSTATUS& st)
{
    std::u16string out;
    switch (op) {
    case OpAttach:
        // Matches overwrite out, so the last one stays. attachInstance appends to the filter's
        // list, which puts the new instance there.
        st = attach(arg, s.filter);
        if (NT_SUCCESS(st))
            for (const InstanceView& i : instances())
                if (tw::equalsNoCase(i.filter, s.filter)) out = i.name;
        break;
    case OpDetach: st = detach(arg, s.filter); break;
    case OpInstances:
        st = STATUS_SUCCESS;
        for (const InstanceView& i : instances())
            if (tw::equalsNoCase(i.filter, s.filter)) out += i.volume + u"\t" + i.name + u"\t" + i.altitude + u"\n";
        break;
    default: st = STATUS_INVALID_PARAMETER;
    }
    return out;
}

// One request of a root caller; the caller was checked before.
void serveOne(const Server& s, int fd)
{
    // This status is what goes back when the request times out, is malformed or is too long.
    NTSTATUS st = STATUS_INVALID_PARAMETER;
    std::u16string out;
    std::vector<uint8_t> buf(70000);
    // Bounds a silent caller to ten seconds. serverLoop waits for these threads before it returns,
    // so without the limit one of them could block shutdown for good.
    struct timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // MSG_TRUNC makes recv return the packet's full length even if it did not fit, so a result
    // above the buffer size reveals a cut packet.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
    Header h;
    std::u16string arg;
    if (n > 0 && (size_t)n <= buf.size() && unpack(buf.data(), (size_t)n, kRequestMagic, h, arg))
        out = handle(s, h.op, arg, st);
    auto reply = packet(kReplyMagic, (uint32_t)st, out);
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
}

void serverLoop(Server* s)
{
    RootListener listener(s->fd, s->accepting.wakeFd());
    for (;;) {
        ucred cred{};
        int fd = listener.next(cred);
        if (fd == RootListener::kWoken) break;
        if (fd < 0) continue;
        // The caller is known before anything is read: anyone but root is
        // refused at once, so an idle connection of a user delays nobody.
        if (cred.uid != 0) {
            auto refusal = packet(kReplyMagic, (uint32_t)STATUS_ACCESS_DENIED, u"");
            listener.refuse(fd, refusal.data(), refusal.size());
            continue;
        }
        // Root's requests run side by side: one slow or silent caller holds up no other.
        std::lock_guard<std::mutex> lock(s->servingMutex);
        // Counted before the thread exists, so the final wait cannot miss it. The lock is still
        // held in the catch block, which therefore lowers the count directly.
        ++s->serving;
        try {
            std::thread([s, fd] {
                serveOne(*s, fd);
                std::lock_guard<std::mutex> lock(s->servingMutex);
                // Notifying under the lock keeps s valid: the waiter cannot return, and s cannot
                // be deleted, until this thread lets go of the mutex.
                if (--s->serving == 0) s->servingDone.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            --s->serving;
            ::close(fd);
        }
    }
    // The request threads are detached and use s, so the loop may not end before their count is
    // zero.
    std::unique_lock<std::mutex> lock(s->servingMutex);
    s->servingDone.wait(lock, [s] { return s->serving == 0; });
}

NTSTATUS request(const std::u16string& filter, uint32_t op, const std::u16string& arg, std::u16string& out)
{
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return STATUS_INSUFFICIENT_RESOURCES;
    if (unixConnect(fd, controlPath(filter)) != 0) {
        ::close(fd);
        return STATUS_FLT_FILTER_NOT_FOUND;
    }
    // Instance setup and teardown run driver code; a minute is ample.
    struct timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    auto p = packet(kRequestMagic, op, arg);
    std::vector<uint8_t> buf(1 << 20);
    // Stays the result if sending fails, the reply does not come in time or it cannot be unpacked.
    NTSTATUS st = STATUS_PORT_DISCONNECTED;
    if (::send(fd, p.data(), p.size(), MSG_NOSIGNAL) == (ssize_t)p.size()) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
        Header h;
        if (n > 0 && (size_t)n <= buf.size() && unpack(buf.data(), (size_t)n, kReplyMagic, h, out))
            st = (NTSTATUS)h.op;
    }
    ::close(fd);
    return st;
}

}  // namespace

// One server per process: if one is running, the call succeeds without starting another. The old
// socket file is unlinked first because bind fails on an existing path.
bool startControlServer(const std::u16string& filter, std::string* why)
{
    std::lock_guard<std::mutex> lock(g_serverMutex);
    if (g_server) return true;
    auto* s = new Server();
    s->filter = filter;
    s->path = controlPath(filter);
    ::mkdir(tw::machinePath("run").c_str(), 0755);
    ::mkdir(tw::machinePath("run/fltmgr").c_str(), 0755);
    s->fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ::unlink(s->path.c_str());
    if (s->fd < 0 || !s->accepting.ok() || unixBind(s->fd, s->path) != 0 || ::listen(s->fd, 8) != 0) {
        if (why) *why = std::string("control socket ") + s->path + ": " + std::strerror(errno);
        if (s->fd >= 0) ::close(s->fd);
        delete s;
        return false;
    }
    ::chmod(s->path.c_str(), 0666);
    s->accepting.start([s] { serverLoop(s); });
    g_server = s;
    return true;
}

void stopControlServer()
{
    Server* s;
    {
        std::lock_guard<std::mutex> lock(g_serverMutex);
        // Taking and clearing the pointer in one locked step lets just one of several callers tear
        // the server down. The wait for running requests then happens without the lock.
        s = g_server;
        g_server = nullptr;
    }
    if (!s) return;
    s->accepting.stop();
    ::close(s->fd);
    ::unlink(s->path.c_str());
    delete s;
}

NTSTATUS controlAttach(const std::u16string& filter, const std::u16string& volume, std::u16string* instanceName)
{
    std::u16string out;
    NTSTATUS st = request(filter, OpAttach, volume, out);
    // The server sends text for an attach only on success, so a refused attach leaves the name
    // empty.
    if (instanceName) *instanceName = out;
    return st;
}

NTSTATUS controlDetach(const std::u16string& filter, const std::u16string& volume)
{
    std::u16string out;
    return request(filter, OpDetach, volume, out);
}

NTSTATUS controlInstances(const std::u16string& filter, std::vector<ControlInstance>& result)
{
    std::u16string out;
    NTSTATUS st = request(filter, OpInstances, u"", out);
    result.clear();
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find(u'\n', pos);
        if (end == std::u16string::npos) end = out.size();
        std::u16string line = out.substr(pos, end - pos);
        // For "A\tB\t5" the tabs are at 1 and 3, giving A, B and 5. A line with fewer than two
        // tabs is dropped.
        size_t t1 = line.find(u'\t'), t2 = line.find(u'\t', t1 == std::u16string::npos ? 0 : t1 + 1);
        if (t1 != std::u16string::npos && t2 != std::u16string::npos)
            result.push_back({line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)});
        pos = end + 1;
    }
    return st;
}

std::vector<std::u16string> loadedFilters()
{
    std::vector<std::u16string> out;
    std::string dir = tw::machinePath("run/fltmgr");
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // The length test also drops "." and ".." and a bare ".ctl". The names returned are in the
        // folded form that controlPath wrote, not necessarily the driver's own spelling.
        if (n.size() <= 4 || n.compare(n.size() - 4, 4, ".ctl") != 0) continue;
        if (!unixConnectable(dir + "/" + n)) continue;  // left by a driver process that is gone
        out.push_back(tw::widen(n.substr(0, n.size() - 4)));
    }
    ::closedir(d);
    return out;
}

}  // namespace tw::flt
