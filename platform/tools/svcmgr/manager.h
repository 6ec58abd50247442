// svcmgr's heart: the running state of every service, the requests of the
// socket, the service processes and the orderly stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

#include <winsvc.h>

#include "tw/svcwire.h"
#include "database.h"

namespace svcmgr {

struct ChannelFd;

struct Settings {
    // ServicesPipeTimeout: how long a started service has to connect and
    // report, and a control handler to answer.
    DWORD pipeTimeoutMs = 30000;
    // WaitToKillServiceTimeout: how long svcmgr's stop waits for the services
    // together before it kills what is left.
    DWORD waitToKillMs = 20000;
    // The longest a client's wait for a service state may be (its own time-out is capped to it).
    DWORD maxClientWaitMs = 600000;
    // Guards against an ordinary user's flood (machine.conf): connections one
    // account other than root may hold at once, and how long such a connection
    // may sit without a full request while it holds no handle, or leave a reply unread.
    unsigned userConnections = 128;
    DWORD userIdleMs = 10000;
    // Read from HKLM\SYSTEM\CurrentControlSet\Control and machine.conf.
    static Settings load();
};

// What svcmgr knows of one service beyond its registry key.
struct Service {
    std::u16string name;
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    std::chrono::steady_clock::time_point lastReport{};
    unsigned reports = 0;        // status reports since the start
    pid_t pid = 0;               // the process while it lives
    bool alive = false;
    std::shared_ptr<ChannelFd> channelFd;  // the process's connection, once it said hello
    std::vector<std::string> startArgs;
    int handles = 0;             // open SC_HANDLEs
    bool markedForDelete = false;
    // One control at a time; the reply comes in on the channel's reader.
    bool controlBusy = false;
    bool controlAnswered = false;
    DWORD controlResult = 0;
    uint64_t controlsSent = 0;     // on the current channel
    uint64_t repliesReceived = 0;
    uint64_t awaitedReply = 0;     // the reply number the control in progress waits for
    unsigned generation = 0;     // bumps on every start, so late events of an old process are ignored
};

class Manager {
public:
    explicit Manager(Settings settings) : settings_(settings) {}

    // Removes services left marked for delete by an earlier run.
    void purgeDeleted();
    // Starts the boot, system and automatic services, in that order.
    void startAutomatic();
    // Takes a connection of `uid` in, or refuses it (false) when that account
    // already holds as many as it may; each admitted one is let go by leave().
    bool admit(uid_t uid);
    void leave(uid_t uid);
    // Connections admitted and not yet let go, root's included.
    unsigned openConnections() const { return open_.load(); }
    // Serves one accepted connection of a known peer until it closes (runs on its own thread).
    void serveAs(int fd, uid_t uid, pid_t pid);
    // Stops every service (pre-shutdown or shutdown, then kill); once.
    void shutdown();
    // A stop of svcmgr was asked for (the socket or a signal); main waits for it.
    void requestStop();
    void waitForStopRequest();

private:
    struct Conn;
    using Clock = std::chrono::steady_clock;

    // One request of a client connection, answered into `reply` by the
    // handler of its operation (requests.cpp).
    void handleRequest(Conn& c, uint32_t op, tw::scm::Reader& r, tw::scm::Writer& reply);
    using Handler = void (Manager::*)(Conn& c, tw::scm::Reader& r, tw::scm::Writer& reply);
    void openManager(Conn& c, tw::scm::Reader& r, tw::scm::Writer& reply);
    void openService(Conn& c, tw::scm::Reader& r, tw::scm::Writer& reply);
    void createService(Conn& c, tw::scm::Reader& r, tw::scm::Writer& reply);
    void closeHandle(Conn& c, tw::scm::Reader& r, tw::scm::Writer& reply);
    void askShutdown(Conn& c, tw::scm::Reader& r, tw::scm::Writer& reply);
    void sessionChange(Conn& c, tw::scm::Reader& r, tw::scm::Writer& reply);
    void enumerate(Conn& c, tw::scm::Reader& r, tw::scm::Writer& reply);
    // These work on the connection's open service handle.
    void start(Conn& c, tw::scm::Reader& r, tw::scm::Writer& reply);
    void sendControl(Conn& c, tw::scm::Reader& r, tw::scm::Writer& reply);
    void queryStatus(Conn& c, tw::scm::Reader& r, tw::scm::Writer& reply);
    void waitStatus(Conn& c, tw::scm::Reader& r, tw::scm::Writer& reply);
    void queryConfig(Conn& c, tw::scm::Reader& r, tw::scm::Writer& reply);
    void setDescription(Conn& c, tw::scm::Reader& r, tw::scm::Writer& reply);
    void changeConfig(Conn& c, tw::scm::Reader& r, tw::scm::Writer& reply);
    void queryDescription(Conn& c, tw::scm::Reader& r, tw::scm::Writer& reply);
    void markForDelete(Conn& c, tw::scm::Reader& r, tw::scm::Writer& reply);
    // Opens the service `name` into the connection with `access`, as
    // OpenService and (after the write) CreateService do.
    void openInto(Conn& c, const std::u16string& name, DWORD access, tw::scm::Writer& reply);
    void serveServiceChannel(Conn& c, std::shared_ptr<Service> s, unsigned generation);

    std::shared_ptr<Service> record(const ServiceConfig& cfg);  // lock held
    DWORD startService(const std::shared_ptr<Service>& s, std::vector<std::string> args);
    DWORD control(const std::shared_ptr<Service>& s, DWORD control, DWORD eventType, const std::string& data,
                  SERVICE_STATUS& out);
    void processExited(std::shared_ptr<Service> s, unsigned generation, int waitStatus);
    void removeIfUnused(const std::shared_ptr<Service>& s);  // lock held
    void stopOne(const std::shared_ptr<Service>& s, Clock::time_point deadline);
    void kill(const std::shared_ptr<Service>& s);

    Settings settings_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::u16string, std::shared_ptr<Service>> services_;  // by folded name
    bool shuttingDown_ = false;
    bool stopRequested_ = false;
    std::mutex connectionsLock_;
    std::map<uid_t, unsigned> connections_;  // open connections by account, root not counted
    std::atomic<unsigned> open_{0};
};

// One client connection: the handle it holds, at most one.
struct Manager::Conn {
    int fd = -1;
    uid_t uid = uid_t(-1);
    pid_t pid = 0;
    bool root() const { return uid == 0; }
    bool manager = false;
    DWORD access = 0;
    std::shared_ptr<Service> service;
    bool keepOpen = false;  // the stop request's connection lives until svcmgr exits
    bool has(DWORD rights) const { return (access & rights) == rights; }
};

// A line of svcmgr's log (its standard error).
void logLine(const std::string& text);

}  // namespace svcmgr
