// The user-mode filter library: filters are driver services under svcmgr,
// ports are Unix seqpacket sockets, attach and detach go to the driver
// process's control socket, volumes come from the machine's drives.
#include <fltuser.h>
#include <sys/socket.h>
#include <unistd.h>
#include <winbase.h>
#include <winsvc.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tw/fltmgr_internal.h"
#include "tw/portwire.h"
#include "tw/fltcontrol.h"
#include "tw/machine.h"
#include "tw/object.h"
#include "tw/paths.h"
#include "tw/scm_client.h"
#include "tw/text.h"
#include "tw/unixsock.h"

namespace tw::flt {

// An NTSTATUS as the filter library reports it: through the Win32 error the
// status stands for, or with the NT facility bit when it has none.
DWORD win32FromStatus(NTSTATUS st)
{
    if (NT_SUCCESS(st)) return NO_ERROR;
    struct Map {
        NTSTATUS nt;
        DWORD win32;
    };
    // Several statuses share one error, such as the two that give ERROR_NOACCESS, so the mapping
    // cannot be reversed.
    static const Map table[] = {
        {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_DATATYPE_MISALIGNMENT, ERROR_NOACCESS},
        {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_PORT_DISCONNECTED, ERROR_INVALID_HANDLE},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_CONNECTION_COUNT_LIMIT, ERROR_CONNECTION_COUNT_LIMIT},
        {STATUS_CONNECTION_REFUSED, ERROR_CONNECTION_REFUSED},
    };
    for (const Map& m : table)
        if (m.nt == st) return m.win32;
    // Zero means that the table has no entry. It equals NO_ERROR, so a caller must rule out
    // success before reading it that way, as hresultFromStatus does.
    return 0;
}

// Tries the Win32 table first, then the filter facility, then the NT bit. STATUS_ACCESS_DENIED
// becomes 0x80070005 through the table, and an unmapped 0xC01C0013 becomes 0x801F0013. Every
// success status collapses to S_OK, so informational codes are lost to the caller.
HRESULT hresultFromStatus(NTSTATUS st)
{
    if (NT_SUCCESS(st)) return S_OK;
    if (DWORD e = win32FromStatus(st)) return HRESULT_FROM_WIN32(e);
    // Filter-manager statuses keep their code in the filter facility.
    if (((ULONG)st & 0xFFFF0000u) == 0xC01C0000u) return (HRESULT)(0x801F0000u | ((ULONG)st & 0xFFFF));
    // An unmapped 0xC0000123, for example, comes out as 0xD0000123.
    return (HRESULT)((ULONG)st | 0x10000000u);  // HRESULT_FROM_NT
}

namespace {

// One exchange at a time per connection (so replies meet their requests),
// taken in the order the callers came. A plain mutex is not fair: a thread
// that asks again at once, as the service's fetch loop does after the driver
// has waited on an empty queue, takes it back before a woken waiter runs and
// can keep another caller of the same port (a command to the driver) waiting
// for good.
class Turns {
public:
    void lock()
    {
        std::unique_lock<std::mutex> l(m_);
        const uint64_t mine = next_++;
        turn_.wait(l, [&] { return serving_ == mine; });
    }
    void unlock()
    {
        std::lock_guard<std::mutex> l(m_);
        ++serving_;
        if (next_ != serving_) turn_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable turn_;
    uint64_t next_ = 0, serving_ = 0;
};

struct PortClient : tw::Object {
    int fd = -1;
    Turns turns;
    ~PortClient() override
    {
        if (fd >= 0) ::close(fd);
    }
};

// State of one volume enumeration. The list is taken once in FilterVolumeFindFirst, so drives that
// change later do not shift the positions; next is the index of the volume to report on the
// following call.
struct VolumeFind : tw::Object {
    std::vector<tw::Volume> volumes;
    size_t next = 0;
};

// Writes one volume in the layout that cls selects. The needed size is stored in *returned before
// the buffer is checked, so a caller can pass a null buffer to learn it. A name of 23 characters
// needs 46 bytes plus the offset of the name field. The name length is in bytes and no terminator
// is written.
HRESULT fillVolume(const tw::Volume& v, FILTER_VOLUME_INFORMATION_CLASS cls, LPVOID buffer, DWORD size,
                   LPDWORD returned)
{
    const DWORD nameBytes = (DWORD)(v.deviceName.size() * 2);
    DWORD need;
    if (cls == FilterVolumeBasicInformation)
        need = offsetof(FILTER_VOLUME_BASIC_INFORMATION, FilterVolumeName) + nameBytes;
    else if (cls == FilterVolumeStandardInformation)
        need = offsetof(FILTER_VOLUME_STANDARD_INFORMATION, FilterVolumeName) + nameBytes;
    else
        return E_INVALIDARG;
    if (returned) *returned = need;
    // Nothing is written to a buffer that is too small, not even the fixed fields.
    if (!buffer || size < need) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    if (cls == FilterVolumeBasicInformation) {
        auto* b = static_cast<FILTER_VOLUME_BASIC_INFORMATION*>(buffer);
        b->FilterVolumeNameLength = (USHORT)nameBytes;
        std::memcpy(b->FilterVolumeName, v.deviceName.data(), nameBytes);
    } else {
        auto* s = static_cast<FILTER_VOLUME_STANDARD_INFORMATION*>(buffer);
        // Each call delivers a single entry, so there is no following one to point to.
        s->NextEntryOffset = 0;
        s->Flags = 0;
        s->FrameID = 0;
        // The type is derived from the remote flag alone; the volume's actual file system is not
        // consulted.
        s->FileSystemType = v.remote ? FLT_FSTYPE_LANMAN : FLT_FSTYPE_NTFS;
        s->FilterVolumeNameLength = (USHORT)nameBytes;
        std::memcpy(s->FilterVolumeName, v.deviceName.data(), nameBytes);
    }
    return S_OK;
}

// On success the caller owns two handles, the returned service and scm, and must close both. On
// failure neither is left open, scm is null and GetLastError tells why.
SC_HANDLE openFilterService(LPCWSTR name, DWORD access, SC_HANDLE& scm)
{
    scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return nullptr;
    SC_HANDLE svc = OpenServiceW(scm, name, access);
    if (!svc) {
        // Closing the manager handle can overwrite the last error, so it is kept and put back for
        // the caller.
        DWORD e = GetLastError();
        CloseServiceHandle(scm);
        scm = nullptr;
        SetLastError(e);
    }
    return svc;
}

}  // namespace

}  // namespace tw::flt

using namespace tw::flt;

// Starts the service that carries the filter's name. The error is picked up right after
// StartServiceW, before the two handle closes can change it.
HRESULT WINAPI FilterLoad(LPCWSTR lpFilterName)
{
    if (!lpFilterName || !*lpFilterName) return E_INVALIDARG;
    SC_HANDLE scm = nullptr;
    SC_HANDLE svc = openFilterService(lpFilterName, SERVICE_START | SERVICE_QUERY_STATUS, scm);
    if (!svc) return HRESULT_FROM_WIN32(GetLastError());
    // StartServiceW returns once the driver host reported: running after its
    // entry point succeeded, or stopped with the entry point's failure.
    HRESULT hr = StartServiceW(svc, 0, nullptr) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return hr;
}

// Stops the filter's service and waits for it to end. A service that does not exist and one that
// is not running give the same answer, filter not found, since neither means a loaded filter.
HRESULT WINAPI FilterUnload(LPCWSTR lpFilterName)
{
    if (!lpFilterName || !*lpFilterName) return E_INVALIDARG;
    SC_HANDLE scm = nullptr;
    SC_HANDLE svc = openFilterService(lpFilterName, SERVICE_STOP | SERVICE_QUERY_STATUS, scm);
    if (!svc) {
        DWORD e = GetLastError();
        // ERROR_FLT_FILTER_NOT_FOUND already is an HRESULT, so it is cast and must not go through
        // HRESULT_FROM_WIN32.
        return e == ERROR_SERVICE_DOES_NOT_EXIST ? (HRESULT)ERROR_FLT_FILTER_NOT_FOUND : HRESULT_FROM_WIN32(e);
    }
    HRESULT hr = S_OK;
    SERVICE_STATUS st{};
    if (!ControlService(svc, SERVICE_CONTROL_STOP, &st)) {
        DWORD e = GetLastError();
        hr = e == ERROR_SERVICE_NOT_ACTIVE ? (HRESULT)ERROR_FLT_FILTER_NOT_FOUND : HRESULT_FROM_WIN32(e);
    } else {
        // Returns once the unload callback ran and the driver process ended.
        if (!tw::scmWaitForStatus(svc, SERVICE_STOPPED, 60000, &st)) hr = HRESULT_FROM_WIN32(GetLastError());
    }
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return hr;
}

// Turns the port name into a socket path, connects, sends one request with the caller's context
// and waits for the verdict. Only an accepted connection becomes a handle. Every failure after the
// null check on hPort leaves INVALID_HANDLE_VALUE there and closes the socket if one was opened.
HRESULT WINAPI FilterConnectCommunicationPort(LPCWSTR lpPortName, DWORD dwOptions, LPCVOID lpContext,
                                              WORD wSizeOfContext, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                              HANDLE* hPort)
{
    (void)dwOptions;
    (void)lpSecurityAttributes;
    if (!hPort) return E_INVALIDARG;
    *hPort = INVALID_HANDLE_VALUE;
    // A null context is fine as long as its size is zero.
    if (!lpPortName || !*lpPortName || (wSizeOfContext && !lpContext)) return E_INVALIDARG;
    // Leading backslashes go and inner separators become underscores, so the port is a single file
    // name: "\Dir\Port" becomes "Dir_Port".
    std::string n = tw::narrow((const char16_t*)lpPortName);
    while (!n.empty() && n[0] == '\\') n.erase(0, 1);
    for (char& c : n)
        if (c == '\\' || c == '/') c = '_';
    std::string path = tw::machinePath("run/ports/" + n);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return HRESULT_FROM_WIN32(ERROR_NO_SYSTEM_RESOURCES);
    if (unixConnect(fd, path) != 0) {
        // errno is saved because the close below may change it.
        int e = errno;
        ::close(fd);
        // A port the caller may not even reach is refused like one it may not use.
        return e == EACCES || e == EPERM ? E_ACCESSDENIED : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    // Header and context travel in one buffer because a seqpacket socket keeps packet boundaries:
    // one send is one request for the receiver.
    std::vector<uint8_t> req(sizeof(wire::ConnectRequest) + wSizeOfContext);
    wire::ConnectRequest h{wire::kConnectMagic, wire::kVersion, wSizeOfContext, (uint32_t)currentThreadId()};
    std::memcpy(req.data(), &h, sizeof(h));
    if (wSizeOfContext) std::memcpy(req.data() + sizeof(h), lpContext, wSizeOfContext);
    // Bounds the wait for the answer to 30 seconds, so a port that accepts the connection but
    // stays silent cannot block the caller forever.
    struct timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    wire::ConnectReply reply{};
    // The answer is read even when sending failed: a refusing port may have
    // answered and closed already.
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // A timeout, a closed connection, a short packet and a wrong magic all count as no such port.
    // The status is looked at only after these checks, since reply would otherwise hold no real
    // answer.
    if (::recv(fd, &reply, sizeof(reply), 0) != (ssize_t)sizeof(reply) || reply.magic != wire::kAcceptMagic) {
        ::close(fd);
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    if (!NT_SUCCESS(reply.status)) {
        ::close(fd);
        return hresultFromStatus(reply.status);
    }
    // A zero time removes the limit again. The same socket later carries message replies, and a
    // driver may take longer than 30 seconds over one.
    struct timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    // From here the client object owns the socket, and its destructor does the closing.
    auto* client = new PortClient();
    client->fd = fd;
    *hPort = tw::makeHandle(client);
    return S_OK;
}

HRESULT WINAPI FilterSendMessage(HANDLE hPort, LPVOID lpInBuffer, DWORD dwInBufferSize, LPVOID lpOutBuffer,
                                 DWORD dwOutBufferSize, LPDWORD lpBytesReturned)
{
    if (!lpBytesReturned) return E_INVALIDARG;
    *lpBytesReturned = 0;
    tw::Ref<PortClient> client(tw::refHandleAs<PortClient>(hPort));
    if (!client) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    if ((lpInBuffer && dwInBufferSize > wire::kMaxBuffer) || (lpOutBuffer && dwOutBufferSize > wire::kMaxBuffer))
        return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
    // Nothing is built or allocated per call: the header and the caller's
    // input go out as they are.
    const wire::MessageHeader m = wire::messageHeader(
        lpInBuffer ? dwInBufferSize : 0, lpInBuffer != nullptr, lpOutBuffer ? dwOutBufferSize : 0,
        lpOutBuffer != nullptr, (uint64_t)(uintptr_t)lpOutBuffer, (uint32_t)GetCurrentThreadId(), false);
    std::lock_guard<Turns> turn(client->turns);
    if (!wire::sendMessage(client->fd, m, lpInBuffer)) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    wire::ReplyHeader h;
    // The output lands in the caller's buffer as it comes. A failure means
    // the driver is gone (unloaded, or it closed this connection).
    if (!wire::recvReply(client->fd, h, lpOutBuffer, lpOutBuffer ? dwOutBufferSize : 0))
        return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    *lpBytesReturned = h.bytes;
    return hresultFromStatus(h.status);
}

// Takes the volume list, delivers its first entry and creates the find handle only if that worked.
// After a failure there is nothing to close: the caller gets INVALID_HANDLE_VALUE.
HRESULT WINAPI FilterVolumeFindFirst(FILTER_VOLUME_INFORMATION_CLASS dwInformationClass, LPVOID lpBuffer,
                                     DWORD dwBufferSize, LPDWORD lpBytesReturned, PHANDLE lpVolumeFind)
{
    if (!lpBytesReturned || !lpVolumeFind) return E_INVALIDARG;
    *lpVolumeFind = INVALID_HANDLE_VALUE;
    *lpBytesReturned = 0;
    auto* find = new VolumeFind();
    find->volumes = tw::listVolumes();
    if (find->volumes.empty()) {
        // No handle owns the object yet, so its reference has to be dropped by hand on each early
        // return.
        find->release();
        return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
    }
    HRESULT hr = fillVolume(find->volumes[0], dwInformationClass, lpBuffer, dwBufferSize, lpBytesReturned);
    if (FAILED(hr)) {
        find->release();
        return hr;
    }
    // Entry 0 has just been delivered.
    find->next = 1;
    *lpVolumeFind = tw::makeHandle(find);
    return S_OK;
}

HRESULT WINAPI FilterVolumeFindNext(HANDLE hVolumeFind, FILTER_VOLUME_INFORMATION_CLASS dwInformationClass,
                                    LPVOID lpBuffer, DWORD dwBufferSize, LPDWORD lpBytesReturned)
{
    if (!lpBytesReturned) return E_INVALIDARG;
    *lpBytesReturned = 0;
    tw::Ref<VolumeFind> find(tw::refHandleAs<VolumeFind>(hVolumeFind));
    if (!find) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    if (find->next >= find->volumes.size()) return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
    HRESULT hr = fillVolume(find->volumes[find->next], dwInformationClass, lpBuffer, dwBufferSize, lpBytesReturned);
    // The position moves only on success, so a caller whose buffer was too small can retry with a
    // larger one and get the same volume.
    if (SUCCEEDED(hr)) ++find->next;
    return hr;
}

HRESULT WINAPI FilterVolumeFindClose(HANDLE hVolumeFind)
{
    // Looking the handle up by type first keeps this call from closing a handle of another kind.
    tw::Ref<VolumeFind> find(tw::refHandleAs<VolumeFind>(hVolumeFind));
    if (!find) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    tw::closeHandle(hVolumeFind);
    return S_OK;
}

// Finds the volume whose device name matches and copies its DOS name. The buffer size counts
// characters including the terminator, so "C:" needs 3; FilterAttach counts bytes instead.
HRESULT WINAPI FilterGetDosName(LPCWSTR lpVolumeName, LPWSTR lpDosName, DWORD dwDosNameBufferSize)
{
    if (!lpVolumeName || !lpDosName) return E_INVALIDARG;
    // Trailing backslashes are dropped so that "\Device\HarddiskVolume1\" matches too; a lone
    // backslash is kept.
    std::u16string name((const char16_t*)lpVolumeName);
    while (name.size() > 1 && name.back() == u'\\') name.pop_back();
    for (const tw::Volume& v : tw::listVolumes()) {
        if (!tw::equalsNoCase(v.deviceName, name)) continue;
        if (dwDosNameBufferSize < v.dosName.size() + 1) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(lpDosName, v.dosName.c_str(), (v.dosName.size() + 1) * 2);
        return S_OK;
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

// Attaches through controlAttach and, if the caller wants it, copies out the name of the instance
// created. The requested instance name is not used. A null or zero-length output buffer skips the
// copy and is no error.
HRESULT WINAPI FilterAttach(LPCWSTR lpFilterName, LPCWSTR lpVolumeName, LPCWSTR lpInstanceName,
                            DWORD dwCreatedInstanceNameLength, LPWSTR lpCreatedInstanceName)
{
    (void)lpInstanceName;
    if (!lpFilterName || !lpVolumeName) return E_INVALIDARG;
    std::u16string created;
    NTSTATUS st = controlAttach((const char16_t*)lpFilterName, (const char16_t*)lpVolumeName, &created);
    if (NT_SUCCESS(st) && lpCreatedInstanceName && dwCreatedInstanceNameLength) {
        // The length is in bytes, as on Windows.
        size_t room = dwCreatedInstanceNameLength / 2;
        // An equal count would leave no space for the terminator: 20 bytes give room 10, which
        // holds at most 9 characters.
        if (room <= created.size()) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(lpCreatedInstanceName, created.c_str(), (created.size() + 1) * 2);
    }
    return hresultFromStatus(st);
}

// Identifies the attachment by filter and volume alone; the instance name has no effect on which
// one is detached.
HRESULT WINAPI FilterDetach(LPCWSTR lpFilterName, LPCWSTR lpVolumeName, LPCWSTR lpInstanceName)
{
    (void)lpInstanceName;
    if (!lpFilterName || !lpVolumeName) return E_INVALIDARG;
    return hresultFromStatus(controlDetach((const char16_t*)lpFilterName, (const char16_t*)lpVolumeName));
}
