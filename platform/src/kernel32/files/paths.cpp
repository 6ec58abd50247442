// Drives, volumes and the two path forms of the machine: DOS paths as the
// system sees them, host paths as Linux does.
#include "tw/paths.h"

#include <windows.h>

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "tw/machine.h"
#include "tw/object.h"
#include "tw/settings.h"
#include "tw/text.h"

namespace tw {
namespace {

bool isSep(char16_t c) { return c == u'\\' || c == u'/'; }

char16_t upperLetter(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }
bool isLetter(char16_t c) { c = upperLetter(c); return c >= u'A' && c <= u'Z'; }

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

std::string dosdevicesDir() { return machinePath("dosdevices"); }

// A drive's root as the link names it (lexical) and as the host resolves it.
struct Root {
    std::string link;     // <machine>/dosdevices/c:
    std::string lexical;  // the link's target, normalised without resolving
    std::string real;
    bool implicit = false;  // the stand-in Z: for "/"
};

// The last root resolved per drive link on this thread. Every path call
// resolves its drive, and resolving walks the whole target; the link's own
// identity (inode, change time) and a look at the target tell whether the
// last answer still holds.
struct CachedRoot {
    std::string link;
    ino_t ino = 0;
    struct timespec ctime = {};
    Root root;
};

bool SameLink(const CachedRoot& c, const std::string& link, const struct stat& st)
{
    return c.link == link && c.ino == st.st_ino && c.ctime.tv_sec == st.st_ctim.tv_sec &&
           c.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

void Keep(CachedRoot& c, const std::string& link, const struct stat& st, const Root& root)
{
    c.link = link;
    c.ino = st.st_ino;
    c.ctime = st.st_ctim;
    c.root = root;
}

std::optional<Root> resolveRoot(const std::string& link, const struct stat& st);

std::optional<Root> driveRoot(char16_t letter)
{
    letter = upperLetter(letter);
    if (!isLetter(letter)) return std::nullopt;
    std::string link = dosdevicesDir() + "/" + static_cast<char>(letter + 32) + ":";
    struct stat st;
    if (::lstat(link.c_str(), &st) != 0) {
        if (letter == u'Z') return Root{"/", "/", "/", true};
        return std::nullopt;
    }
    thread_local CachedRoot cache[26];
    CachedRoot& c = cache[letter - u'A'];
    struct stat target;
    if (SameLink(c, link, st) && ::stat(c.root.real.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return c.root;
    std::optional<Root> r = resolveRoot(link, st);
    if (r) {
        Keep(c, link, st, *r);
    } else {
        c.link.clear();
    }
    return r;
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

// The mount that holds `path`: its file-system type, options, device.
struct MountInfo {
    std::string fsType;
    bool readOnly = false;
    unsigned major = 0, minor = 0;
};

std::string unescapeMount(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool hasOption(const std::string& opts, const char* want)
{
    std::stringstream ss(opts);
    std::string o;
    while (std::getline(ss, o, ','))
        if (o == want) return true;
    return false;
}

struct MountEntry {
    std::string point;
    MountInfo info;
};

// The host's mount table, in mount order.
std::vector<MountEntry> readMounts()
{
    std::vector<MountEntry> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        std::stringstream ss(line);
        std::string id, parent, devno, root, mnt, opts, f;
        ss >> id >> parent >> devno >> root >> mnt >> opts;
        while (ss >> f && f != "-") {
        }
        std::string fs, source, super;
        ss >> fs >> source >> super;
        MountEntry e;
        e.point = unescapeMount(mnt);
        e.info.fsType = fs;
        e.info.readOnly = hasOption(opts, "ro") || hasOption(super, "ro");
        sscanf(devno.c_str(), "%u:%u", &e.info.major, &e.info.minor);
        out.push_back(std::move(e));
    }
    return out;
}

// The mount that holds `path`: the deepest mount point above it; of equal
// ones the later, which hides the earlier.
MountInfo mountOf(const std::vector<MountEntry>& mounts, const std::string& path)
{
    MountInfo best;
    size_t bestLen = 0;
    for (const MountEntry& m : mounts) {
        const std::string& mnt = m.point;
        bool covers = mnt == "/" || path == mnt || (path.compare(0, mnt.size(), mnt) == 0 && path[mnt.size()] == '/');
        if (!covers || mnt.size() < bestLen) continue;
        bestLen = mnt.size();
        best = m.info;
    }
    return best;
}

bool blockDeviceRemovable(unsigned major, unsigned minor)
{
    std::string base = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    for (const char* rel : {"/removable", "/../removable"}) {
        std::ifstream f(base + rel);
        int v = 0;
        if (f >> v) return v == 1;
    }
    return false;
}

UINT typeFromName(const std::string& name)
{
    if (name == "fixed") return DRIVE_FIXED;
    if (name == "removable") return DRIVE_REMOVABLE;
    if (name == "remote" || name == "network") return DRIVE_REMOTE;
    if (name == "cdrom") return DRIVE_CDROM;
    if (name == "ramdisk") return DRIVE_RAMDISK;
    return DRIVE_UNKNOWN;
}

bool isRemoteFs(const std::string& fs)
{
    static const char* const remote[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph",
                                         "glusterfs", "fuse.sshfs", "9p", "fuse.glusterfs", "lustre"};
    for (const char* r : remote)
        if (fs == r) return true;
    return false;
}

Volume describe(char16_t letter, const Root& root, const std::vector<MountEntry>& mounts)
{
    Volume v;
    v.letter = upperLetter(letter);
    v.dosName = std::u16string(1, v.letter) + u":";
    v.deviceName = deviceNameOf(v.letter);
    v.hostRoot = root.real;
    MountInfo m = mountOf(mounts, root.real);
    v.fsType = m.fsType;
    // As root, a write check also catches read-only bind mounts that share a superblock.
    v.readOnly = m.readOnly || (geteuid() == 0 && ::access(root.real.c_str(), W_OK) != 0);
    if (isRemoteFs(m.fsType))
        v.driveType = DRIVE_REMOTE;
    else if (m.fsType == "iso9660" || m.fsType == "udf" || v.readOnly)
        v.driveType = DRIVE_CDROM;  // read-only media show as optical drives
    else if (m.major && blockDeviceRemovable(m.major, m.minor))
        v.driveType = DRIVE_REMOVABLE;
    else
        v.driveType = DRIVE_FIXED;

    UINT forced = typeFromName(machineSetting(settingKey(v.letter, "type")));
    if (forced != DRIVE_UNKNOWN) v.driveType = forced;
    v.readOnly = machineSettingBool(settingKey(v.letter, "readonly"), v.readOnly || v.driveType == DRIVE_CDROM);
    v.remote = v.driveType == DRIVE_REMOTE;
    v.removable = v.driveType == DRIVE_REMOVABLE || v.driveType == DRIVE_CDROM;
    return v;
}

// Finds `name` in directory `dir` without regard to ASCII case; "" if absent.
// Folding only ASCII keeps UTF-8 byte lengths, so names compare byte by byte.
std::string findNoCase(const std::string& dir, const std::string& name)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {};
    auto fold = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch; };
    std::string found;
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        size_t i = 0;
        while (i < name.size() && n[i] && fold(n[i]) == fold(name[i])) ++i;
        if (i == name.size() && n[i] == 0) {
            found = n;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Splits "C:\a\b" (already full) into letter and components.
struct DosParts {
    char16_t letter = 0;
    std::u16string device;  // set instead of letter for the device form
    bool unixForm = false;  // "\\?\unix\...": a host path outside every drive
    std::vector<std::u16string> parts;
};

void splitInto(std::u16string_view rest, std::vector<std::u16string>& parts)
{
    std::u16string cur;
    auto flush = [&] {
        if (cur.empty() || cur == u".") {
        } else if (cur == u"..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(cur);
        }
        cur.clear();
    };
    for (char16_t c : rest) {
        if (isSep(c))
            flush();
        else
            cur.push_back(c);
    }
    flush();
}

bool startsNoCase(std::u16string_view s, std::u16string_view prefix)
{
    return s.size() >= prefix.size() && equalsNoCase(s.substr(0, prefix.size()), prefix);
}

std::u16string currentDos()
{
    char buf[PATH_MAX];
    return hostToDos(getcwd(buf, sizeof buf) ? buf : "/");
}

// Parses any accepted DOS form into parts; false with last error on failure.
bool parseDos(std::u16string_view p, DosParts& out)
{
    if (p.empty()) {
        setLastError(ERROR_INVALID_NAME);
        return false;
    }
    // Named streams and control characters have no host form.
    auto validNames = [&out] {
        for (const std::u16string& part : out.parts)
            for (char16_t c : part)
                if (c == u':' || c < 0x20) {
                    setLastError(ERROR_INVALID_NAME);
                    return false;
                }
        return true;
    };
    // "\\?\", "\\.\" and the kernel's "\??\" say "no further interpretation";
    // here they only mark the form, which must then be a drive, a device or a host path.
    bool prefixed = false;
    if (p.size() >= 4 && isSep(p[0]) && ((isSep(p[1]) && (p[2] == u'?' || p[2] == u'.')) || (p[1] == u'?' && p[2] == u'?')) &&
        isSep(p[3])) {
        prefixed = true;
        p.remove_prefix(4);
        if (startsNoCase(p, u"UNC\\")) {
            setLastError(ERROR_BAD_NETPATH);
            return false;
        }
        if (startsNoCase(p, u"GLOBALROOT\\")) p.remove_prefix(10);
        if (startsNoCase(p, u"unix\\")) {
            out.unixForm = true;
            splitInto(p.substr(4), out.parts);
            return validNames();
        }
    } else if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
        setLastError(ERROR_BAD_NETPATH);  // \\server\share
        return false;
    }
    if (startsNoCase(p, u"\\Device\\")) {
        size_t end = 8;
        while (end < p.size() && !isSep(p[end])) ++end;
        out.device = std::u16string(p.substr(0, end));
        splitInto(p.substr(end), out.parts);
        return validNames();
    }
    if (p.size() >= 2 && isLetter(p[0]) && p[1] == u':') {
        out.letter = upperLetter(p[0]);
        p.remove_prefix(2);
        splitInto(p, out.parts);
    } else if (prefixed) {
        setLastError(ERROR_INVALID_NAME);  // "\\?\Volume{...}", "\\.\PhysicalDrive0": not files here
        return false;
    } else {
        // Relative to the current directory, or to its drive's root for "\a".
        std::u16string cwd = currentDos();
        if (cwd.size() < 2 || cwd[1] != u':') {
            setLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        out.letter = upperLetter(cwd[0]);
        if (!isSep(p[0])) splitInto(std::u16string_view(cwd).substr(2), out.parts);
        splitInto(p, out.parts);
    }
    return validNames();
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
    std::string link = machinePath("run/vss/HarddiskVolumeShadowCopy" + narrow(device.substr(prefix.size())));
    struct stat st;
    if (::lstat(link.c_str(), &st) != 0) return std::nullopt;
    // A copy out of a snapshot resolves the same device for every file.
    thread_local CachedRoot last;
    if (SameLink(last, link, st)) return last.root;
    char real[PATH_MAX];
    if (!::realpath(link.c_str(), real)) return std::nullopt;
    Root r{link, real, real, false};
    Keep(last, link, st, r);
    return r;
}

std::optional<char16_t> letterOfDevice(std::u16string_view device)
{
    for (char16_t l : driveLetters())
        if (equalsNoCase(deviceNameOf(l), device) && driveRoot(l)) return l;
    return std::nullopt;
}

std::u16string joinDos(char16_t letter, const std::vector<std::u16string>& parts)
{
    std::u16string out(1, letter);
    out += u":";
    if (parts.empty()) return out + u"\\";
    for (const auto& x : parts) out += u"\\" + x;
    return out;
}

}  // namespace

std::vector<Volume> listVolumes()
{
    std::vector<Volume> out;
    std::vector<MountEntry> mounts = readMounts();
    for (char16_t l : driveLetters())
        if (auto r = driveRoot(l)) out.push_back(describe(l, *r, mounts));
    return out;
}

std::optional<Volume> findVolume(char16_t letter)
{
    auto r = driveRoot(letter);
    if (!r || r->implicit) return std::nullopt;
    return describe(letter, *r, readMounts());
}

std::optional<std::u16string> fullDosPath(std::u16string_view path)
{
    bool longForm = path.size() >= 4 && path.substr(0, 4) == u"\\\\?\\";
    DosParts d;
    if (!parseDos(path, d)) return std::nullopt;
    if (d.unixForm) {
        std::u16string out = u"\\\\?\\unix";
        for (const auto& x : d.parts) out += u"\\" + x;
        return out;
    }
    if (!d.device.empty()) {
        std::u16string out = (longForm ? u"\\\\?\\GLOBALROOT" : u"") + d.device;
        for (const auto& x : d.parts) out += u"\\" + x;
        return out;
    }
    return (longForm ? u"\\\\?\\" : u"") + joinDos(d.letter, d.parts);
}

std::optional<std::string> dosToHost(std::u16string_view dos)
{
    DosParts d;
    if (!parseDos(dos, d)) return std::nullopt;
    if (d.unixForm) {
        std::string host;
        for (const auto& x : d.parts) host += "/" + narrow(x);
        return host.empty() ? "/" : host;
    }
    std::optional<Root> root;
    if (!d.device.empty()) {
        // A shadow copy's device is never a drive's: no need to look through the drives.
        root = shadowCopyRoot(d.device);
        if (!root) {
            auto l = letterOfDevice(d.device);
            if (!l) {
                setLastError(ERROR_PATH_NOT_FOUND);
                return std::nullopt;
            }
            d.letter = *l;
        }
    }
    if (!root) root = driveRoot(d.letter);
    if (!root) {
        setLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    std::string host = root->real == "/" ? "" : root->real;
    std::string exact = host;
    for (const auto& x : d.parts) exact += "/" + narrow(x);
    struct stat st;
    if (d.parts.empty()) return root->real;
    if (::lstat(exact.c_str(), &st) == 0) return exact;
    // Windows names ignore case: walk down, taking the first name that matches
    // without case where the exact one is missing. A missing component ends the
    // walk; the rest is appended as given (the caller may be about to create it).
    // Most misses are a new name in a folder spelt exactly: only the last name is looked for then.
    size_t cut = exact.find_last_of('/');
    if (d.parts.size() > 1 && cut != std::string::npos && ::lstat(exact.substr(0, cut).c_str(), &st) == 0) {
        std::string parent = exact.substr(0, cut);
        std::string name = narrow(d.parts.back());
        std::string other = findNoCase(parent, name);
        return parent + "/" + (other.empty() ? name : other);
    }
    for (size_t i = 0; i < d.parts.size(); ++i) {
        std::string name = narrow(d.parts[i]);
        std::string next = host + "/" + name;
        if (::lstat(next.c_str(), &st) != 0) {
            std::string other = findNoCase(host.empty() ? "/" : host, name);
            if (other.empty()) {
                for (size_t k = i; k < d.parts.size(); ++k) host += "/" + narrow(d.parts[k]);
                return host;
            }
            next = host + "/" + other;
        }
        host = next;
    }
    return host;
}

std::u16string hostToDos(std::string_view hostIn)
{
    std::string host = normalizeHost(hostIn);
    auto tryRoots = [&](const std::string& p) -> std::optional<std::u16string> {
        size_t bestLen = 0;
        char16_t bestLetter = 0;
        std::vector<char16_t> letters = driveLetters();
        bool haveZ = false;
        for (char16_t l : letters) haveZ |= l == u'Z';
        if (!haveZ) letters.push_back(u'Z');
        for (char16_t l : letters) {
            auto r = driveRoot(l);
            if (!r) continue;
            for (const std::string* root : {&r->link, &r->lexical, &r->real}) {
                const std::string& rt = *root;
                bool covers = rt == "/" || p == rt || (p.compare(0, rt.size(), rt) == 0 && p[rt.size()] == '/');
                // Prefer the deepest root; a real drive over the stand-in Z: for "/".
                size_t len = rt == "/" ? (r->implicit ? 0 : 1) : rt.size() + 1;
                if (covers && (bestLetter == 0 || len > bestLen)) {
                    bestLen = len;
                    bestLetter = l;
                }
            }
        }
        if (!bestLetter) return std::nullopt;
        auto r = driveRoot(bestLetter);
        std::string rest;
        for (const std::string* root : {&r->real, &r->lexical, &r->link}) {
            const std::string& rt = *root;
            if (rt == "/") { rest = p; break; }
            if (p == rt || (p.compare(0, rt.size(), rt) == 0 && p[rt.size()] == '/')) {
                rest = p.substr(rt.size());
                break;
            }
        }
        std::vector<std::u16string> parts;
        splitInto(widen(rest), parts);
        return joinDos(bestLetter, parts);
    };
    auto direct = tryRoots(host);
    // A path reached through a host symbolic link may sit on a drive under its real name.
    char real[PATH_MAX];
    if (direct && (*direct)[0] != u'Z') return *direct;
    if (::realpath(host.c_str(), real) && host != real) {
        auto viaReal = tryRoots(real);
        if (viaReal && (*viaReal)[0] != u'Z') return *viaReal;
    }
    if (direct) return *direct;
    // Only when the machine's own Z: is not "/": no drive holds the path.
    std::u16string out = u"\\\\?\\unix";
    std::vector<std::u16string> parts;
    splitInto(widen(host), parts);
    for (const auto& x : parts) out += u"\\" + x;
    return out;
}

std::optional<std::u16string> deviceToDos(std::u16string_view device)
{
    size_t end = 0;
    if (!startsNoCase(device, u"\\Device\\")) return std::nullopt;
    end = 8;
    while (end < device.size() && !isSep(device[end])) ++end;
    auto l = letterOfDevice(device.substr(0, end));
    if (!l) return std::nullopt;
    std::u16string out(1, *l);
    out += u":";
    std::u16string_view rest = device.substr(end);
    for (char16_t c : rest) out.push_back(c == u'/' ? u'\\' : c);
    return out;
}

std::optional<std::u16string> dosToDevice(std::u16string_view dos)
{
    DosParts d;
    if (!parseDos(dos, d) || d.unixForm) return std::nullopt;
    if (!d.device.empty()) {
        std::u16string out = d.device;
        for (const auto& x : d.parts) out += u"\\" + x;
        return out;
    }
    auto r = driveRoot(d.letter);
    if (!r || r->implicit) return std::nullopt;
    std::u16string out = deviceNameOf(d.letter);
    for (const auto& x : d.parts) out += u"\\" + x;
    return out;
}

}  // namespace tw
