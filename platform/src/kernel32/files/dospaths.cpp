// The DOS-path grammar and the two path forms of the machine: DOS paths as
// the system sees them, host paths as Linux does.
#include "tw/paths.h"

#include <windows.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foldernames.h"
#include "roots.h"
#include "tw/object.h"
#include "tw/text.h"

namespace tw {
namespace {

// Splits "C:\a\b" (already full) into letter and components.
struct DosParts {
    char16_t letter = 0;
    std::u16string device;  // set instead of letter for the device form
    bool unixForm = false;  // "\\?\unix\...": a host path outside every drive
    std::vector<std::u16string> parts;
};

void splitInto(std::u16string_view rest, std::vector<std::u16string>& parts)
{
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = start;
        while (end < rest.size() && !isSep(rest[end])) ++end;
        std::u16string_view part = rest.substr(start, end - start);
        if (part == u"..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != u".") {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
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
    out.parts.reserve(16);  // room for most paths' names at once, not grown name by name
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
std::u16string joinDos(char16_t letter, const std::vector<std::u16string>& parts)
{
    std::u16string out(1, letter);
    out += u":";
    if (parts.empty()) return out + u"\\";
    for (const auto& x : parts) out += u"\\" + x;
    return out;
}

}  // namespace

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

namespace {

// The parts of `dos` and the host folder they start from ("" for the host's
// root); false with the last error set.
bool locate(std::u16string_view dos, DosParts& d, std::string& base)
{
    base.clear();
    if (!parseDos(dos, d)) return false;
    if (d.unixForm) return true;
    std::optional<Root> root;
    if (!d.device.empty()) {
        // A shadow copy's device is never a drive's: no need to look through the drives.
        root = shadowCopyRoot(d.device);
        if (!root) {
            auto l = letterOfDevice(d.device);
            if (!l) {
                setLastError(ERROR_PATH_NOT_FOUND);
                return false;
            }
            d.letter = *l;
        }
    }
    if (!root) root = driveRoot(d.letter);
    if (!root) {
        setLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (root->real != "/") base = root->real;
    return true;
}

std::string joinHost(const std::string& base, const DosParts& d)
{
    size_t length = base.size();
    for (const auto& x : d.parts) length += 1 + x.size();
    std::string out;
    out.reserve(length);
    out = base;
    for (const auto& x : d.parts) {
        out += '/';
        // Most names are ASCII, which needs no conversion.
        bool ascii = true;
        for (char16_t c : x) ascii &= c < 0x80;
        if (ascii)
            for (char16_t c : x) out += static_cast<char>(c);
        else
            out += narrow(x);
    }
    return out.empty() ? "/" : out;
}

}  // namespace

std::optional<std::string> dosToHostAsSpelt(std::u16string_view dos)
{
    DosParts d;
    std::string base;
    if (!locate(dos, d, base)) return std::nullopt;
    return joinHost(base, d);
}

std::optional<std::string> dosToHost(std::u16string_view dos)
{
    DosParts d;
    std::string host;
    if (!locate(dos, d, host)) return std::nullopt;
    std::string exact = joinHost(host, d);
    if (d.unixForm || d.parts.empty()) return exact;
    // Windows names ignore case: where the exact name is missing, the first
    // that matches without case. Most misses are a new name in a folder spelt
    // exactly, and a folder being filled gets one after another: its names are
    // kept, and only the last name is looked for.
    const size_t cut = exact.find_last_of('/');
    const bool inFolder = d.parts.size() > 1 && cut != std::string::npos;
    std::string parent, name, other;
    if (inFolder) {
        parent = exact.substr(0, cut);
        name = exact.substr(cut + 1);
        // The exact path where the folder has the name as spelt or not at all.
        if (knownFolderLookUp(parent, name, other))
            return other.empty() || other == name ? exact : parent + "/" + other;
    }
    struct stat st;
    if (::lstat(exact.c_str(), &st) == 0) return exact;
    if (inFolder && findNoCaseAndKeep(parent, name, other))
        return other.empty() || other == name ? exact : parent + "/" + other;
    // Else walk down from the root, matching each name. A missing component
    // ends the walk; the rest is appended as given (the caller may be about to
    // create it).
    for (size_t i = 0; i < d.parts.size(); ++i) {
        std::string name = narrow(d.parts[i]);
        std::string next = host + "/" + name;
        if (::lstat(next.c_str(), &st) != 0) {
            if (!findNoCase(host.empty() ? "/" : host, name, other) || other.empty()) {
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
