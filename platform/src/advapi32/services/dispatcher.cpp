// The service side: the channel a process svcmgr started keeps with it, and
// the dispatcher, handler registration and status reports built on it.
#include <winsvc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "tw/machine.h"
#include "tw/object.h"
#include "tw/scm_client.h"
#include "tw/text.h"
#include "tw/svcwire.h"

namespace tw {

namespace {

struct Channel {
    std::mutex lock;  // guards everything below and serialises writes on fd
    int fd = -1;
    bool stopped = false;
    std::u16string name;
    std::vector<std::u16string> args;
    ScmControlHandler handler;
};

Channel& channel()
{
    static Channel* c = new Channel;  // outlives static destruction: ServiceMain may still report
    return *c;
}

const char* env(const char* name)
{
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

}  // namespace

std::string scmSocketPath()
{
    return machinePath("run/svcmgr.sock");
}

bool scmConnect(const char16_t* serviceName, ScmControlHandler handler)
{
    Channel& c = channel();
    std::lock_guard<std::mutex> g(c.lock);
    if (c.fd >= 0) {
        setLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return false;
    }
    const char* envName = env("TW_SVC_NAME");
    const char* envSocket = env("TW_SVC_SOCKET");
    if (!envName || !envSocket
        || (serviceName && !equalsNoCase(serviceName, widen(envName)))) {
        setLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return false;
    }
    int fd = scm::connectTo(envSocket);
    if (fd < 0) {
        setLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return false;
    }
    scm::Writer hello;
    hello.u32(scm::OpHello).str(envName).u32(uint32_t(getpid()));
    std::string body;
    uint32_t err = 0, argc = 0;
    std::vector<std::u16string> args;
    bool ok = scm::sendMessage(fd, hello) && scm::recvMessage(fd, body);
    if (ok) {
        scm::Reader r(std::move(body));
        ok = r.u32(err) && err == NO_ERROR && r.u32(argc);
        for (uint32_t i = 0; ok && i < argc; ++i) {
            std::string a;
            ok = r.str(a);
            args.push_back(widen(a));
        }
    }
    if (!ok) {
        ::close(fd);
        setLastError(err ? err : ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return false;
    }
    c.fd = fd;
    c.stopped = false;
    c.name = widen(envName);
    c.args = std::move(args);
    if (c.args.empty()) c.args.push_back(c.name);
    c.handler = std::move(handler);
    return true;
}

void scmSetHandler(ScmControlHandler handler)
{
    Channel& c = channel();
    std::lock_guard<std::mutex> g(c.lock);
    c.handler = std::move(handler);
}

std::vector<std::u16string> scmStartArguments()
{
    Channel& c = channel();
    std::lock_guard<std::mutex> g(c.lock);
    return c.args;
}

bool scmReportStatus(const SERVICE_STATUS& status)
{
    if (status.dwCurrentState < SERVICE_STOPPED || status.dwCurrentState > SERVICE_PAUSED) {
        setLastError(ERROR_INVALID_DATA);
        return false;
    }
    Channel& c = channel();
    std::lock_guard<std::mutex> g(c.lock);
    if (c.fd < 0 || c.stopped) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    scm::Writer w;
    w.u32(scm::OpStatus).status(status);
    if (!scm::sendMessage(c.fd, w)) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (status.dwCurrentState == SERVICE_STOPPED) {
        // The report is queued ahead of the end of stream, so svcmgr keeps it;
        // shutting the socket also wakes the control loop so the dispatcher returns.
        c.stopped = true;
        ::shutdown(c.fd, SHUT_RDWR);
    }
    return true;
}

bool scmRunControlLoop()
{
    Channel& c = channel();
    int fd;
    {
        std::lock_guard<std::mutex> g(c.lock);
        fd = c.fd;
    }
    if (fd < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::string body;
    while (scm::recvMessage(fd, body)) {
        scm::Reader r(std::move(body));
        uint32_t op = 0, control = 0, eventType = 0;
        std::string data;
        if (!r.u32(op) || op != scm::OpControlRequest || !r.u32(control) || !r.u32(eventType) || !r.str(data))
            break;  // svcmgr speaks nothing else on this channel
        ScmControlHandler handler;
        {
            std::lock_guard<std::mutex> g(c.lock);
            handler = c.handler;
        }
        DWORD result;
        if (handler) {
            struct { DWORD cbSize; DWORD dwSessionId; } session{sizeof(session), 0};
            void* eventData = nullptr;
            if (control == SERVICE_CONTROL_SESSIONCHANGE && data.size() >= 4) {
                scm::Reader d(data);
                d.u32(session.dwSessionId);
                eventData = &session;
            }
            result = handler(control, eventType, eventData);
        } else {
            result = control == SERVICE_CONTROL_INTERROGATE ? DWORD(NO_ERROR) : DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
        }
        std::lock_guard<std::mutex> g(c.lock);
        if (c.stopped) break;
        scm::Writer reply;
        reply.u32(scm::OpControlReply).u32(result);
        if (!scm::sendMessage(fd, reply)) break;
    }
    return true;
}

bool scmNotifySessionChange(DWORD eventType, DWORD sessionId)
{
    int fd = scm::connectTo(scmSocketPath());
    if (fd < 0) {
        setLastError(RPC_S_SERVER_UNAVAILABLE);
        return false;
    }
    scm::Writer w;
    w.u32(scm::OpSessionChange).u32(eventType).u32(sessionId);
    std::string body;
    uint32_t err = RPC_S_SERVER_UNAVAILABLE;
    if (scm::sendMessage(fd, w) && scm::recvMessage(fd, body)) {
        scm::Reader r(std::move(body));
        if (!r.u32(err)) err = RPC_S_SERVER_UNAVAILABLE;
    }
    ::close(fd);
    setLastError(err);
    return err == NO_ERROR;
}

}  // namespace tw

namespace {

// The one status handle of a process: own-process services have one service each.
SERVICE_STATUS_HANDLE const kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(uintptr_t(0x5C0));
std::atomic<bool> g_registered{false};

}  // namespace

BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table)
{
    if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char* envName = std::getenv("TW_SVC_NAME");
    if (!envName) {
        tw::setLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    // An own-process service runs its table's entry whatever its name; with
    // several entries the one svcmgr started us for is chosen.
    const SERVICE_TABLE_ENTRYW* entry = &table[0];
    std::u16string wanted = tw::widen(envName);
    for (const SERVICE_TABLE_ENTRYW* e = table; e->lpServiceName; ++e)
        if (tw::equalsNoCase(e->lpServiceName, wanted)) entry = e;
    if (!tw::scmConnect(nullptr, nullptr)) return FALSE;

    // ServiceMain runs on a thread of its own with the start arguments; the
    // control handler runs here, on the dispatcher's thread, as on Windows.
    struct Run {
        std::vector<std::u16string> args;
        std::mutex lock;
        std::condition_variable cv;
        bool returned = false;
    };
    auto run = std::make_shared<Run>();
    run->args = tw::scmStartArguments();
    LPSERVICE_MAIN_FUNCTIONW main = entry->lpServiceProc;
    std::thread([run, main] {
        std::vector<LPWSTR> argv;
        for (auto& a : run->args) argv.push_back(a.data());
        argv.push_back(nullptr);
        main(DWORD(run->args.size()), argv.data());
        std::lock_guard<std::mutex> g(run->lock);
        run->returned = true;
        run->cv.notify_all();
    }).detach();
    tw::scmRunControlLoop();
    // The service main usually returns right after its stopped report. Give it
    // that moment: when our caller then ends the process, the exit would
    // otherwise tear down what the service main is still using. (Windows ends
    // the other threads before anything is torn down; Linux does not.)
    std::unique_lock<std::mutex> lk(run->lock);
    run->cv.wait_for(lk, std::chrono::seconds(5), [&] { return run->returned; });
    return TRUE;
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX proc, LPVOID context)
{
    if (!name || !proc) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (tw::scmStartArguments().empty()) {  // not inside a dispatcher
        tw::setLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    tw::scmSetHandler([proc, context](DWORD control, DWORD eventType, void* data) {
        return proc(control, eventType, data, context);
    });
    g_registered = true;
    return kStatusHandle;
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status)
{
    if (handle != kStatusHandle || !g_registered) {
        tw::setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!status) {
        tw::setLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    return tw::scmReportStatus(*status) ? TRUE : FALSE;
}
