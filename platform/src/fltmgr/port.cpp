// Communication ports: a listening Unix seqpacket socket under run/ports/ of
// the machine; each connection gets its own thread that hands messages to the
// driver's message callback. Only root (the System account and
// administrators) may connect; the port admits at most MaxConnections.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "tw/fltmgr_internal.h"
#include "tw/portwire.h"
#include "tw/fltscript.h"
#include "tw/machine.h"
#include "tw/text.h"
#include "tw/unixsock.h"
#include "tw/wakeloop.h"

struct _FLT_PORT {
    uint32_t magic = 0x74726f50;  // "Port"
    bool server = true;
    // Server port
    _FLT_FILTER* filter = nullptr;
    std::u16string name;
    std::string path;
    int listenFd = -1;
    std::unique_ptr<tw::WakeLoop> accepting;  // while listening
    PVOID cookie = nullptr;
    PFLT_CONNECT_NOTIFY onConnect = nullptr;
    PFLT_DISCONNECT_NOTIFY onDisconnect = nullptr;
    PFLT_MESSAGE_NOTIFY onMessage = nullptr;
    LONG maxConnections = 1;
    int connections = 0;   // admitted and not yet disconnected
    int threads = 0;       // connection threads still running
    bool listening = false;
    // Client port (one connection)
    _FLT_PORT* serverPort = nullptr;
    int fd = -1;
    PVOID connectionCookie = nullptr;
    bool connected = false;       // ConnectNotify succeeded, DisconnectNotify not yet called
    bool closedByDriver = false;  // FltCloseClientPort was called
    bool threadDone = false;
    uint64_t peerPid = 0;
};

namespace tw::flt {

namespace {

std::mutex& portLock()
{
    static std::mutex m;
    return m;
}
std::condition_variable& portCv()
{
    static std::condition_variable cv;
    return cv;
}
std::vector<_FLT_PORT*>& serverPorts()
{
    static auto* v = new std::vector<_FLT_PORT*>;
    return *v;
}
std::vector<_FLT_PORT*>& clientPorts()
{
    static auto* v = new std::vector<_FLT_PORT*>;
    return *v;
}

// The security descriptor is only a marker here: root-only is enforced at
// connect time from the peer's credentials.
struct PortSecurity {
    uint32_t magic = 0x63655350;
    ACCESS_MASK access = 0;
};

_FLT_PORT* checkPort(PFLT_PORT p)
{
    auto* port = reinterpret_cast<_FLT_PORT*>(p);
    if (!port || port->magic != 0x74726f50) bugCheck("not a communication port");
    return port;
}

void freeClientIfDoneLocked(_FLT_PORT* c)
{
    if (!c->threadDone || !c->closedByDriver) return;
    auto& v = clientPorts();
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
    if (c->fd >= 0) ::close(c->fd);
    c->magic = 0;
    delete c;
}

bool sendPacket(int fd, const std::vector<uint8_t>& pkt)
{
    for (;;) {
        ssize_t n = ::send(fd, pkt.data(), pkt.size(), MSG_NOSIGNAL);
        if (n == (ssize_t)pkt.size()) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// Receives one packet; empty on end of connection or error.
bool recvPacket(int fd, std::vector<uint8_t>& buf, size_t& n)
{
    iovec iov{buf.data(), buf.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    ssize_t r = wire::receiveSoon(fd, m, MSG_TRUNC);
    if (r <= 0) return false;
    n = (size_t)r;
    return true;
}

// On Windows a message is served on the thread that sent it, at that
// thread's priority. A connection's thread stands in for it, so it takes the
// sender's priority: a client that raised its draining thread is served as
// promptly as it asked to run. Only threads of the peer count.
struct SenderPriority {
    uint32_t tid = 0;
    bool peers = false;  // `tid` is a thread of the connected process
    int nice = getpriority(PRIO_PROCESS, (id_t)currentThreadId());  // this thread's

    void follow(uint64_t peerPid, uint32_t sender)
    {
        if (sender != tid) {
            tid = sender;
            std::string task = "/proc/" + std::to_string(peerPid) + "/task/" + std::to_string(sender);
            peers = sender != 0 && ::access(task.c_str(), F_OK) == 0;
        }
        if (!peers) return;
        errno = 0;
        int theirs = getpriority(PRIO_PROCESS, sender);
        if (errno != 0 || theirs == nice) return;
        if (setpriority(PRIO_PROCESS, (id_t)currentThreadId(), theirs) == 0) nice = theirs;
    }
};

// One packet of a connected client, as the driver sees it, and its reply.
bool serve(_FLT_PORT* server, _FLT_PORT* client, const uint8_t* pkt, size_t n, ServeScratch& scratch,
           SenderPriority& priority)
{
    wire::MessageHeader h;
    const uint8_t* input = nullptr;
    if (n > wire::kMaxBuffer + sizeof(h) || !wire::parseMessage(pkt, n, h, input))
        return wire::sendReply(client->fd, STATUS_INVALID_PARAMETER, nullptr, 0);
    priority.follow(client->peerPid, h.threadId);
    Served r = serveMessage(server->onMessage, client->connectionCookie, h, input, client->peerPid, scratch);
    return wire::sendReply(client->fd, r.status, r.bytes, r.n);
}

// Runs for a peer already known to be root (see acceptLoop).
void connectionThread(_FLT_PORT* server, _FLT_PORT* client)
{
    // The handshake's buffer holds a request and the largest context; the
    // message buffer is made once the connection is admitted.
    std::vector<uint8_t> buf(sizeof(wire::ConnectRequest) + wire::kMaxContext + 1);
    size_t n = 0;
    bool admitted = false;
    NTSTATUS st = STATUS_SUCCESS;

    wire::ConnectRequest req{};
    const uint8_t* ctx = nullptr;
    {
        // The handshake is bounded: a client that never speaks does not hold a slot.
        struct timeval tv{10, 0};
        setsockopt(client->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (!recvPacket(client->fd, buf, n) || n > buf.size() || !wire::parseConnect(buf.data(), n, req, ctx))
            st = STATUS_INVALID_PARAMETER;
        struct timeval none{0, 0};
        setsockopt(client->fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    }
    if (NT_SUCCESS(st)) {
        std::lock_guard<std::mutex> lock(portLock());
        if (!server->listening)
            st = STATUS_PORT_DISCONNECTED;
        else if (server->connections >= server->maxConnections)
            st = STATUS_CONNECTION_COUNT_LIMIT;
        else {
            ++server->connections;
            admitted = true;
        }
    }
    if (NT_SUCCESS(st) && server->onConnect) {
        RequestorScope requestor(client->peerPid, req.threadId);
        PVOID cookie = nullptr;
        std::vector<uint8_t> context(ctx, ctx + req.contextLength);
        st = server->onConnect((PFLT_PORT)client, server->cookie, context.empty() ? nullptr : context.data(),
                               req.contextLength, &cookie);
        client->connectionCookie = cookie;
    }
    if (NT_SUCCESS(st)) {
        std::lock_guard<std::mutex> lock(portLock());
        client->connected = true;
    }
    wire::ConnectReply reply{wire::kAcceptMagic, st};
    std::vector<uint8_t> rp((uint8_t*)&reply, (uint8_t*)&reply + sizeof(reply));
    sendPacket(client->fd, rp);

    if (NT_SUCCESS(st)) {
        buf.assign(sizeof(wire::MessageHeader) + wire::kMaxBuffer + 1, 0);
        ServeScratch scratch;
        SenderPriority priority;
        while (recvPacket(client->fd, buf, n)) {
            if (n > buf.size()) {
                wire::sendReply(client->fd, STATUS_INVALID_PARAMETER, nullptr, 0);
                continue;
            }
            if (!serve(server, client, buf.data(), n, scratch, priority)) break;
        }
        bool notify = false;
        {
            std::lock_guard<std::mutex> lock(portLock());
            notify = client->connected;
            client->connected = false;
        }
        if (notify && server->onDisconnect) server->onDisconnect(client->connectionCookie);
    }
    std::lock_guard<std::mutex> lock(portLock());
    if (admitted) --server->connections;
    if (!NT_SUCCESS(st)) client->closedByDriver = true;  // never handed to the driver
    client->threadDone = true;
    --server->threads;
    freeClientIfDoneLocked(client);
    portCv().notify_all();
}

// `wakeFd` is the port's wake loop's: the loop is reached only through it,
// since closing the port drops the loop while this still runs.
void acceptLoop(_FLT_PORT* server, int wakeFd)
{
    RootListener listener(server->listenFd, wakeFd);
    for (;;) {
        ucred cred{};
        int fd = listener.next(cred);
        if (fd == RootListener::kWoken) return;
        if (fd < 0) continue;
        // Only the System account and administrators (root here) may connect.
        // Anyone else is told so at once and costs neither a thread nor a buffer.
        if (cred.uid != 0) {
            wire::ConnectReply refusal{wire::kAcceptMagic, STATUS_ACCESS_DENIED};
            listener.refuse(fd, &refusal, sizeof(refusal));
            continue;
        }
        auto* client = new _FLT_PORT();
        client->server = false;
        client->serverPort = server;
        client->fd = fd;
        client->peerPid = (uint64_t)cred.pid;
        {
            std::lock_guard<std::mutex> lock(portLock());
            clientPorts().push_back(client);
            ++server->threads;
        }
        std::thread(connectionThread, server, client).detach();
    }
}

std::string portPath(std::u16string_view name)
{
    std::string n = tw::narrow(name);
    while (!n.empty() && n[0] == '\\') n.erase(0, 1);
    for (char& c : n)
        if (c == '\\' || c == '/') c = '_';
    return tw::machinePath("run/ports/" + n);
}

}  // namespace

Served serveMessage(PFLT_MESSAGE_NOTIFY onMessage, PVOID cookie, const wire::MessageHeader& h, const uint8_t* input,
                    uint64_t peerPid, ServeScratch& scratch)
{
    // The driver sees the caller's alignment: the output buffer starts at the
    // same address modulo 16 as the caller's own. The buffers are the
    // connection's own and kept between messages: zeroed when they grow, they
    // hold nothing but what this connection was sent before.
    auto room = [](std::unique_ptr<uint8_t[]>& buf, size_t& capacity, size_t want) {
        if (capacity < want) {
            buf.reset(new uint8_t[want]());
            capacity = want;
        }
        return reinterpret_cast<uint8_t*>(((uintptr_t)buf.get() + 15) & ~(uintptr_t)15);
    };
    uint8_t* output = nullptr;
    if (h.flags & wire::kHasOutput)
        output = room(scratch.output, scratch.outputCapacity, h.outputLength + 32) + (h.outputAddressLow & 15);
    uint8_t* in = nullptr;
    if (h.flags & wire::kHasInput) {
        in = room(scratch.input, scratch.inputCapacity, h.inputLength + 16);
        std::memcpy(in, input, h.inputLength);
    }
    ULONG returned = 0;
    NTSTATUS st = STATUS_NOT_IMPLEMENTED;
    if (onMessage) {
        RequestorScope requestor(peerPid, h.threadId, (h.flags & wire::kCaller32) != 0);
        try {
            st = onMessage(cookie, in, h.inputLength, output, h.outputLength, &returned);
        } catch (const TwRaisedStatus&) {
            bugCheck("a status raised in a message callback was not handled");
        }
    }
    // A driver cannot hand back more than the caller's buffer holds.
    if (returned > h.outputLength) returned = h.outputLength;
    return {st, output, output ? (uint32_t)returned : 0u};
}

std::vector<uint8_t> serveMessage(PFLT_MESSAGE_NOTIFY onMessage, PVOID cookie, const wire::MessageHeader& h,
                                  const uint8_t* input, uint64_t peerPid)
{
    ServeScratch scratch;
    Served r = serveMessage(onMessage, cookie, h, input, peerPid, scratch);
    return wire::buildReply(r.status, r.bytes, r.n);
}

void closeFilterPorts(_FLT_FILTER* f)
{
    std::vector<_FLT_PORT*> servers;
    {
        std::lock_guard<std::mutex> lock(portLock());
        for (_FLT_PORT* s : serverPorts())
            if (s->filter == f) servers.push_back(s);
    }
    for (_FLT_PORT* s : servers) FltCloseCommunicationPort((PFLT_PORT)s);
    std::unique_lock<std::mutex> lock(portLock());
    // Ending the connections makes each thread give its disconnect notice.
    for (_FLT_PORT* c : clientPorts())
        if (c->serverPort && c->serverPort->filter == f && c->fd >= 0 && !c->threadDone) ::shutdown(c->fd, SHUT_RDWR);
    for (_FLT_PORT* s : servers) portCv().wait(lock, [&] { return s->threads == 0; });
    // What the driver did not close goes with the filter.
    for (_FLT_PORT* c : std::vector<_FLT_PORT*>(clientPorts())) {
        if (c->serverPort && c->serverPort->filter == f) {
            c->closedByDriver = true;
            freeClientIfDoneLocked(c);
        }
    }
    for (_FLT_PORT* s : servers) {
        auto& v = serverPorts();
        v.erase(std::remove(v.begin(), v.end(), s), v.end());
        s->magic = 0;
        delete s;
    }
}

// In-process connections for tests: a socketpair whose far end is driven by
// sendToPort().
namespace {
struct LocalClient {
    int fd = -1;
    std::mutex m;
};
std::map<std::u16string, std::shared_ptr<LocalClient>>& localClients()
{
    static std::map<std::u16string, std::shared_ptr<LocalClient>> m;
    return m;
}
std::mutex g_localMutex;

_FLT_PORT* serverByName(std::u16string_view name)
{
    std::lock_guard<std::mutex> lock(portLock());
    for (_FLT_PORT* s : serverPorts())
        if (s->listening && tw::equalsNoCase(s->name, name)) return s;
    return nullptr;
}
}  // namespace

PortReply sendToPort(std::u16string_view portName, const void* input, ULONG inputLength, void* output,
                     ULONG outputLength, unsigned outputAlignmentOffset, bool caller32bit)
{
    std::shared_ptr<LocalClient> lc;
    {
        std::lock_guard<std::mutex> lock(g_localMutex);
        auto it = localClients().find(tw::foldAscii(portName));
        if (it != localClients().end()) lc = it->second;
    }
    if (!lc) {
        _FLT_PORT* server = serverByName(portName);
        if (!server) return {STATUS_OBJECT_NAME_NOT_FOUND, 0};
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return {STATUS_INSUFFICIENT_RESOURCES, 0};
        auto* client = new _FLT_PORT();
        client->server = false;
        client->serverPort = server;
        client->fd = sv[1];
        client->peerPid = (uint64_t)::getpid();
        {
            std::lock_guard<std::mutex> lock(portLock());
            clientPorts().push_back(client);
            ++server->threads;
        }
        std::thread(connectionThread, server, client).detach();
        wire::ConnectRequest req{wire::kConnectMagic, wire::kVersion, 0, (uint32_t)currentThreadId()};
        ::send(sv[0], &req, sizeof(req), MSG_NOSIGNAL);
        wire::ConnectReply reply{};
        if (::recv(sv[0], &reply, sizeof(reply), 0) != (ssize_t)sizeof(reply) || !NT_SUCCESS(reply.status)) {
            ::close(sv[0]);
            return {reply.status ? reply.status : STATUS_PORT_DISCONNECTED, 0};
        }
        lc = std::make_shared<LocalClient>();
        lc->fd = sv[0];
        std::lock_guard<std::mutex> lock(g_localMutex);
        localClients()[tw::foldAscii(portName)] = lc;
    }
    std::lock_guard<std::mutex> lock(lc->m);
    const wire::MessageHeader m = wire::messageHeader(inputLength, input != nullptr, outputLength, output != nullptr,
                                                      outputAlignmentOffset, (uint32_t)currentThreadId(), caller32bit);
    if (!wire::sendMessage(lc->fd, m, input)) return {STATUS_PORT_DISCONNECTED, 0};
    wire::ReplyHeader h;
    if (!wire::recvReply(lc->fd, h, output, output ? outputLength : 0)) return {STATUS_PORT_DISCONNECTED, 0};
    return {h.status, h.bytes};
}

void disconnectPort(std::u16string_view portName)
{
    std::shared_ptr<LocalClient> lc;
    {
        std::lock_guard<std::mutex> lock(g_localMutex);
        auto it = localClients().find(tw::foldAscii(portName));
        if (it == localClients().end()) return;
        lc = it->second;
        localClients().erase(it);
    }
    std::lock_guard<std::mutex> lock(lc->m);
    ::close(lc->fd);
    lc->fd = -1;
    // The disconnect notice is given by the connection thread; wait for it so
    // the caller sees the driver in its disconnected state.
    std::unique_lock<std::mutex> plock(portLock());
    portCv().wait_for(plock, std::chrono::seconds(10), [&] {
        for (_FLT_PORT* c : clientPorts())
            if (!c->threadDone && c->serverPort && tw::equalsNoCase(c->serverPort->name, portName)) return false;
        return true;
    });
}

}  // namespace tw::flt

using namespace tw::flt;

extern "C" NTSTATUS FltBuildDefaultSecurityDescriptor(PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                      ACCESS_MASK DesiredAccess)
{
    if (!SecurityDescriptor) return STATUS_INVALID_PARAMETER_1;
    auto* sd = static_cast<PortSecurity*>(ExAllocatePoolWithTag(PagedPool, sizeof(PortSecurity), 0x63655346));
    if (!sd) return STATUS_INSUFFICIENT_RESOURCES;
    new (sd) PortSecurity();
    sd->access = DesiredAccess;
    *SecurityDescriptor = sd;
    return STATUS_SUCCESS;
}

extern "C" VOID FltFreeSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor)
{
    auto* sd = static_cast<PortSecurity*>(SecurityDescriptor);
    if (!sd || sd->magic != 0x63655350) bugCheck("not a security descriptor of the filter manager");
    sd->magic = 0;
    ExFreePoolWithTag(sd, 0x63655346);
}

extern "C" NTSTATUS FltCreateCommunicationPort(PFLT_FILTER Filter, PFLT_PORT* ServerPort,
                                               POBJECT_ATTRIBUTES ObjectAttributes, PVOID ServerPortCookie,
                                               PFLT_CONNECT_NOTIFY ConnectNotifyCallback,
                                               PFLT_DISCONNECT_NOTIFY DisconnectNotifyCallback,
                                               PFLT_MESSAGE_NOTIFY MessageNotifyCallback, LONG MaxConnections)
{
    _FLT_FILTER* f = checkFilter(Filter);
    if (!ServerPort) return STATUS_INVALID_PARAMETER_2;
    *ServerPort = nullptr;
    if (!ObjectAttributes || !ObjectAttributes->ObjectName || !ObjectAttributes->ObjectName->Buffer ||
        !ObjectAttributes->ObjectName->Length)
        return STATUS_INVALID_PARAMETER_3;
    if (!ConnectNotifyCallback) return STATUS_INVALID_PARAMETER_5;
    if (MaxConnections <= 0) return STATUS_INVALID_PARAMETER_8;
    std::u16string name((const char16_t*)ObjectAttributes->ObjectName->Buffer,
                        ObjectAttributes->ObjectName->Length / 2);
    {
        std::lock_guard<std::mutex> lock(portLock());
        for (_FLT_PORT* s : serverPorts())
            if (s->listening && tw::equalsNoCase(s->name, name)) return STATUS_OBJECT_NAME_COLLISION;
    }
    auto* port = new _FLT_PORT();
    port->filter = f;
    port->name = name;
    port->path = portPath(name);
    port->cookie = ServerPortCookie;
    port->onConnect = ConnectNotifyCallback;
    port->onDisconnect = DisconnectNotifyCallback;
    port->onMessage = MessageNotifyCallback;
    port->maxConnections = MaxConnections;
    ::mkdir(tw::machinePath("run").c_str(), 0755);
    ::mkdir(tw::machinePath("run/ports").c_str(), 0755);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    port->accepting = std::make_unique<tw::WakeLoop>();
    if (fd < 0 || !port->accepting->ok()) {
        if (fd >= 0) ::close(fd);
        delete port;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A socket left by a driver process that died is stale: nobody listens on it.
    if (unixConnectable(port->path)) {
        ::close(fd);
        delete port;
        return STATUS_OBJECT_NAME_COLLISION;
    }
    ::unlink(port->path.c_str());
    if (unixBind(fd, port->path) != 0 || ::listen(fd, 16) != 0) {
        NTSTATUS st = statusFromErrno(errno);
        ::close(fd);
        delete port;
        return st;
    }
    // Everyone may reach the socket so that a refusal can be told; who may
    // connect is decided from the peer's credentials.
    ::chmod(port->path.c_str(), 0666);
    port->listenFd = fd;
    port->listening = true;
    {
        std::lock_guard<std::mutex> lock(portLock());
        serverPorts().push_back(port);
    }
    port->accepting->start([port, wake = port->accepting->wakeFd()] { acceptLoop(port, wake); });
    *ServerPort = (PFLT_PORT)port;
    return STATUS_SUCCESS;
}

extern "C" VOID FltCloseCommunicationPort(PFLT_PORT ServerPort)
{
    _FLT_PORT* port = checkPort(ServerPort);
    if (!port->server) bugCheck("FltCloseCommunicationPort on a client port");
    {
        std::lock_guard<std::mutex> lock(portLock());
        if (!port->listening) return;
        port->listening = false;
    }
    port->accepting.reset();  // wakes the accept loop and waits for its end
    ::close(port->listenFd);
    port->listenFd = -1;
    ::unlink(port->path.c_str());
}

extern "C" VOID FltCloseClientPort(PFLT_FILTER Filter, PFLT_PORT* ClientPort)
{
    checkFilter(Filter);
    if (!ClientPort || !*ClientPort) return;
    _FLT_PORT* c = checkPort(*ClientPort);
    *ClientPort = nullptr;
    std::lock_guard<std::mutex> lock(portLock());
    if (c->closedByDriver) return;
    c->closedByDriver = true;
    // The driver ends the connection: the client's next call finds the port gone.
    c->connected = false;
    if (c->fd >= 0 && !c->threadDone) ::shutdown(c->fd, SHUT_RDWR);
    freeClientIfDoneLocked(c);
}
