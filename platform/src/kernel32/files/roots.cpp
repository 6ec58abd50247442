// Drive letters and their roots: the links under dosdevices, resolved and
// kept per thread, and the device names of drives and shadow copies.
#include "roots.h"

#include "foldernames.h"

#include <limits.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>

#include "tw/machine.h"
#include "tw/settings.h"
#include "tw/text.h"

namespace tw {

// "/a//b/./c/../d/" -> "/a/b/d"; relative input is taken against the current directory.
std::string normalizeHost(std::string_view p)
{
    std::string in(p);
    if (in.empty() || in[0] != '/') {
        char buf[PATH_MAX];
        std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
        in = cwd + "/" + in;
    }
    std::vector<std::string> parts;
    std::stringstream ss(in);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string& x : parts) out += "/" + x;
    return out.empty() ? "/" : out;
}

namespace {

// A folder of the machine ("dosdevices" or "run/vss"), made again per thread
// only when another machine is chosen or $TW_MACHINE changed: every path call
// asks for one.
const std::string& machineFolder(const char* rel)
{
    struct Made {
        const void* machine = nullptr;
        std::string variable;
        std::string path;
    };
    thread_local Made made[2];
    Made& m = made[rel[0] == 'd' ? 0 : 1];
    const void* machine = machineChoice();
    const char* variable = std::getenv("TW_MACHINE");
    if (!variable) variable = "";
    if (m.path.empty() || m.machine != machine || m.variable != variable) {
        m.path = machinePath(rel);
        m.machine = machine;
        m.variable = variable;
    }
    return m.path;
}

}  // namespace

std::string dosdevicesDir() { return machineFolder("dosdevices"); }

namespace {

// The last root resolved per drive link on this thread. Every path call
// resolves its drive, and resolving walks the whole target. While the link's
// folder and the root are followed, an unchanged generation says the last
// answer holds; otherwise the link's own identity (inode, change time) and a
// look at the target tell.
struct CachedRoot {
    std::string link;
    uint64_t generation = 0;  // 0: not followed
    ino_t ino = 0;
    struct timespec ctime = {};
    Root root;
};

// Nothing changed since `c` was resolved, for a link in `folder` (the machine's own).
bool Followed(const CachedRoot& c, const std::string& folder, uint64_t generation)
{
    return generation && c.generation == generation && c.link.size() > folder.size() &&
           c.link.compare(0, folder.size(), folder) == 0 && c.link[folder.size()] == '/';
}
bool SameLink(const CachedRoot& c, const std::string& link, const struct stat& st)
{
    return !c.generation && c.link == link && c.ino == st.st_ino && c.ctime.tv_sec == st.st_ctim.tv_sec &&
           c.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

void Keep(CachedRoot& c, const std::string& link, const struct stat& st, const Root& root, uint64_t generation)
{
    c.link = link;
    c.generation = generation;
    c.ino = st.st_ino;
    c.ctime = st.st_ctim;
    c.root = root;
}

std::optional<Root> resolveRoot(const std::string& link, const struct stat& st)
{
    Root r;
    r.link = normalizeHost(link);
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) return std::nullopt;
        target[n] = 0;
        r.lexical = normalizeHost(target[0] == '/' ? std::string(target) : dosdevicesDir() + "/" + target);
    } else {
        r.lexical = normalizeHost(link);
    }
    char real[PATH_MAX];
    if (!::realpath(link.c_str(), real)) return std::nullopt;  // link to nothing: no drive
    r.real = real;
    return r;
}

}  // namespace

std::optional<Root> driveRoot(char16_t letter)
{
    letter = upperLetter(letter);
    if (!isLetter(letter)) return std::nullopt;
    const std::string& folder = machineFolder("dosdevices");
    thread_local CachedRoot cache[26];
    CachedRoot& c = cache[letter - u'A'];
    // Watched before the link is read, so a change after this is seen.
    uint64_t generation = linkFolderGeneration(folder);
    if (Followed(c, folder, generation)) return c.root;  // the slot is the letter's
    std::string link = folder + "/" + static_cast<char>(letter + 32) + ":";
    struct stat st;
    if (::lstat(link.c_str(), &st) != 0) {
        c.link.clear();
        if (letter == u'Z') return Root{"/", "/", "/", true};
        return std::nullopt;
    }
    struct stat target;
    if (!generation && SameLink(c, link, st) && ::stat(c.root.real.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
        return c.root;
    std::optional<Root> r = resolveRoot(link, st);
    if (!r) {
        c.link.clear();
        return r;
    }
    // The root is followed from here on; a look after the watch is in place
    // sees what came before it.
    if (generation && (rootFolderGeneration(r->real) != generation || ::stat(r->real.c_str(), &target) != 0 ||
                       !S_ISDIR(target.st_mode)))
        generation = 0;
    Keep(c, link, st, *r, generation);
    return r;
}

std::vector<char16_t> driveLetters()
{
    std::vector<char16_t> out;
    DIR* d = ::opendir(dosdevicesDir().c_str());
    if (!d) return out;
    bool seen[26] = {};
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (n[0] && n[1] == ':' && n[2] == 0 && isLetter(static_cast<char16_t>(n[0])))
            seen[upperLetter(static_cast<char16_t>(n[0])) - u'A'] = true;
    }
    ::closedir(d);
    for (int i = 0; i < 26; ++i)
        if (seen[i]) out.push_back(static_cast<char16_t>(u'A' + i));
    return out;
}

std::string settingKey(char16_t letter, const char* what)
{
    std::string k = "drive.";
    k += static_cast<char>(upperLetter(letter) + 32);
    k += ".";
    k += what;
    return k;
}

std::u16string deviceNameOf(char16_t letter)
{
    // Stable per letter without a table: A: is 1, C: is 3, ... unless the machine says otherwise.
    const long long byLetter = upperLetter(letter) - u'A' + 1;
    const std::string key = settingKey(letter, "volume");
    long long n = machineSettingInt(key, byLetter);
    // Volume numbers count from 1; anything else (a sign, a number past what
    // a device name holds, text) keeps the letter's number, and says so once.
    if (n < 1 || n > 65535) {
        static std::mutex m;
        static std::set<std::string> told;
        std::lock_guard<std::mutex> lock(m);
        if (told.insert(key + "=" + machineSetting(key)).second)
            std::fprintf(stderr, "machine.conf: %s=%s is not a volume number (1 to 65535); using %lld\n", key.c_str(),
                         machineSetting(key).c_str(), byLetter);
        n = byLetter;
    }
    return u"\\Device\\HarddiskVolume" + widen(std::to_string(n));
}

bool startsNoCase(std::u16string_view s, std::u16string_view prefix)
{
    if (s.size() < prefix.size()) return false;
    // Every path call asks for several prefixes; most differ at once in ASCII.
    if (!prefix.empty() && s[0] < 0x80 && prefix[0] < 0x80 && foldAscii(s[0]) != foldAscii(prefix[0])) return false;
    return equalsNoCase(s.substr(0, prefix.size()), prefix);
}

// A shadow copy's device ("\Device\HarddiskVolumeShadowCopyN") while the
// shadow-copy provider exposes it: its link under run/vss names the drive's
// root inside the snapshot.
std::optional<Root> shadowCopyRoot(std::u16string_view device)
{
    constexpr std::u16string_view prefix = u"\\Device\\HarddiskVolumeShadowCopy";
    if (!startsNoCase(device, prefix) || device.size() == prefix.size()) return std::nullopt;
    for (char16_t c : device.substr(prefix.size()))
        if (c < u'0' || c > u'9') return std::nullopt;
    const std::string& folder = machineFolder("run/vss");
    // A copy out of a snapshot resolves the same device for every file. A
    // snapshot's number may be given again once it is deleted: its link is
    // then made anew, which the folder's generation or the link's identity shows.
    thread_local CachedRoot last;
    thread_local std::u16string lastNumber;
    const std::u16string_view number = device.substr(prefix.size());
    uint64_t generation = linkFolderGeneration(folder);
    if (Followed(last, folder, generation) && number == lastNumber) return last.root;
    std::string link = folder + "/HarddiskVolumeShadowCopy" + narrow(number);
    struct stat st;
    if (::lstat(link.c_str(), &st) != 0) return std::nullopt;
    if (!generation && SameLink(last, link, st)) return last.root;
    char real[PATH_MAX];
    if (!::realpath(link.c_str(), real)) return std::nullopt;
    Root r{link, real, real, false};
    Keep(last, link, st, r, generation);
    lastNumber = number;
    return r;
}

std::optional<char16_t> letterOfDevice(std::u16string_view device)
{
    for (char16_t l : driveLetters())
        if (equalsNoCase(deviceNameOf(l), device) && driveRoot(l)) return l;
    return std::nullopt;
}

}  // namespace tw
