// machine.conf: the layer's machine settings.
#include "tw/settings.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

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
    std::string machine;  // $TW_MACHINE as last seen ("" when unset)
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

Cache& cache()
{
    static Cache* c = [] {
        Cache* made = new Cache;
        // A forked child must not share the parent's watch: each would steal
        // the other's events.
        pthread_atfork(nullptr, nullptr, [] {
            Cache& child = cache();
            if (child.watch >= 0) ::close(child.watch);
            child.watch = -1;
            child.loaded = false;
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
    const char* env = std::getenv("TW_MACHINE");
    const bool sameMachine = c.loaded && c.machine == (env ? env : "");
    bool force = false;
    if (sameMachine && c.watch >= 0) {
        if (unchangedSinceLastLook(c)) return;
        force = true;  // an event for the file: read it, whatever its stat says
    }
    if (!sameMachine) {
        c.machine = env ? env : "";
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

}  // namespace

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
    std::string v = machineSetting(key);
    for (char& ch : v) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
    if (v == "true" || v == "yes" || v == "on") return true;
    if (v == "false" || v == "no" || v == "off") return false;
    return machineSettingInt(key, fallback ? 1 : 0) != 0;
}

}  // namespace tw
