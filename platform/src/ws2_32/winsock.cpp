// Winsock on the host's BSD sockets. A SOCKET is a handle of the layer's
// object table. An overlapped receive that cannot complete at once is handed
// to the socket's own small receive thread, which waits for data (or for the
// socket to be closed), stores the result in the WSAOVERLAPPED and sets its
// event; so a wait on {receive event, any other event} ends on either at once.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <handleapi.h>
#include <synchapi.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "bsd.h"
#include "tw/object.h"
#include "tw/wakeloop.h"

namespace {

// This value in Internal is what marks a receive as unfinished: post sets it, and result waits
// until it changes.
const ULONG_PTR kPending = 0x103;  // STATUS_PENDING in WSAOVERLAPPED::Internal

// Counts successful WSAStartup calls not yet matched by WSACleanup; sockets can be created only
// while it is above zero.
std::atomic<int> g_startups{0};

// Sets the last error that WSAGetLastError returns, so Winsock and the rest of the layer share one
// error slot.
void fail(int code)
{
    tw::setLastError(static_cast<DWORD>(code));
}

// Owns a host descriptor and at most one pending overlapped receive. The mutex guards the pending
// fields, closing_ and the result fields of the WSAOVERLAPPED; the condition variable serves both
// the receive thread, waiting for work, and callers of result, waiting for completion.
class SocketObject : public tw::Object {
public:
    explicit SocketObject(int fd) : fd_(fd) {}
    ~SocketObject() override
    {
        // The thread uses both the descriptor and this object, so it is stopped before either goes
        // away. Closing the descriptor first could let its number be reused while the thread still
        // waits on it.
        stop();
        receiver_.close();
        tw::bsd::closeFd(fd_);
    }

    int fd() const { return fd_; }

    // Hands one receive to the receive thread; false when one is already pending.
    bool post(char* buf, size_t len, LPWSAOVERLAPPED ov)
    {
        std::lock_guard<std::mutex> g(m_);
        // Also refuses once stop has begun, when no thread would be left to complete the receive.
        if (pendingOv_ || closing_) return false;
        pendingOv_ = ov;
        pendingBuf_ = buf;
        pendingLen_ = len;
        // Marked pending before the lock is released, so the thread cannot store a result that
        // this line would then overwrite.
        ov->Internal = kPending;
        ov->InternalHigh = 0;
        // The thread starts with the first receive that has to wait; a socket used only for
        // blocking calls or immediate results never gets one.
        if (!receiver_.started()) receiver_.start([this] { run(); });
        cv_.notify_all();
        return true;
    }

    // Stores an immediate result in the same way the receive thread would.
    void completeNow(LPWSAOVERLAPPED ov, ULONG_PTR status, ULONG_PTR bytes)
    {
        {
            // Both fields change under the lock, so result never pairs a new status with an old
            // byte count.
            std::lock_guard<std::mutex> g(m_);
            ov->Internal = status;
            ov->InternalHigh = bytes;
        }
        cv_.notify_all();
        if (ov->hEvent) SetEvent(ov->hEvent);
    }

    // Reads the result of a receive; waits for it when `wait` is set.
    bool result(LPWSAOVERLAPPED ov, bool wait, ULONG_PTR* status, ULONG_PTR* bytes)
    {
        std::unique_lock<std::mutex> g(m_);
        if (ov->Internal == kPending) {
            if (!wait) return false;
            // The condition variable is shared by all waiters, so each checks its own
            // WSAOVERLAPPED again after waking.
            cv_.wait(g, [&] { return ov->Internal != kPending; });
        }
        *status = ov->Internal;
        *bytes = ov->InternalHigh;
        return true;
    }

    // Ends the receive thread; a pending receive completes as aborted.
    void stop()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            // The flag must be set before receiver_.stop(). A woken thread goes back to test
            // closing_, and if it were still false the thread would return to waiting. Setting it
            // under the mutex also keeps the notification from falling between the thread's test
            // and its sleep.
            closing_ = true;
        }
        cv_.notify_all();
        // The notification above reaches only a thread idle on the condition variable; this call
        // is for one inside waitReadable. closesocket and the destructor both come through here,
        // so stop has to tolerate a second call.
        receiver_.stop();
    }

private:
    // The outer loop takes one posted receive at a time; the inner loop carries it to data, end of
    // stream, error or closing. The lock is never held while waiting on the socket, so post,
    // result and stop can proceed meanwhile.
    void run()
    {
        for (;;) {
            LPWSAOVERLAPPED ov;
            char* buf;
            size_t len;
            {
                std::unique_lock<std::mutex> g(m_);
                cv_.wait(g, [&] { return pendingOv_ != nullptr || closing_; });
                // With a receive still pending the thread carries on even when closing, so that
                // the inner loop can complete it and nobody is left waiting in result.
                if (closing_ && !pendingOv_) return;
                ov = pendingOv_;
                buf = pendingBuf_;
                len = pendingLen_;
            }
            ULONG_PTR status = 0;
            long n = 0;
            for (;;) {
                std::unique_lock<std::mutex> g(m_);
                if (closing_) {
                    status = WSA_OPERATION_ABORTED;
                    break;
                }
                g.unlock();
                tw::WakeLoop::Wait w = receiver_.waitReadable(fd_);
                if (w == tw::WakeLoop::Wait::Woken) continue;  // closing_ is set
                if (w == tw::WakeLoop::Wait::Failed) {
                    status = WSAEINVAL;
                    break;
                }
                int err = 0;
                // Readable does not guarantee data here, since another call on the socket may have
                // taken it first. recvNow then reports WSAEWOULDBLOCK and the loop waits again
                // instead of blocking in the read.
                n = tw::bsd::recvNow(fd_, buf, len, &err);
                if (n >= 0) break;
                if (err != WSAEWOULDBLOCK) {
                    status = static_cast<ULONG_PTR>(err);
                    n = 0;
                    break;
                }
            }
            HANDLE ev;
            {
                std::lock_guard<std::mutex> g(m_);
                ov->Internal = status;
                ov->InternalHigh = static_cast<ULONG_PTR>(n);
                // Copied while the lock is held, because once it is released a waiter in result
                // can return and its caller may free or reuse the WSAOVERLAPPED.
                ev = ov->hEvent;
                // Cleared together with the result, so a caller who sees the completion can post
                // the next receive at once.
                pendingOv_ = nullptr;
            }
            cv_.notify_all();
            if (ev) SetEvent(ev);
        }
    }

    int fd_;
    std::mutex m_;
    std::condition_variable cv_;
    bool closing_ = false;
    LPWSAOVERLAPPED pendingOv_ = nullptr;
    char* pendingBuf_ = nullptr;
    size_t pendingLen_ = 0;
    tw::WakeLoop receiver_;
};

// Looks up the handle and returns a counted reference, or null with the last error set. The
// reference must be given back: most callers wrap it in tw::Ref, while closesocket calls release
// itself.
SocketObject* refSocket(SOCKET s)
{
    if (s == INVALID_SOCKET) {
        fail(WSAENOTSOCK);
        return nullptr;
    }
    SocketObject* o = tw::refHandleAs<SocketObject>(reinterpret_cast<HANDLE>(s));
    if (!o) fail(WSAENOTSOCK);
    return o;
}

bool started()
{
    if (g_startups.load() > 0) return true;
    fail(WSANOTINITIALISED);
    return false;
}

// Accepts exactly four decimal parts separated by dots and nothing after them; returns 1 or 0 and
// writes `out` only on success. Short forms such as "10.1" are refused, and leading zeros are read
// as decimal, so "010" is 10.
int parseIPv4(const char* cp, ULONG* out)
{
    if (!cp) return 0;
    unsigned parts[4];
    int count = 0;
    const char* p = cp;
    while (count < 4) {
        if (*p < '0' || *p > '9') return 0;
        unsigned v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<unsigned>(*p - '0');
            // Tested at each digit, so the number cannot overflow: "256" fails by value and "0001"
            // by its fourth digit.
            if (++digits > 3 || v > 255) return 0;
            ++p;
        }
        parts[count++] = v;
        if (count < 4) {
            if (*p != '.') return 0;
            ++p;
        }
    }
    if (*p != '\0') return 0;
    ULONG host = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    *out = htonl(host);
    return 1;
}

}  // namespace

int WSAAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData)
{
    if (!lpWSAData) return WSAEFAULT;
    // The low byte is the major version: 1.1 (0x0101) is refused, 2.2 (0x0202) passes. Errors are
    // returned directly rather than through the last error, and a failed call does not raise the
    // count.
    if ((wVersionRequested & 0xFF) < 2) return WSAVERNOTSUPPORTED;
    std::memset(lpWSAData, 0, sizeof *lpWSAData);
    lpWSAData->wVersion = MAKEWORD(2, 2);
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
    std::strcpy(lpWSAData->szSystemStatus, "Running");
    g_startups.fetch_add(1);
    return 0;
}

int WSAAPI WSACleanup(void)
{
    int n = g_startups.load();
    // A failed exchange reloads `n`, so the test for zero is repeated against the current count
    // and concurrent calls cannot push it below zero.
    while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0) {
        fail(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return 0;
}

int WSAAPI WSAGetLastError(void) { return static_cast<int>(tw::lastError()); }

SOCKET WSAAPI WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW, GROUP, DWORD)
{
    if (!started()) return INVALID_SOCKET;
    if (af != AF_INET) {
        fail(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    // Only TCP streams are offered; protocol 0 means the default for the type, which is TCP as
    // well.
    if (type != SOCK_STREAM || (protocol != 0 && protocol != IPPROTO_TCP)) {
        fail(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    int err = 0;
    int fd = tw::bsd::tcpSocket(&err);
    if (fd < 0) {
        fail(err);
        return INVALID_SOCKET;
    }
    // Every socket may receive overlapped here; the flag changes nothing.
    return reinterpret_cast<SOCKET>(tw::makeHandle(new SocketObject(fd)));
}

SOCKET WSAAPI socket(int af, int type, int protocol)
{
    return WSASocketW(af, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
}

// The shutdown comes first to release threads blocked in a host receive, then the receive thread
// is ended, then the handle goes. The descriptor itself is closed in the destructor, after the
// last reference is dropped, so a call still running on another thread keeps a valid number.
int WSAAPI closesocket(SOCKET s)
{
    SocketObject* o = refSocket(s);
    if (!o) return SOCKET_ERROR;
    // Like Windows, closing ends the calls still blocked on the socket.
    int err = 0;
    tw::bsd::shutdownFd(o->fd(), 2, &err);
    o->stop();
    tw::closeHandle(reinterpret_cast<HANDLE>(s));
    o->release();
    return 0;
}

int WSAAPI shutdown(SOCKET s, int how)
{
    tw::Ref<SocketObject> o(refSocket(s));
    if (!o) return SOCKET_ERROR;
    int err = 0;
    if (tw::bsd::shutdownFd(o->fd(), how, &err) < 0) {
        fail(err);
        return SOCKET_ERROR;
    }
    return 0;
}

int WSAAPI connect(SOCKET s, const struct sockaddr* name, int namelen)
{
    tw::Ref<SocketObject> o(refSocket(s));
    if (!o) return SOCKET_ERROR;
    if (!name || namelen < static_cast<int>(sizeof(SOCKADDR_IN))) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    SOCKADDR_IN sin;
    // Copied into a local because the caller's generic address need not be aligned for
    // SOCKADDR_IN. Address and port are already in network order and go on unchanged.
    std::memcpy(&sin, name, sizeof sin);
    if (sin.sin_family != AF_INET) {
        fail(WSAEAFNOSUPPORT);
        return SOCKET_ERROR;
    }
    int err = 0;
    if (tw::bsd::connect4(o->fd(), sin.sin_addr.S_un.S_addr, sin.sin_port, &err) < 0) {
        fail(err);
        return SOCKET_ERROR;
    }
    return 0;
}

static int socketName(SOCKET s, bool peer, struct sockaddr* name, int* namelen)
{
    tw::Ref<SocketObject> o(refSocket(s));
    if (!o) return SOCKET_ERROR;
    // `namelen` holds the buffer's capacity on entry and the size written on return; a buffer too
    // small for an IPv4 address fails before the host is asked.
    if (!name || !namelen || *namelen < static_cast<int>(sizeof(SOCKADDR_IN))) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    SOCKADDR_IN sin{};
    int err = 0;
    if (tw::bsd::name4(o->fd(), peer, &sin.sin_addr.S_un.S_addr, &sin.sin_port, &err) < 0) {
        fail(err);
        return SOCKET_ERROR;
    }
    sin.sin_family = AF_INET;
    std::memcpy(name, &sin, sizeof sin);
    *namelen = static_cast<int>(sizeof sin);
    return 0;
}

int WSAAPI getsockname(SOCKET s, struct sockaddr* name, int* namelen) { return socketName(s, false, name, namelen); }

int WSAAPI getpeername(SOCKET s, struct sockaddr* name, int* namelen) { return socketName(s, true, name, namelen); }

int WSAAPI WSAConnect(SOCKET s, const struct sockaddr* name, int namelen, LPWSABUF, LPWSABUF, LPQOS, LPQOS)
{
    return connect(s, name, namelen);
}

// send and recv share their checks; `io` is the host call that moves the bytes.
namespace {
// Buf is a template parameter because send passes const char* and recv passes char*. A null buffer
// is accepted only with length 0, and the result may be smaller than `len`.
template <class Buf, class Io>
int transfer(SOCKET s, Buf buf, int len, Io io)
{
    tw::Ref<SocketObject> o(refSocket(s));
    if (!o) return SOCKET_ERROR;
    if (len < 0 || (len > 0 && !buf)) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    int err = 0;
    long n = io(o->fd(), buf, static_cast<size_t>(len), &err);
    if (n < 0) {
        fail(err);
        return SOCKET_ERROR;
    }
    return static_cast<int>(n);
}
}  // namespace

int WSAAPI send(SOCKET s, const char* buf, int len, int)
{
    return transfer(s, buf, len, tw::bsd::sendSome);
}

int WSAAPI recv(SOCKET s, char* buf, int len, int)
{
    return transfer(s, buf, len, tw::bsd::recvBlocking);
}

// Without an overlapped structure this is a blocking receive. With one it first tries to read at
// once, and only an empty socket sends the request to the receive thread. The buffer and the
// WSAOVERLAPPED must then stay valid until completion, since post keeps just their pointers.
int WSAAPI WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
                   LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine)
{
    tw::Ref<SocketObject> o(refSocket(s));
    if (!o) return SOCKET_ERROR;
    // One buffer and event completion are what this layer offers.
    if (!lpBuffers || dwBufferCount != 1 || lpCompletionRoutine) {
        fail(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (lpFlags) *lpFlags = 0;
    char* buf = lpBuffers[0].buf;
    size_t len = lpBuffers[0].len;
    if (!lpOverlapped) {
        int err = 0;
        long n = tw::bsd::recvBlocking(o->fd(), buf, len, &err);
        if (n < 0) {
            fail(err);
            return SOCKET_ERROR;
        }
        if (lpNumberOfBytesRecvd) *lpNumberOfBytesRecvd = static_cast<DWORD>(n);
        return 0;
    }
    int err = 0;
    long n = tw::bsd::recvNow(o->fd(), buf, len, &err);
    if (n >= 0) {
        if (lpNumberOfBytesRecvd) *lpNumberOfBytesRecvd = static_cast<DWORD>(n);
        // The event is set for an immediate result too, so a caller that always waits on it needs
        // no separate path.
        o->completeNow(lpOverlapped, 0, static_cast<ULONG_PTR>(n));
        return 0;
    }
    if (err != WSAEWOULDBLOCK) {
        fail(err);
        return SOCKET_ERROR;
    }
    if (!o->post(buf, len, lpOverlapped)) {
        fail(WSAEINPROGRESS);
        return SOCKET_ERROR;
    }
    // A queued receive is reported as SOCKET_ERROR with this code, so callers must check the last
    // error before treating it as a failure. The byte count is not written in this case.
    fail(WSA_IO_PENDING);
    return SOCKET_ERROR;
}

// FALSE has two meanings told apart by the last error: WSA_IO_INCOMPLETE while the receive is
// still pending and fWait is FALSE, or the code with which it ended. Success with 0 bytes is the
// end of the stream.
BOOL WSAAPI WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer, BOOL fWait,
                                   LPDWORD lpdwFlags)
{
    if (!lpOverlapped) {
        fail(WSAEFAULT);
        return FALSE;
    }
    tw::Ref<SocketObject> o(refSocket(s));
    if (!o) return FALSE;
    ULONG_PTR status = 0, bytes = 0;
    if (!o->result(lpOverlapped, fWait != FALSE, &status, &bytes)) {
        fail(WSA_IO_INCOMPLETE);
        return FALSE;
    }
    if (lpdwFlags) *lpdwFlags = 0;
    if (lpcbTransfer) *lpcbTransfer = static_cast<DWORD>(bytes);
    if (status != 0) {
        fail(static_cast<int>(status));
        return FALSE;
    }
    return TRUE;
}

WSAEVENT WSAAPI WSACreateEvent(void)
{
    // A manual-reset event, initially unsignalled: once a receive sets it, it stays set until
    // WSAResetEvent.
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

BOOL WSAAPI WSASetEvent(WSAEVENT hEvent) { return SetEvent(hEvent); }
BOOL WSAAPI WSAResetEvent(WSAEVENT hEvent) { return ResetEvent(hEvent); }
BOOL WSAAPI WSACloseEvent(WSAEVENT hEvent) { return CloseHandle(hEvent); }

DWORD WSAAPI WSAWaitForMultipleEvents(DWORD cEvents, const WSAEVENT* lphEvents, BOOL fWaitAll, DWORD dwTimeout,
                                      BOOL)
{
    // Winsock events are ordinary event handles here, so they can be mixed with other waitable
    // handles in one call.
    return WaitForMultipleObjects(cEvents, lphEvents, fWaitAll, dwTimeout);
}

// Swaps the bytes unconditionally, which suits a little-endian host: 8080 is 0x1F90 and becomes
// 0x901F. The cast drops the bits shifted above 16. A swap undoes itself, so ntohs is the same
// function.
USHORT WSAAPI htons(USHORT v) { return static_cast<USHORT>((v >> 8) | (v << 8)); }
USHORT WSAAPI ntohs(USHORT v) { return htons(v); }
ULONG WSAAPI htonl(ULONG v)
{
    // Each byte moves to its mirrored place: 0x0A000001 becomes 0x0100000A.
    return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}
ULONG WSAAPI ntohl(ULONG v) { return htonl(v); }

ULONG WSAAPI inet_addr(const char* cp)
{
    ULONG a = 0;
    return parseIPv4(cp, &a) ? a : INADDR_NONE;
}

INT WSAAPI inet_pton(INT Family, PCSTR pszAddrString, PVOID pAddrBuf)
{
    if (Family != AF_INET) {
        fail(WSAEAFNOSUPPORT);
        return -1;
    }
    ULONG a = 0;
    // Malformed text returns 0 and leaves the last error alone; only an unsupported family returns
    // -1 and sets it.
    if (!parseIPv4(pszAddrString, &a)) return 0;
    // Writes four bytes in network order, with no need for the destination to be aligned.
    std::memcpy(pAddrBuf, &a, sizeof a);
    return 1;
}
