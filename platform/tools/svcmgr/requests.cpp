// svcmgr's requests: one handler per operation of the wire, found in a table.
#include <algorithm>

#include "manager.h"
#include "tw/text.h"

namespace svcmgr {

using tw::scm::Reader;
using tw::scm::Writer;

namespace {

// What anyone may ask for; everything else is root's (the System account's).
constexpr DWORD kManagerRead = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS
                               | READ_CONTROL;
// checkOpen turns a non-root caller down when the mapped rights hold a bit outside this set. Such
// a caller who asks for maximum-allowed is granted exactly this set.
constexpr DWORD kServiceRead = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS
                               | SERVICE_INTERROGATE | READ_CONTROL;
constexpr DWORD kMaximumAllowed = 0x02000000;

// Turns the access asked for into plain rights: maximum-allowed is replaced first, then the
// generic bits add their rights, then a mask strips those bits. GENERIC_READ (0x80000000) adds
// 0x4, 0x10 and 0x20000; with the connect right 0x1 the result is 0x20015, the same as
// kManagerRead.
DWORD mapManagerAccess(DWORD a, bool root)
{
    // Assigns instead of adding, so other bits sent along with maximum-allowed are dropped. A
    // non-root caller thus ends up with the read set instead of being refused.
    if (a & kMaximumAllowed) a = root ? DWORD(SC_MANAGER_ALL_ACCESS) : kManagerRead;
    if (a & GENERIC_READ) a |= SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
    if (a & GENERIC_WRITE) a |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | READ_CONTROL;
    if (a & GENERIC_EXECUTE) a |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK | READ_CONTROL;
    if (a & GENERIC_ALL) a |= SC_MANAGER_ALL_ACCESS;
    // Keeping the low 24 bits removes the generic bits (28 to 31), which openManager would
    // otherwise take for rights beyond reading. Connect is added even when nothing was asked for,
    // so an access of 0 gives 1.
    return (a & 0x00FFFFFF & ~kMaximumAllowed) | SC_MANAGER_CONNECT;
}

// Works like mapManagerAccess with the service rights, but adds nothing at the end: an access of 0
// stays 0, and the handle opens without rights.
DWORD mapServiceAccess(DWORD a, bool root)
{
    if (a & kMaximumAllowed) a = root ? DWORD(SERVICE_ALL_ACCESS) : kServiceRead;
    if (a & GENERIC_READ) a |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE
                               | SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;
    if (a & GENERIC_WRITE) a |= SERVICE_CHANGE_CONFIG | READ_CONTROL;
    // Start, stop and the others lie outside kServiceRead, so a generic execute request from a
    // non-root caller fails as a whole in checkOpen.
    if (a & GENERIC_EXECUTE) a |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE
                                  | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;
    if (a & GENERIC_ALL) a |= SERVICE_ALL_ACCESS;
    return a & 0x00FFFFFF & ~kMaximumAllowed;
}

// The right a caller of ControlService needs for a control; 0 when callers may not send it.
DWORD rightFor(DWORD control)
{
    // Both shutdown controls need the stop right, and a parameter change needs the pause right. A
    // user-defined control such as 200 falls in 128 to 255 and has a right of its own, while
    // SERVICE_CONTROL_SESSIONCHANGE (14) gives 0: it reaches services through sessionChange
    // instead.
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN: return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE: return SERVICE_INTERROGATE;
    default: return (control >= 128 && control <= 255) ? DWORD(SERVICE_USER_DEFINED_CONTROL) : 0;
    }
}

// Writes the form that splitDependencies reads: a and b become "a/b", an empty list an empty
// string. A name holding a slash would come back as two.
std::string joinDependencies(const std::vector<std::u16string>& deps)
{
    std::string out;
    for (auto& d : deps) {
        if (!out.empty()) out.push_back('/');
        out += tw::narrow(d);
    }
    return out;
}

// Creation and configuration changes check names against the others and
// write as one step.
std::mutex& configuring()
{
    // Made on first use, which the language keeps thread-safe. createService takes lock_ while it
    // holds this mutex, so code that already holds lock_ must not ask for this one, or the two
    // could deadlock.
    static std::mutex m;
    return m;
}

// Empty parts are skipped: "a//b" gives a from 0 to 1, nothing at 2, then b from 3 to the end.
// After the last part pos becomes size + 1, which ends the loop.
std::vector<std::u16string> splitDependencies(const std::string& wire)
{
    std::vector<std::u16string> out;
    for (size_t pos = 0; pos < wire.size();) {
        size_t end = wire.find('/', pos);
        if (end == std::string::npos) end = wire.size();
        if (end > pos) out.push_back(tw::widen(wire.substr(pos, end - pos)));
        pos = end + 1;
    }
    return out;
}

// Checks a configuration as it is to be written (and fills in the account);
// NO_ERROR or the error CreateServiceW / ChangeServiceConfigW fail with.
DWORD checkConfig(ServiceConfig& cfg)
{
    // The interactive flag may accompany the two win32 types, so it is taken off before they are
    // compared. Drivers are compared by the full type, so a driver type carrying the flag is
    // refused.
    DWORD base = cfg.type & ~DWORD(SERVICE_INTERACTIVE_PROCESS);
    bool win32 = base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
    bool driver = cfg.type == SERVICE_KERNEL_DRIVER || cfg.type == SERVICE_FILE_SYSTEM_DRIVER;
    // The numbers are unsigned, so upper bounds are enough. Boot (0) and system (1) start lie
    // below SERVICE_AUTO_START (2) and are left to drivers; a win32 service with start 1 is
    // refused.
    if ((!win32 && !driver) || cfg.start > SERVICE_DISABLED || cfg.errorControl > SERVICE_ERROR_CRITICAL
        || (cfg.start < SERVICE_AUTO_START && !driver) || cfg.imagePath.empty())
        return ERROR_INVALID_PARAMETER;
    if (driver) {
        cfg.objectName.clear();  // drivers run under no account
    } else if (cfg.objectName.empty()) {
        cfg.objectName = u"LocalSystem";
    } else if (!tw::equalsNoCase(cfg.objectName, u"LocalSystem") && !tw::equalsNoCase(cfg.objectName, u".\\LocalSystem")
               && !tw::equalsNoCase(cfg.objectName, u"NT AUTHORITY\\SYSTEM")) {
        return ERROR_INVALID_SERVICE_ACCOUNT;  // every service runs as svcmgr's own account
    }
    // Names and display names share one space, as on Windows.
    for (auto& other : listServices()) {
        // On a change, the stored entry of the service itself is in the list; without this skip
        // its own display name would count as a duplicate. On creation the caller has already
        // turned down a name that exists.
        if (tw::equalsNoCase(other.name, cfg.name)) continue;
        // If a service Foo is displayed as "Foo Service", no other service may use either text as
        // its display name, nor "Foo Service" as its name.
        if (tw::equalsNoCase(other.displayName, cfg.displayName) || tw::equalsNoCase(other.name, cfg.displayName)
            || tw::equalsNoCase(other.displayName, cfg.name))
            return ERROR_DUPLICATE_SERVICE_NAME;
    }
    return NO_ERROR;
}

void answer(Writer& reply, DWORD error) { reply.u32(error); }

// The checks OpenService and CreateService share: the name, and what the
// caller may ask for. NO_ERROR with the name and the rights granted.
DWORD checkOpen(bool root, const std::string& name, DWORD access, std::u16string& wname, DWORD& granted)
{
    wname = tw::widen(name);
    // The name comes before the rights, so a bad name gives ERROR_INVALID_NAME whatever access was
    // asked for.
    if (!validServiceName(wname)) return ERROR_INVALID_NAME;
    granted = mapServiceAccess(access, root);
    // One right too many refuses the whole request; the access is not cut down to what would be
    // allowed.
    if (!root && (granted & ~kServiceRead)) return ERROR_ACCESS_DENIED;
    return NO_ERROR;
}

}  // namespace

// Finds the operation in the table and calls its handler, which reads the rest of the message from
// r and writes the reply, error code first. Handlers marked onService use c.service without a null
// test, so a new operation that does the same must be marked true.
void Manager::handleRequest(Conn& c, uint32_t op, Reader& r, Writer& reply)
{
    struct Entry {
        uint32_t op;
        bool onService;  // needs an open service handle
        Handler handle;
    };
    static const Entry table[] = {
        {tw::scm::OpOpenManager, false, &Manager::openManager},
        {tw::scm::OpOpenService, false, &Manager::openService},
        {tw::scm::OpCreateService, false, &Manager::createService},
        {tw::scm::OpClose, false, &Manager::closeHandle},
        {tw::scm::OpShutdown, false, &Manager::askShutdown},
        {tw::scm::OpSessionChange, false, &Manager::sessionChange},
        {tw::scm::OpEnum, false, &Manager::enumerate},
        {tw::scm::OpStart, true, &Manager::start},
        {tw::scm::OpControl, true, &Manager::sendControl},
        {tw::scm::OpQueryStatus, true, &Manager::queryStatus},
        {tw::scm::OpWaitStatus, true, &Manager::waitStatus},
        {tw::scm::OpQueryConfig, true, &Manager::queryConfig},
        {tw::scm::OpSetDescription, true, &Manager::setDescription},
        {tw::scm::OpChangeConfig, true, &Manager::changeConfig},
        {tw::scm::OpQueryDescription, true, &Manager::queryDescription},
        {tw::scm::OpDelete, true, &Manager::markForDelete},
    };
    auto it = std::find_if(std::begin(table), std::end(table), [op](const Entry& e) { return e.op == op; });
    // Without a service handle any other operation is on a handle the caller does not have.
    if (it == std::end(table) || (it->onService && !c.service))
        return answer(reply, c.service ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
    (this->*it->handle)(c, r, reply);
}

void Manager::openManager(Conn& c, Reader& r, Writer& reply)
{
    uint32_t access = 0;
    // A connection holds one handle at a time, manager or service, so a second open needs a close
    // first. openService and createService refuse in the same way.
    if (!r.u32(access) || c.manager || c.service) return answer(reply, ERROR_INVALID_PARAMETER);
    DWORD granted = mapManagerAccess(access, c.root());
    if (!c.root() && (granted & ~kManagerRead)) return answer(reply, ERROR_ACCESS_DENIED);
    c.manager = true;
    // Rights are settled here, at open time; enumerate tests this stored mask and does not look at
    // the caller again.
    c.access = granted;
    answer(reply, NO_ERROR);
}

void Manager::openService(Conn& c, Reader& r, Writer& reply)
{
    if (c.manager || c.service) return answer(reply, ERROR_INVALID_PARAMETER);
    std::string name;
    uint32_t access = 0;
    r.str(name);
    r.u32(access);
    // The results of the single reads are left unchecked, so this test has to come before name or
    // access is used.
    if (!r.ok()) return answer(reply, ERROR_INVALID_PARAMETER);
    std::u16string wname;
    DWORD granted = 0;
    if (DWORD e = checkOpen(c.root(), name, access, wname, granted)) return answer(reply, e);
    openInto(c, wname, granted, reply);
}

// Creates a service and opens it on the same connection. The checks for an existing name, the
// validation and the write happen under configuring(), so two callers cannot both create one name.
// The open follows once that mutex is released, and reads the stored configuration back.
void Manager::createService(Conn& c, Reader& r, Writer& reply)
{
    if (c.manager || c.service) return answer(reply, ERROR_INVALID_PARAMETER);
    std::string name, display, binaryPath, group, deps, startName;
    uint32_t access = 0, type = 0, start = 0, errorControl = 0;
    r.str(name);
    r.str(display);
    r.u32(access);
    r.u32(type);
    r.u32(start);
    r.u32(errorControl);
    r.str(binaryPath);
    r.str(group);
    r.str(deps);
    r.str(startName);
    if (!r.ok()) return answer(reply, ERROR_INVALID_PARAMETER);
    std::u16string wname;
    DWORD granted = 0;
    if (DWORD e = checkOpen(c.root(), name, access, wname, granted)) return answer(reply, e);
    // checkOpen lets a non-root caller pass who asks for read rights only, so creation needs this
    // test of its own.
    if (!c.root()) return answer(reply, ERROR_ACCESS_DENIED);
    {
        std::lock_guard<std::mutex> cg(configuring());
        DWORD e = 0;
        if (auto existing = readConfig(wname, e))
            return answer(reply, existing->deleteFlag ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
        {
            // The record in memory is asked as well as the stored configuration. services_ is
            // keyed by the folded name, so the lookup has to fold it too.
            std::lock_guard<std::mutex> g(lock_);
            auto it = services_.find(tw::foldAscii(wname));
            if (it != services_.end() && it->second->markedForDelete)
                return answer(reply, ERROR_SERVICE_MARKED_FOR_DELETE);
        }
        ServiceConfig cfg;
        cfg.name = wname;
        cfg.displayName = display.empty() ? wname : tw::widen(display);
        cfg.type = type;
        cfg.start = start;
        cfg.errorControl = errorControl;
        cfg.imagePath = tw::widen(binaryPath);
        cfg.group = tw::widen(group);
        cfg.dependencies = splitDependencies(deps);
        cfg.objectName = tw::widen(startName);
        // checkConfig may fill in or clear the account, so it must run before writeService for the
        // result to be what is stored.
        if (DWORD v = checkConfig(cfg)) return answer(reply, v);
        if (DWORD w = writeService(cfg)) return answer(reply, w);
        logLine("created " + name);
    }
    openInto(c, wname, granted, reply);
}

// Last step of openService and createService. The connection is changed only after the
// configuration was read, so a failed open leaves it without a handle and free to try again.
void Manager::openInto(Conn& c, const std::u16string& name, DWORD access, Writer& reply)
{
    DWORD e = 0;
    auto cfg = readConfig(name, e);
    if (!cfg) return answer(reply, e);
    std::lock_guard<std::mutex> g(lock_);
    c.service = record(*cfg);
    // Counted under lock_ and taken back in closeHandle; the two must stay paired, because removal
    // of a deleted service waits for its last handle.
    c.service->handles++;
    c.access = access;
    answer(reply, NO_ERROR);
}

// Closes either kind of handle, and answers NO_ERROR when none was open. The count goes down
// before removeIfUnused looks at the record, and the connection lets go of its pointer last.
// c.access keeps its old value until the next open overwrites it.
void Manager::closeHandle(Conn& c, Reader&, Writer& reply)
{
    if (c.service) {
        std::lock_guard<std::mutex> g(lock_);
        c.service->handles--;
        removeIfUnused(c.service);
        c.service.reset();
    }
    c.manager = false;
    answer(reply, NO_ERROR);
}

void Manager::askShutdown(Conn& c, Reader&, Writer& reply)
{
    if (!c.root()) return answer(reply, ERROR_ACCESS_DENIED);
    c.keepOpen = true;  // the stop itself is asked for once this reply is out
    answer(reply, NO_ERROR);
}

void Manager::sessionChange(Conn& c, Reader& r, Writer& reply)
{
    uint32_t eventType = 0, session = 0;
    if (!r.u32(eventType) || !r.u32(session)) return answer(reply, ERROR_INVALID_PARAMETER);
    if (!c.root()) return answer(reply, ERROR_ACCESS_DENIED);
    // The targets are collected under lock_, and control is called after it is released. The
    // shared pointers keep the records alive even if one leaves services_ in between.
    std::vector<std::shared_ptr<Service>> targets;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& [key, s] : services_)
            if (s->status.dwCurrentState == SERVICE_RUNNING
                && (s->status.dwControlsAccepted & SERVICE_ACCEPT_SESSIONCHANGE))
                targets.push_back(s);
    }
    // The session number is the whole event data, the same for each target. What control returns
    // is dropped, so one failing service neither holds back the rest nor changes the reply.
    Writer data;
    data.u32(session);
    for (auto& s : targets) {
        SERVICE_STATUS ignored;
        control(s, SERVICE_CONTROL_SESSIONCHANGE, eventType, data.body(), ignored);
    }
    answer(reply, NO_ERROR);
}

void Manager::enumerate(Conn& c, Reader& r, Writer& reply)
{
    uint32_t type = 0, state = 0;
    if (!r.u32(type) || !r.u32(state) || !c.manager) return answer(reply, ERROR_INVALID_HANDLE);
    if (!(c.access & SC_MANAGER_ENUMERATE_SERVICE)) return answer(reply, ERROR_ACCESS_DENIED);
    // SERVICE_ACTIVE is 1 and SERVICE_INACTIVE 2, so 1, 2 and 3 pass; 0 would match no service and
    // 4 is no state.
    if (state == 0 || (state & ~DWORD(SERVICE_STATE_ALL))) return answer(reply, ERROR_INVALID_PARAMETER);
    std::vector<ServiceConfig> all = listServices();
    std::sort(all.begin(), all.end(), [](const ServiceConfig& a, const ServiceConfig& b) {
        return tw::foldAscii(a.name) < tw::foldAscii(b.name);
    });
    struct Entry {
        std::string name, display;
        SERVICE_STATUS status;
    };
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& cfg : all) {
            // The type is a mask: SERVICE_WIN32 (0x30) matches own-process (0x10) and shared
            // (0x20) services, and 0 gives an empty list with NO_ERROR.
            if (!(cfg.type & type)) continue;
            // A configured service without a record in services_ is listed as stopped, with its
            // configured type and zeros for the rest.
            SERVICE_STATUS st{cfg.type, SERVICE_STOPPED, 0, 0, 0, 0, 0};
            auto it = services_.find(tw::foldAscii(cfg.name));
            if (it != services_.end()) st = it->second->status;
            bool active = st.dwCurrentState != SERVICE_STOPPED;
            if ((active && (state & SERVICE_ACTIVE)) || (!active && (state & SERVICE_INACTIVE)))
                entries.push_back({tw::narrow(cfg.name), tw::narrow(cfg.displayName), st});
        }
    }
    // The entries are copies, so the reply is written without lock_. The count goes first to tell
    // the reader how many follow.
    reply.u32(NO_ERROR).u32(uint32_t(entries.size()));
    for (auto& e : entries) reply.str(e.name).str(e.display).status(e.status);
}

void Manager::start(Conn& c, Reader& r, Writer& reply)
{
    uint32_t argc = 0;
    r.u32(argc);
    std::vector<std::string> args;
    // The count comes from the caller, so the loop also ends at the first failed read: a count of
    // a million with two strings behind it stops at the third.
    for (uint32_t i = 0; i < argc && r.ok(); ++i) {
        std::string a;
        r.str(a);
        args.push_back(a);
    }
    if (!r.ok()) return answer(reply, ERROR_INVALID_PARAMETER);
    if (!c.has(SERVICE_START)) return answer(reply, ERROR_ACCESS_DENIED);
    answer(reply, startService(c.service, std::move(args)));
}

void Manager::sendControl(Conn& c, Reader& r, Writer& reply)
{
    uint32_t ctl = 0;
    SERVICE_STATUS st{};
    if (!r.u32(ctl)) return answer(reply, ERROR_INVALID_PARAMETER);
    DWORD right = rightFor(ctl);
    DWORD e;
    // Nothing is sent unless the control is one callers may send and the handle has its right.
    // Once the control number has been read, the reply carries a status whatever the error.
    if (right == 0) {
        e = ERROR_INVALID_PARAMETER;
    } else if (!c.has(right)) {
        e = ERROR_ACCESS_DENIED;
    } else {
        e = control(c.service, ctl, 0, std::string(), st);
    }
    // In the first two cases above control was not called and st is still zeros, so the current
    // status is copied from the record.
    if (right == 0 || e == ERROR_ACCESS_DENIED) {
        std::lock_guard<std::mutex> g(lock_);
        st = c.service->status;
    }
    reply.u32(e).status(st);
}

void Manager::queryStatus(Conn& c, Reader&, Writer& reply)
{
    if (!c.has(SERVICE_QUERY_STATUS)) return answer(reply, ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> g(lock_);
    const Service& s = *c.service;
    // The process id is given only while the process lives and the service is not stopped;
    // otherwise it is 0, so a caller does not get the id of a process that has ended.
    reply.u32(NO_ERROR).status(s.status)
        .u32(s.alive && s.status.dwCurrentState != SERVICE_STOPPED ? uint32_t(s.pid) : 0).u32(0);
}

void Manager::waitStatus(Conn& c, Reader& r, Writer& reply)
{
    uint32_t state = 0, timeoutMs = 0;
    if (!r.u32(state) || !r.u32(timeoutMs)) return answer(reply, ERROR_INVALID_PARAMETER);
    if (!c.has(SERVICE_QUERY_STATUS)) return answer(reply, ERROR_ACCESS_DENIED);
    const Service& s = *c.service;
    // The wait gives lock_ up while it sleeps and holds it again for the test and the reply. The
    // caller's timeout is capped by the settings, and 0 tests the state just once. Whatever
    // changes the state or alive has to notify changed_, or a waiter may sleep until its timeout.
    std::unique_lock<std::mutex> lk(lock_);
    // Stopped also means the process has gone, so a new start can follow at once.
    bool reached = changed_.wait_for(lk, std::chrono::milliseconds(std::min<uint32_t>(timeoutMs, settings_.maxClientWaitMs)), [&] {
        return s.status.dwCurrentState == state && (state != SERVICE_STOPPED || !s.alive);
    });
    reply.u32(reached ? NO_ERROR : ERROR_TIMEOUT).status(s.status);
}

void Manager::queryConfig(Conn& c, Reader&, Writer& reply)
{
    if (!c.has(SERVICE_QUERY_CONFIG)) return answer(reply, ERROR_ACCESS_DENIED);
    DWORD e = 0;
    auto cfg = readConfig(c.service->name, e);
    if (!cfg) return answer(reply, e);
    // The order follows the members of QUERY_SERVICE_CONFIGW, which puts the fixed 0 in the place
    // of the tag id.
    reply.u32(NO_ERROR).u32(cfg->type).u32(cfg->start).u32(cfg->errorControl).str(tw::narrow(cfg->imagePath))
        .str(tw::narrow(cfg->group)).u32(0).str(joinDependencies(cfg->dependencies))
        .str(tw::narrow(cfg->objectName)).str(tw::narrow(cfg->displayName));
}

void Manager::setDescription(Conn& c, Reader& r, Writer& reply)
{
    uint32_t has = 0;
    std::string text;
    if (!r.u32(has) || !r.str(text)) return answer(reply, ERROR_INVALID_PARAMETER);
    if (!c.has(SERVICE_CHANGE_CONFIG)) return answer(reply, ERROR_ACCESS_DENIED);
    {
        std::lock_guard<std::mutex> g(lock_);
        if (c.service->markedForDelete) return answer(reply, ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    // With the flag at 0 nothing is written and the call succeeds; the text must still be in the
    // message. A set flag passes even an empty text on.
    answer(reply, has ? writeDescription(c.service->name, tw::widen(text)) : DWORD(NO_ERROR));
}

void Manager::changeConfig(Conn& c, Reader& r, Writer& reply)
{
    uint32_t type = 0, start = 0, errorControl = 0;
    r.u32(type);
    r.u32(start);
    r.u32(errorControl);
    // Each string comes with a flag: 0 leaves it as it is.
    std::string values[5];
    uint32_t present[5] = {};
    // The message has the five pairs in a fixed order: path, group, dependencies, account, display
    // name. A string is read even when its flag is 0, to keep the later ones in step.
    for (int i = 0; i < 5; ++i) {
        r.u32(present[i]);
        r.str(values[i]);
    }
    if (!r.ok()) return answer(reply, ERROR_INVALID_PARAMETER);
    if (!c.has(SERVICE_CHANGE_CONFIG)) return answer(reply, ERROR_ACCESS_DENIED);
    {
        // lock_ is released at the end of this block, before configuring() is taken; holding both
        // in this order could deadlock with createService.
        std::lock_guard<std::mutex> g(lock_);
        if (c.service->markedForDelete) return answer(reply, ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    std::lock_guard<std::mutex> cg(configuring());
    DWORD e = 0;
    // Read under configuring(), so the values left as they are cannot be overwritten with old ones
    // by another changeConfig running at the same time.
    auto cfg = readConfig(c.service->name, e);
    if (!cfg) return answer(reply, e);
    if (cfg->deleteFlag) return answer(reply, ERROR_SERVICE_MARKED_FOR_DELETE);
    if (type != SERVICE_NO_CHANGE) cfg->type = type;
    if (start != SERVICE_NO_CHANGE) cfg->start = start;
    if (errorControl != SERVICE_NO_CHANGE) cfg->errorControl = errorControl;
    if (present[0]) cfg->imagePath = tw::widen(values[0]);
    if (present[1]) cfg->group = tw::widen(values[1]);
    if (present[2]) cfg->dependencies = splitDependencies(values[2]);
    if (present[3]) cfg->objectName = tw::widen(values[3]);
    if (present[4]) cfg->displayName = values[4].empty() ? cfg->name : tw::widen(values[4]);
    // The merged result is checked, not just the new values: changing only the type to a win32 one
    // fails if the stored start is still boot (0).
    if (DWORD v = checkConfig(*cfg)) return answer(reply, v);
    // A running service keeps what it was started with; the next start uses this.
    answer(reply, writeService(*cfg));
}

void Manager::queryDescription(Conn& c, Reader&, Writer& reply)
{
    if (!c.has(SERVICE_QUERY_CONFIG)) return answer(reply, ERROR_ACCESS_DENIED);
    DWORD e = 0;
    auto cfg = readConfig(c.service->name, e);
    if (!cfg) return answer(reply, e);
    // The flag tells a service without a description (0) from one whose description is empty (1);
    // the text is empty in both cases.
    reply.u32(NO_ERROR).u32(cfg->description ? 1 : 0).str(tw::narrow(cfg->description.value_or(u"")));
}

void Manager::markForDelete(Conn& c, Reader&, Writer& reply)
{
    if (!c.has(DELETE)) return answer(reply, ERROR_ACCESS_DENIED);
    Service& s = *c.service;
    // Held over the test, the write and the mark, so of two callers only one succeeds. The mark in
    // memory is set after the stored flag was written; a failed write leaves the service unmarked
    // and the call can be repeated.
    std::lock_guard<std::mutex> g(lock_);
    if (s.markedForDelete) return answer(reply, ERROR_SERVICE_MARKED_FOR_DELETE);
    if (DWORD e = writeDeleteFlag(s.name)) return answer(reply, e);
    s.markedForDelete = true;
    logLine("marked " + tw::narrow(s.name) + " for delete");
    answer(reply, NO_ERROR);  // removed when the last handle closes (and the service has stopped)
}

}  // namespace svcmgr
