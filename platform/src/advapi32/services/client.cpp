// The managing calls: every SC_HANDLE is a connection of its own to svcmgr,
// so svcmgr knows which handles are open (a service marked for delete goes
// when the last one closes) and a process that ends closes its handles.
#include <winsvc.h>

#include <cstring>
#include <mutex>
#include <unistd.h>

#include "tw/object.h"
#include "tw/scm_client.h"
#include "tw/text.h"
#include "tw/svcwire.h"

namespace {

// Sets the last error and gives the failure result, for the many early refusals.
BOOL fail(DWORD error)
{
    tw::setLastError(error);
    return FALSE;
}

SC_HANDLE failHandle(DWORD error)
{
    tw::setLastError(error);
    return nullptr;
}

// The object behind an SC_HANDLE. It owns its socket, and its kind, manager or service, is fixed
// at construction.
class ScHandle : public tw::Object {
public:
    ScHandle(int fd, bool manager) : fd_(fd), manager_(manager) {}
    ~ScHandle() override { ::close(fd_); }
    bool isManager() const { return manager_; }

    // One request, one reply; false with RPC_S_SERVER_UNAVAILABLE when svcmgr is gone.
    bool call(const tw::scm::Writer& w, std::string& reply)
    {
        // Held across both send and receive, so two threads on one handle cannot take each other's
        // replies. A long request, such as a wait for a status, therefore holds up other calls on
        // the same handle.
        std::lock_guard<std::mutex> g(lock_);
        if (tw::scm::sendMessage(fd_, w) && tw::scm::recvMessage(fd_, reply)) return true;
        tw::setLastError(RPC_S_SERVER_UNAVAILABLE);
        return false;
    }

private:
    std::mutex lock_;
    int fd_;
    bool manager_;
};

// Gives a reference the caller must release, or null with the last error set. A handle of the
// other kind counts as invalid, so a service call cannot run on a manager handle.
ScHandle* refAs(SC_HANDLE h, bool manager)
{
    ScHandle* o = tw::refHandleAs<ScHandle>(reinterpret_cast<HANDLE>(h));
    if (o && o->isManager() != manager) {
        // The lookup already took a reference, which must go back before the pointer is dropped.
        o->release();
        o = nullptr;
    }
    if (!o) tw::setLastError(ERROR_INVALID_HANDLE);
    return o;
}

// Sends a request on a handle; on success `r` is positioned after the error
// code, which was NO_ERROR. Otherwise the last error is set and false returned.
bool request(SC_HANDLE h, bool manager, const tw::scm::Writer& w, tw::scm::Reader& r)
{
    // Keeps the object, and so its socket, alive until the reply is in, even if another thread
    // closes the handle meanwhile.
    tw::Ref<ScHandle> o(refAs(h, manager));
    if (!o) return false;
    std::string body;
    if (!o->call(w, body)) return false;
    r = tw::scm::Reader(std::move(body));
    uint32_t err = 0;
    // A reply too short to hold an error code is treated like a lost server.
    if (!r.u32(err)) err = RPC_S_SERVER_UNAVAILABLE;
    if (err != NO_ERROR) {
        tw::setLastError(err);
        return false;
    }
    return true;
}

// Opens a new connection and sends the request that makes it a handle.
SC_HANDLE openConnection(const tw::scm::Writer& w, bool manager)
{
    int fd = tw::scm::connectTo(tw::scmSocketPath());
    if (fd < 0) return failHandle(RPC_S_SERVER_UNAVAILABLE);
    // From here the object owns the socket, so the failure paths release the object and must not
    // close `fd` themselves.
    auto* o = new ScHandle(fd, manager);
    std::string body;
    // call() has already set the last error.
    if (!o->call(w, body)) {
        o->release();
        return nullptr;
    }
    tw::scm::Reader r(std::move(body));
    uint32_t err = 0;
    if (!r.u32(err)) err = RPC_S_SERVER_UNAVAILABLE;
    if (err != NO_ERROR) {
        o->release();
        tw::setLastError(err);
        return nullptr;
    }
    // The reference from `new` passes to the handle, so it is not released here.
    return reinterpret_cast<SC_HANDLE>(tw::makeHandle(o));
}

// A double-NUL-terminated list, as lpDependencies is, joined with '/' for the wire
// (a character no service or group name may hold).
std::string multiToWire(LPCWSTR multi)
{
    std::string out;
    // A null list and an empty one both give "". A caller for whom they differ must send that
    // separately, as ChangeServiceConfigW does.
    if (!multi) return out;
    // Each step skips one string and its NUL, and the empty string at the end stops the loop.
    // "A\0B\0\0" becomes "A/B".
    for (LPCWSTR p = multi; *p; p += tw::wlen(p) + 1) {
        if (!out.empty()) out.push_back('/');
        out += tw::narrow(p);
    }
    return out;
}

// Packs strings after a fixed structure, as the QUERY_SERVICE_CONFIGW family does.
class Packer {
public:
    // Nothing here checks bounds: the caller must add up sizeOf for all strings and compare the
    // total with the buffer before the first put.
    Packer(BYTE* buffer, size_t fixed) : base_(buffer), used_(fixed) {}
    // Bytes, with the final NUL: "abc" takes (3 + 1) * 2 = 8.
    static size_t sizeOf(const std::u16string& s) { return (s.size() + 1) * sizeof(WCHAR); }
    LPWSTR put(const std::u16string& s)
    {
        auto* dst = reinterpret_cast<LPWSTR>(base_ + used_);
        // The copy goes by length, not up to the first NUL, so a list with NULs inside is packed
        // whole.
        std::memcpy(dst, s.c_str(), sizeOf(s));
        used_ += sizeOf(s);
        return dst;
    }

private:
    BYTE* base_;
    size_t used_;
};

std::u16string wireToMulti(const std::string& wire)
{
    // "a/b" -> "a\0b\0" (the packer adds the final NUL).
    std::u16string out;
    // An empty list stays empty and is packed as a single NUL.
    if (wire.empty()) return out;
    for (char16_t ch : tw::widen(wire)) out.push_back(ch == u'/' ? u'\0' : ch);
    out.push_back(u'\0');
    return out;
}

}  // namespace

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access)
{
    if (machine && *machine) {  // only the local machine is served
        tw::setLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    // A null database name means the active one.
    if (database && !tw::equalsNoCase(database, SERVICES_ACTIVE_DATABASEW))
        return failHandle(ERROR_DATABASE_DOES_NOT_EXIST);
    tw::scm::Writer w;
    w.u32(tw::scm::OpOpenManager).u32(access);
    return openConnection(w, true);
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access)
{
    // The manager handle is only checked for its kind. The request goes out on a new connection,
    // which becomes the service handle.
    tw::Ref<ScHandle> m(refAs(manager, true));
    if (!m) return nullptr;
    if (!name) return failHandle(ERROR_INVALID_ADDRESS);
    tw::scm::Writer w;
    w.u32(tw::scm::OpOpenService).wstr(name).u32(access);
    return openConnection(w, false);
}

SC_HANDLE WINAPI CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display, DWORD access, DWORD type,
                                DWORD start, DWORD errorControl, LPCWSTR binaryPath, LPCWSTR group, LPDWORD tagId,
                                LPCWSTR dependencies, LPCWSTR startName, LPCWSTR password)
{
    (void)password;  // services run as the account svcmgr runs as; a password is never kept
    tw::Ref<ScHandle> m(refAs(manager, true));
    if (!m) return nullptr;
    if (!name || !binaryPath) return failHandle(ERROR_INVALID_ADDRESS);
    if (tagId) {  // tags are given out only to boot and system drivers in a group; we have none
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    tw::scm::Writer w;
    // The order of the fields is the wire format, so a change here needs the same change where
    // svcmgr reads them.
    w.u32(tw::scm::OpCreateService).wstr(name).wstr(display).u32(access).u32(type).u32(start).u32(errorControl)
        .wstr(binaryPath).wstr(group).str(multiToWire(dependencies)).wstr(startName);
    return openConnection(w, false);
}

BOOL WINAPI ChangeServiceConfigW(SC_HANDLE service, DWORD type, DWORD start, DWORD errorControl, LPCWSTR binaryPath,
                                 LPCWSTR group, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR startName,
                                 LPCWSTR password, LPCWSTR display)
{
    (void)password;  // never kept, as in CreateServiceW
    if (tagId) return fail(ERROR_INVALID_PARAMETER);
    tw::scm::Writer w;
    w.u32(tw::scm::OpChangeConfig).u32(type).u32(start).u32(errorControl);
    // Each optional string follows a 0 or 1, because null means leave as it is while an empty
    // string is a new value. Without the flag, a null dependency list would look like a request to
    // clear it.
    w.u32(binaryPath ? 1 : 0).wstr(binaryPath);
    w.u32(group ? 1 : 0).wstr(group);
    w.u32(dependencies ? 1 : 0).str(multiToWire(dependencies));
    w.u32(startName ? 1 : 0).wstr(startName);
    w.u32(display ? 1 : 0).wstr(display);
    // Only a placeholder for request() to replace; the reply holds nothing more that is needed
    // here.
    tw::scm::Reader r("");
    return request(service, false, w, r) ? TRUE : FALSE;
}

BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE service, DWORD level, LPVOID info)
{
    if (level != SERVICE_CONFIG_DESCRIPTION) return fail(ERROR_INVALID_LEVEL);
    if (!info) return fail(ERROR_INVALID_ADDRESS);
    // A null description leaves it as it is; an empty one removes it.
    LPCWSTR text = static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription;
    tw::scm::Writer w;
    w.u32(tw::scm::OpSetDescription).u32(text ? 1 : 0).wstr(text);
    tw::scm::Reader r("");
    return request(service, false, w, r) ? TRUE : FALSE;
}

// Callers usually ask twice, first for the size and then for the text. Each call queries svcmgr
// anew, so the size can change in between and the second call can fail for space too.
BOOL WINAPI QueryServiceConfig2W(SC_HANDLE service, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed)
{
    if (level != SERVICE_CONFIG_DESCRIPTION) return fail(ERROR_INVALID_LEVEL);
    if (!needed) return fail(ERROR_INVALID_ADDRESS);
    tw::scm::Writer w;
    w.u32(tw::scm::OpQueryDescription);
    tw::scm::Reader r("");
    if (!request(service, false, w, r)) return FALSE;
    // Tells a service without a description, which gives a null pointer, from one whose
    // description is empty.
    uint32_t has = 0;
    std::string text;
    r.u32(has);
    r.str(text);
    std::u16string wide = tw::widen(text);
    // With 8-byte pointers, the description "Web" needs 8 + (3 + 1) * 2 = 16 bytes.
    size_t total = sizeof(SERVICE_DESCRIPTIONW) + (has ? Packer::sizeOf(wide) : 0);
    *needed = DWORD(total);
    // The size has been stored by now, so a null buffer serves to ask for it.
    if (!buffer || size < total) return fail(ERROR_INSUFFICIENT_BUFFER);
    auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer);
    Packer p(buffer, sizeof(SERVICE_DESCRIPTIONW));
    d->lpDescription = has ? p.put(wide) : nullptr;
    return TRUE;
}

BOOL WINAPI StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv)
{
    tw::scm::Writer w;
    // A null `argv` sends a count of 0 whatever `argc` says, so the count matches the strings that
    // follow.
    w.u32(tw::scm::OpStart).u32(argv ? argc : 0);
    for (DWORD i = 0; argv && i < argc; ++i) w.wstr(argv[i]);
    tw::scm::Reader r("");
    return request(service, false, w, r) ? TRUE : FALSE;
}

BOOL WINAPI ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status)
{
    if (!status) return fail(ERROR_INVALID_ADDRESS);
    tw::scm::Writer w;
    w.u32(tw::scm::OpControl).u32(control);
    // Uses call() directly, because request() gives up the reply as soon as it sees an error code,
    // and the status behind it is wanted here.
    tw::Ref<ScHandle> o(refAs(service, false));
    if (!o) return FALSE;
    std::string body;
    if (!o->call(w, body)) return FALSE;
    // The status comes back on failure too (a control the state cannot take,
    // a handler that refused), as callers look at it either way.
    tw::scm::Reader r(std::move(body));
    uint32_t err = 0;
    SERVICE_STATUS s{};
    // The caller's status is written only once the whole reply has been read.
    if (!r.u32(err) || !r.status(s)) return fail(RPC_S_SERVER_UNAVAILABLE);
    *status = s;
    if (err != NO_ERROR) {
        tw::setLastError(err);
        return FALSE;
    }
    return TRUE;
}

namespace {

// Shared by both status queries. `out` is filled only on success; otherwise the last error is set.
bool queryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS& out)
{
    tw::scm::Writer w;
    w.u32(tw::scm::OpQueryStatus);
    tw::scm::Reader r("");
    if (!request(service, false, w, r)) return false;
    SERVICE_STATUS s{};
    uint32_t pid = 0, flags = 0;
    if (!r.status(s) || !r.u32(pid) || !r.u32(flags)) return fail(RPC_S_SERVER_UNAVAILABLE);
    // SERVICE_STATUS_PROCESS begins with the same seven DWORDs as SERVICE_STATUS, so the first 28
    // bytes can be copied as a block. Process id and flags follow them.
    std::memcpy(&out, &s, sizeof(s));
    out.dwProcessId = pid;
    out.dwServiceFlags = flags;
    return true;
}

}  // namespace

BOOL WINAPI QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status)
{
    if (!status) return fail(ERROR_INVALID_ADDRESS);
    SERVICE_STATUS_PROCESS p{};
    if (!queryStatus(service, p)) return FALSE;
    // The same shared beginning, used the other way: process id and flags are cut off.
    std::memcpy(status, &p, sizeof(SERVICE_STATUS));
    return TRUE;
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size, LPDWORD needed)
{
    if (level != SC_STATUS_PROCESS_INFO) return fail(ERROR_INVALID_LEVEL);
    if (!needed) return fail(ERROR_INVALID_ADDRESS);
    *needed = sizeof(SERVICE_STATUS_PROCESS);
    // The size is fixed, so a call that only asks for it ends here without a request to svcmgr.
    if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) return fail(ERROR_INSUFFICIENT_BUFFER);
    SERVICE_STATUS_PROCESS p{};
    if (!queryStatus(service, p)) return FALSE;
    // Copied bytewise, since a caller's byte buffer need not be aligned for the structure.
    std::memcpy(buffer, &p, sizeof(p));
    return TRUE;
}

BOOL WINAPI QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD size, LPDWORD needed)
{
    if (!needed) return fail(ERROR_INVALID_ADDRESS);
    tw::scm::Writer w;
    w.u32(tw::scm::OpQueryConfig);
    tw::scm::Reader r("");
    if (!request(service, false, w, r)) return FALSE;
    uint32_t type = 0, start = 0, errorControl = 0, tag = 0;
    std::string binaryPath, group, dependencies, startName, display;
    // Reads must follow the order in which svcmgr writes the fields. A reply cut short anywhere
    // fails as a whole, before any output is written.
    if (!r.u32(type) || !r.u32(start) || !r.u32(errorControl) || !r.str(binaryPath) || !r.str(group)
        || !r.u32(tag) || !r.str(dependencies) || !r.str(startName) || !r.str(display)) {
        tw::setLastError(RPC_S_SERVER_UNAVAILABLE);
        return FALSE;
    }
    // The indexes are used again below when the strings are packed, so the order here and there
    // must agree.
    std::u16string strings[5] = {tw::widen(binaryPath), tw::widen(group), wireToMulti(dependencies),
                                 tw::widen(startName), tw::widen(display)};
    size_t total = sizeof(QUERY_SERVICE_CONFIGW);
    // With 8-byte pointers the structure takes 64 bytes, so five empty strings make 64 + 5 * 2 =
    // 74.
    for (auto& s : strings) total += Packer::sizeOf(s);
    *needed = DWORD(total);
    if (!config || size < total) return fail(ERROR_INSUFFICIENT_BUFFER);
    // The strings land right behind the structure and its pointers lead into the same buffer, so
    // the caller must keep that buffer in place while using them.
    Packer p(reinterpret_cast<BYTE*>(config), sizeof(QUERY_SERVICE_CONFIGW));
    config->dwServiceType = type;
    config->dwStartType = start;
    config->dwErrorControl = errorControl;
    config->dwTagId = tag;
    config->lpBinaryPathName = p.put(strings[0]);
    config->lpLoadOrderGroup = p.put(strings[1]);
    config->lpDependencies = p.put(strings[2]);
    config->lpServiceStartName = p.put(strings[3]);
    config->lpDisplayName = p.put(strings[4]);
    return TRUE;
}

// Hands out the list in pages. The whole list is fetched on every call and `resume` is merely an
// index into it, so services that come or go between calls can shift the pages.
BOOL WINAPI EnumServicesStatusW(SC_HANDLE manager, DWORD type, DWORD state, LPENUM_SERVICE_STATUSW services,
                                DWORD size, LPDWORD needed, LPDWORD returned, LPDWORD resume)
{
    if (!needed || !returned) return fail(ERROR_INVALID_ADDRESS);
    *needed = 0;
    *returned = 0;
    tw::scm::Writer w;
    w.u32(tw::scm::OpEnum).u32(type).u32(state);
    tw::scm::Reader r("");
    if (!request(manager, true, w, r)) return FALSE;
    struct Entry {
        std::u16string name, display;
        SERVICE_STATUS status;
    };
    std::vector<Entry> all;
    uint32_t count = 0;
    r.u32(count);
    // Stops once a read has failed, so a count larger than the reply holds does not keep the loop
    // going. Entries read up to then are kept.
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
        std::string n, d;
        SERVICE_STATUS s{};
        if (r.str(n) && r.str(d) && r.status(s)) all.push_back({tw::widen(n), tw::widen(d), s});
    }
    size_t first = resume ? *resume : 0;
    // A resume index beyond the end yields no entries and success.
    if (first > all.size()) first = all.size();
    // Fixed entries first, their strings packed from the end of the buffer.
    size_t fit = 0, used = 0;
    for (size_t i = first; i < all.size(); ++i) {
        size_t one = sizeof(ENUM_SERVICE_STATUSW) + Packer::sizeOf(all[i].name) + Packer::sizeOf(all[i].display);
        // The last condition ends the page at the first entry that does not fit, even if a later
        // one would, as resuming by index needs an unbroken run. With entries of 60, 200 and 50
        // bytes and room for 120, only the first is returned and `needed` becomes 250, the bytes
        // still to come.
        if (services && used + one <= size && fit == i - first) {
            used += one;
            ++fit;
        } else {
            *needed += DWORD(one);
        }
    }
    BYTE* base = reinterpret_cast<BYTE*>(services);
    // Entries grow up from the start and strings down from the end. They cannot meet, because
    // `used` counted both and stayed within `size`. With a size of 200, the name "abc" goes to
    // offset 192 and an empty display name to 190.
    size_t tail = size;
    for (size_t k = 0; k < fit; ++k) {
        Entry& e = all[first + k];
        ENUM_SERVICE_STATUSW& out = services[k];
        tail -= Packer::sizeOf(e.name);
        out.lpServiceName = reinterpret_cast<LPWSTR>(base + tail);
        std::memcpy(out.lpServiceName, e.name.c_str(), Packer::sizeOf(e.name));
        tail -= Packer::sizeOf(e.display);
        out.lpDisplayName = reinterpret_cast<LPWSTR>(base + tail);
        std::memcpy(out.lpDisplayName, e.display.c_str(), Packer::sizeOf(e.display));
        out.ServiceStatus = e.status;
    }
    *returned = DWORD(fit);
    // Reported as a failure although the entries in the buffer are valid. With five services and
    // three returned from index 0, `resume` becomes 3.
    if (first + fit < all.size()) {
        if (resume) *resume = DWORD(first + fit);
        tw::setLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    // Zero tells the caller that the list is finished.
    if (resume) *resume = 0;
    return TRUE;
}

// The handle stays open after this and must still be closed.
BOOL WINAPI DeleteService(SC_HANDLE service)
{
    tw::scm::Writer w;
    w.u32(tw::scm::OpDelete);
    tw::scm::Reader r("");
    return request(service, false, w, r) ? TRUE : FALSE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE handle)
{
    // Looked up without refAs, since either kind of handle may be closed here.
    tw::Ref<ScHandle> o(tw::refHandleAs<ScHandle>(reinterpret_cast<HANDLE>(handle)));
    if (!o) return fail(ERROR_INVALID_HANDLE);
    // Closing is a request of its own, so a service marked for delete is gone
    // by the time the last CloseServiceHandle returns.
    tw::scm::Writer w;
    w.u32(tw::scm::OpClose);
    std::string ignored;
    // The result is ignored so that the local handle is closed even when svcmgr is gone.
    o->call(w, ignored);
    // `o` still holds a reference, so the socket outlives this call and closes at the earliest on
    // return.
    return tw::closeHandle(reinterpret_cast<HANDLE>(handle)) ? TRUE : FALSE;
}

// The waiting is done by svcmgr: one request carries the wanted state and the timeout, and the
// reply ends the wait. There is no polling and no separate time limit on this side.
bool tw::scmWaitForStatus(SC_HANDLE service, DWORD state, DWORD timeoutMs, SERVICE_STATUS* status)
{
    tw::scm::Writer w;
    w.u32(tw::scm::OpWaitStatus).u32(state).u32(timeoutMs);
    tw::Ref<ScHandle> o(refAs(service, false));
    if (!o) return false;
    std::string body;
    if (!o->call(w, body)) return false;
    tw::scm::Reader r(std::move(body));
    uint32_t err = 0;
    SERVICE_STATUS s{};
    if (!r.u32(err)) return fail(RPC_S_SERVER_UNAVAILABLE);
    // Filled in even when an error code came back, so the caller can see the state reached. A
    // reply without a status is no failure by itself and leaves the caller's copy unchanged.
    if (r.status(s) && status) *status = s;
    if (err != NO_ERROR) {
        tw::setLastError(err);
        return false;
    }
    return true;
}
