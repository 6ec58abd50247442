// machine.conf: the layer's machine settings.
#include "tw/settings.h"
#include "tw/text.h"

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

#include "tw/machine.h"

namespace tw {
namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

struct Cache {
    std::mutex lock;
    std::string machine;  // the machine folder as last seen
    bool loaded = false;
    std::string path;
    bool present = false;
    timespec mtime{};
    off_t size = -1;
    ino_t inode = 0;
    std::map<std::string, std::string, std::less<>> values;
    // A watch on the machine folder tells when machine.conf may have changed,
    // so the frequent readers (every debug trace asks for "debugprint") cost
    // one non-blocking read instead of a path, a stat and a comparison. The
    // kernel queues the event before the writer's call returns, so a change
    // is seen by the very next call, as with the stat.
    int watch = -1;
};

void debugFlagAfterFork();

Cache& cache()
{
    static Cache* c = [] {
        Cache* made = new Cache;
        // The lock is held across a fork so that no other thread owns it in
        // the child, where that thread would never let it go. A forked child
        // must not share the parent's watch either: each would steal the
        // other's events.
        pthread_atfork([] { cache().lock.lock(); }, [] { cache().lock.unlock(); }, [] {
            Cache& child = cache();
            child.lock.unlock();
            if (child.watch >= 0) ::close(child.watch);
            child.watch = -1;
            child.loaded = false;
            debugFlagAfterFork();
        });
        return made;
    }();
    return *c;
}

void startWatch(Cache& c)
{
    if (c.watch >= 0) ::close(c.watch);
    c.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (c.watch < 0) return;
    const uint32_t events = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                            IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    if (inotify_add_watch(c.watch, machineDir().c_str(), events) < 0) {
        ::close(c.watch);
        c.watch = -1;  // no folder yet: fall back to a stat per call
    }
}

// True when the watch says nothing happened to machine.conf or the folder
// since the last look. Events about other files are drained and ignored.
bool unchangedSinceLastLook(Cache& c)
{
    if (c.watch < 0) return false;
    alignas(inotify_event) char buf[4096];
    bool changed = false;
    for (;;) {
        ssize_t n = ::read(c.watch, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + at);
            if ((e->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) ||
                (e->len && std::strcmp(e->name, "machine.conf") == 0))
                changed = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return !changed;
}

// Re-reads the file when the machine folder, the file's inode, time stamp or
// size changed.
void refresh(Cache& c)
{
    const std::string machine = machineDir();
    const bool sameMachine = c.loaded && c.machine == machine;
    bool force = false;
    if (sameMachine && c.watch >= 0) {
        if (unchangedSinceLastLook(c)) return;
        force = true;  // an event for the file: read it, whatever its stat says
    }
    if (!sameMachine) {
        c.machine = machine;
        startWatch(c);  // before the read, so a change during the read is not missed
    }
    c.loaded = true;
    std::string path = machinePath("machine.conf");
    struct stat st;
    bool present = ::stat(path.c_str(), &st) == 0;
    if (!force && path == c.path && present == c.present &&
        (!present || (st.st_mtim.tv_sec == c.mtime.tv_sec && st.st_mtim.tv_nsec == c.mtime.tv_nsec &&
                      st.st_size == c.size && st.st_ino == c.inode)))
        return;
    c.path = path;
    c.present = present;
    c.values.clear();
    if (!present) return;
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
}


// Whether debug output is let through, answered without any work while
// nothing changed: traces are called several times per file change in the
// driver, almost always with the filter off. A watcher thread blocks on its
// own inotify watch of the machine folder and marks the answer stale when
// machine.conf may have changed; the next caller looks again. The machine
// folder is $TW_MACHINE, so a change of that variable (tests set it) is seen
// through the environment's own entry, without a getenv per call, and a
// useMachine through tw::machineChoice().
struct DebugFlag {
    std::atomic<int> state{-1};           // 0 off, 1 on, -1 look again
    std::atomic<unsigned> generation{0};  // bumped by the watcher on every change
    // Where TW_MACHINE's entry was when the answer was made: a setenv or
    // unsetenv replaces the entry or moves the array.
    std::atomic<char**> environment{nullptr};
    std::atomic<const void*> choice{nullptr};  // tw::machineChoice() when the answer was made
    std::atomic<long> index{-1};  // -1: not set; then `count` entries
    std::atomic<char*> entry{nullptr};
    std::atomic<long> count{0};
    // The watcher of the folder the answer came from (guarded by the cache lock).
    int watchFd = -1;
    int watchId = -1;
    std::string watchedDir;
};

DebugFlag& debugFlag()
{
    static auto* f = new DebugFlag;  // never destroyed: traces may come while the process exits
    return *f;
}

void debugFlagAfterFork()
{
    // The watcher thread did not come along; the child starts its own.
    DebugFlag& f = debugFlag();
    if (f.watchFd >= 0) ::close(f.watchFd);
    f.watchFd = -1;
    f.watchId = -1;
    f.watchedDir.clear();
    f.state.store(-1);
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

void watchLoop(int fd)
{
    DebugFlag& f = debugFlag();
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bool changed = false, ended = false;
        for (ssize_t at = 0; at < n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + at);
            if (e->mask & IN_IGNORED) ended = true;  // the watch was taken away: another folder now
            if ((e->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) ||
                (e->len && std::strcmp(e->name, "machine.conf") == 0))
                changed = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
        if (changed) {
            f.generation.fetch_add(1);
            f.state.store(-1);
        }
        if (ended) break;
    }
    // Under the cache lock, so the descriptor is never closed while it is
    // still taken for the current watcher.
    std::lock_guard<std::mutex> g(cache().lock);
    if (f.watchFd == fd) {
        f.watchFd = -1;
        f.watchedDir.clear();
        f.state.store(-1);
    }
    ::close(fd);
}

// With the cache lock held: a watcher thread on the current machine folder.
bool ensureWatcher(DebugFlag& f)
{
    std::string dir = machineDir();
    if (f.watchFd >= 0 && f.watchedDir == dir) return true;
    if (f.watchFd >= 0) {
        // The old thread ends on the IN_IGNORED this causes, and closes its
        // descriptor once it gets the lock we hold.
        inotify_rm_watch(f.watchFd, f.watchId);
        f.watchFd = -1;
        f.watchedDir.clear();
    }
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) return false;
    const uint32_t events = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                            IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    int id = inotify_add_watch(fd, dir.c_str(), events);
    if (id < 0) {
        ::close(fd);
        return false;  // no folder yet: every call looks
    }
    try {
        std::thread(watchLoop, fd).detach();
    } catch (...) {
        ::close(fd);
        return false;
    }
    f.watchFd = fd;
    f.watchId = id;
    f.watchedDir = dir;
    return true;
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
    unsigned generation = f.generation.load();
    bool watched = ensureWatcher(f);  // before the read, so a change during the read is not missed
    refresh(c);
    auto it = c.values.find(std::string_view("debugprint"));
    bool on = it != c.values.end() && parseBool(it->second, false);
    if (watched) {
        noteEnvironment(f);
        f.state.store(on ? 1 : 0);
        if (f.generation.load() != generation) f.state.store(-1);  // changed meanwhile: look again next time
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
