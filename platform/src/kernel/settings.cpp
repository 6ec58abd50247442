// machine.conf: the layer's machine settings.
#include "tw/settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "tw/machine.h"

namespace tw {
namespace {

// Strips blanks at both ends and a carriage return at the back only, so lines ending in CRLF read
// the same as LF ones. The result is a view into the caller's storage and must not outlive it.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// What the last read of the file gave. The time stamp, size and inode mean something only while
// present is true; the transparent comparator lets a string_view be looked up without building a
// string.
struct Cache {
    std::mutex lock;
    std::string path;
    bool present = false;
    timespec mtime{};
    off_t size = -1;
    ino_t inode = 0;
    std::map<std::string, std::string, std::less<>> values;
};

Cache& cache()
{
    // Allocated once and never freed, so code that still asks for settings while static objects
    // are destroyed at exit finds it intact.
    static Cache* c = new Cache;
    return *c;
}

// Re-reads the file when the machine folder, the file's inode, time stamp or
// size changed (one stat per call keeps frequent readers such as the debug
// output cheap).
void refresh(Cache& c)
{
    std::string path = machinePath("machine.conf");
    struct stat st;
    bool present = ::stat(path.c_str(), &st) == 0;
    if (path == c.path && present == c.present &&
        (!present || (st.st_mtim.tv_sec == c.mtime.tv_sec && st.st_mtim.tv_nsec == c.mtime.tv_nsec &&
                      st.st_size == c.size && st.st_ino == c.inode)))
        return;
    // The old values go before the early return, so deleting the file sends each setting back to
    // its caller's fallback. The stamps come from the stat made before the read, so a change that
    // lands in between shows up as a difference on the next call.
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
        // Splits at the first '=': "a = b=c" gives key "a" and value "b=c". A line without '=' or
        // with an empty key is skipped, and a repeated key keeps its last value.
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
    // The whole value must be a number: "12x" gives the fallback. Values out of range come back as
    // the nearest long long limit.
    return (end && *end == '\0') ? n : fallback;
}

bool machineSettingBool(std::string_view key, bool fallback)
{
    std::string v = machineSetting(key);
    for (char& ch : v) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
    if (v == "true" || v == "yes" || v == "on") return true;
    if (v == "false" || v == "no" || v == "off") return false;
    // Anything but the six words goes through the integer reading, so "2" is true, "0" is false,
    // and "maybe" or a missing key gives the fallback.
    return machineSettingInt(key, fallback ? 1 : 0) != 0;
}

}  // namespace tw
