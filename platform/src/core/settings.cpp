// machine.conf: the layer's machine settings.
#include "tw/settings.h"
#include "tw/text.h"

#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "tw/inotify_events.h"
#include "tw/machine.h"

namespace tw {
namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// One inotify watch of the machine folder tells both the settings cache and
// the debug flag when machine.conf may have changed: the cache then costs one
// non-blocking read per call instead of a path, a stat and a comparison, and
// the debug flag no work at all. Events are only ever read under the cache
// lock, by a caller or by the thread that waits for them, so a change is
// seen by the very next machineSetting (the kernel queues the event before
// the writer's call returns: it is either still queued or already counted).
struct Cache {
    std::mutex lock;
    std::string machine;  // the machine folder as last read
    bool loaded = false;
    std::string path;
    bool present = false;
    timespec mtime{};
    off_t size = -1;
    ino_t inode = 0;
    std::map<std::string, std::string, std::less<>> values;
    unsigned readAt = 0;  // `generation` when the values were read

    int fd = -1;          // the process's inotify instance, non-blocking
    int wd = -1;          // its watch of `watched`; -1 none
    std::string watched;
    bool waiter = false;  // the thread that waits for events runs
    unsigned generation = 0;  // bumped on every event that may change machine.conf
};

void debugFlagStale();
void debugFlagAfterFork();

Cache& cache()
{
    static Cache* c = [] {
        Cache* made = new Cache;
        // The lock is held across a fork so that no other thread owns it in
        // the child, where that thread would never let it go. A forked child
        // must not share the parent's inotify instance either (each would
        // steal the other's events), and the waiting thread did not come along.
        pthread_atfork([] { cache().lock.lock(); }, [] { cache().lock.unlock(); }, [] {
            Cache& child = cache();
            child.lock.unlock();
            if (child.fd >= 0) ::close(child.fd);
            child.fd = child.wd = -1;
            child.watched.clear();
            child.waiter = false;
            child.loaded = false;
            debugFlagAfterFork();
        });
        return made;
    }();
    return *c;
}

// With the cache lock held: takes every queued event and marks both answers
// stale when one may concern machine.conf (events about other files are dropped).
void readEvents(Cache& c)
{
    if (c.fd < 0) return;
    bool changed = false;
    takeInotifyEvents(c.fd, [&](const inotify_event& e) {
        if (e.mask & IN_Q_OVERFLOW) {
            changed = true;
            return;
        }
        if (e.wd != c.wd) return;  // the watch of a machine folder left behind
        if (e.mask & IN_IGNORED) {  // the folder went away: look for it again next time
            c.wd = -1;
            c.watched.clear();
        }
        if ((e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) || (e.len && std::strcmp(e.name, "machine.conf") == 0))
            changed = true;
    });
    if (changed) {
        ++c.generation;
        debugFlagStale();
    }
}

void waitForEvents(int fd)
{
    Cache& c = cache();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> g(c.lock);
        if (r < 0) {
            c.waiter = false;  // the debug flag then looks on every call
            debugFlagStale();
            return;
        }
        readEvents(c);
    }
}

// With the cache lock held: a watch of `dir`, the machine folder. False when
// there is none (no folder yet): then every call looks at the file.
bool ensureWatch(Cache& c, const std::string& dir)
{
    if (c.wd >= 0 && c.watched == dir) return true;
    if (c.fd < 0) {
        c.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (c.fd < 0) return false;
    }
    if (c.wd >= 0) inotify_rm_watch(c.fd, c.wd);  // its last events are dropped by their number
    c.wd = -1;
    c.watched.clear();
    const uint32_t events = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                            IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    int wd = inotify_add_watch(c.fd, dir.c_str(), events);
    if (wd < 0) return false;
    c.wd = wd;
    c.watched = dir;
    ++c.generation;  // another folder: nothing read before holds
    if (!c.waiter) {
        try {
            std::thread(waitForEvents, c.fd).detach();
            c.waiter = true;
        } catch (...) {
        }
    }
    return true;
}

// With the cache lock held: brings the values up to date. Returns whether
// the watch stands, so an answer made from them stays good until an event.
bool refresh(Cache& c)
{
    const std::string machine = machineDir();
    const bool watched = ensureWatch(c, machine);  // before the read, so a change during the read is not missed
    readEvents(c);
    const bool sameMachine = c.loaded && c.machine == machine;
    if (watched && sameMachine && c.readAt == c.generation) return true;
    c.machine = machine;
    c.loaded = true;
    c.readAt = c.generation;
    std::string path = machinePath("machine.conf");
    struct stat st;
    bool present = ::stat(path.c_str(), &st) == 0;
    // Without a watch, the file's inode, time stamp and size tell a change.
    if (!watched && path == c.path && present == c.present &&
        (!present || (st.st_mtim.tv_sec == c.mtime.tv_sec && st.st_mtim.tv_nsec == c.mtime.tv_nsec &&
                      st.st_size == c.size && st.st_ino == c.inode)))
        return false;
    c.path = path;
    c.present = present;
    c.values.clear();
    if (!present) return watched;
    c.mtime = st.st_mtim;
    c.size = st.st_size;
    c.inode = st.st_ino;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::string_view l = trim(line);
        if (l.empty() || l.front() == '#') continue;
        size_t eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim(l.substr(0, eq));
        if (key.empty()) continue;
        c.values[std::string(key)] = std::string(trim(l.substr(eq + 1)));
    }
    return watched;
}


// Whether debug output is let through, answered without any work while
// nothing changed: traces are called several times per file change in the
// driver, almost always with the filter off. The cache's watch marks the
// answer stale when machine.conf may have changed; the next caller looks
// again. The machine folder is $TW_MACHINE, so a change of that variable
// (tests set it) is seen through the environment's own entry, without a
// getenv per call, and a useMachine through tw::machineChoice().
struct DebugFlag {
    std::atomic<int> state{-1};  // 0 off, 1 on, -1 look again
    // Where TW_MACHINE's entry was when the answer was made: a setenv or
    // unsetenv replaces the entry or moves the array.
    std::atomic<char**> environment{nullptr};
    std::atomic<const void*> choice{nullptr};  // tw::machineChoice() when the answer was made
    std::atomic<long> index{-1};  // -1: not set; then `count` entries
    std::atomic<char*> entry{nullptr};
    std::atomic<long> count{0};
};

DebugFlag& debugFlag()
{
    static auto* f = new DebugFlag;  // never destroyed: traces may come while the process exits
    return *f;
}

void debugFlagStale()
{
    debugFlag().state.store(-1);
}

void debugFlagAfterFork()
{
    debugFlagStale();  // the child's first trace sets up its own watch
}

bool sameEnvironment(const DebugFlag& f)
{
    char** env = environ;
    if (env != f.environment.load(std::memory_order_relaxed) || !env) return false;
    if (machineChoice() != f.choice.load(std::memory_order_relaxed)) return false;
    long i = f.index.load(std::memory_order_relaxed);
    if (i >= 0) return env[i] == f.entry.load(std::memory_order_relaxed);
    return env[f.count.load(std::memory_order_relaxed)] == nullptr;
}

void noteEnvironment(DebugFlag& f)
{
    char** env = environ;
    long i = 0, found = -1;
    for (; env && env[i]; ++i)
        if (std::strncmp(env[i], "TW_MACHINE=", 11) == 0) found = i;
    f.environment.store(env, std::memory_order_relaxed);
    f.choice.store(machineChoice(), std::memory_order_relaxed);
    f.index.store(found, std::memory_order_relaxed);
    f.entry.store(found >= 0 ? env[found] : nullptr, std::memory_order_relaxed);
    f.count.store(i, std::memory_order_relaxed);
}

// A yes/no setting: true/yes/on, false/no/off in any case, or a number (non-zero is yes).
bool parseBool(std::string_view value, bool fallback)
{
    std::string v = tw::foldAscii(value);
    if (v == "true" || v == "yes" || v == "on") return true;
    if (v == "false" || v == "no" || v == "off") return false;
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    return (!v.empty() && end && *end == '\0') ? n != 0 : fallback;
}

bool debugOutputSlow(DebugFlag& f)
{
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    bool watched = refresh(c);
    auto it = c.values.find(std::string_view("debugprint"));
    bool on = it != c.values.end() && parseBool(it->second, false);
    // Kept only while someone waits for events to mark it stale; every
    // marking happens under the lock held here, so none is lost.
    if (watched && c.waiter) {
        noteEnvironment(f);
        f.state.store(on ? 1 : 0);
    }
    return on;
}

}  // namespace

bool debugOutputOn()
{
    DebugFlag& f = debugFlag();
    int state = f.state.load(std::memory_order_acquire);
    if (state >= 0 && sameEnvironment(f)) return state == 1;
    return debugOutputSlow(f);
}

std::string machineSetting(std::string_view key, std::string_view fallback)
{
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    refresh(c);
    auto it = c.values.find(key);
    return it == c.values.end() ? std::string(fallback) : it->second;
}

long long machineSettingInt(std::string_view key, long long fallback)
{
    std::string v = machineSetting(key);
    if (v.empty()) return fallback;
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    return (end && *end == '\0') ? n : fallback;
}

bool machineSettingBool(std::string_view key, bool fallback)
{
    return parseBool(machineSetting(key), fallback);
}

}  // namespace tw
