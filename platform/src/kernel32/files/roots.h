// The drives of the machine as the path calls see them: each drive letter's
// root on the host, and the device names that stand for drives and shadow
// copies. Private to kernel32's files.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <winnt.h>

namespace tw {

inline bool isSep(char16_t c) { return c == u'\\' || c == u'/'; }

inline char16_t upperLetter(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }
inline bool isLetter(char16_t c)
{
    c = upperLetter(c);
    return c >= u'A' && c <= u'Z';
}

// "/a//b/./c/../d/" -> "/a/b/d"; relative input is taken against the current directory.
std::string normalizeHost(std::string_view p);
std::string dosdevicesDir();

// A drive's root as the link names it (lexical) and as the host resolves it.
struct Root {
    std::string link;     // <machine>/dosdevices/c:
    std::string lexical;  // the link's target, normalised without resolving
    std::string real;
    bool implicit = false;  // the stand-in Z: for "/"
};

// The root of a drive letter (either case); nullopt when the machine has no such drive.
std::optional<Root> driveRoot(char16_t letter);
// The letters of the machine's drive links, in order.
std::vector<char16_t> driveLetters();
// machine.conf's key for a setting of a drive ("drive.c.volume").
std::string settingKey(char16_t letter, const char* what);
// "\Device\HarddiskVolumeN" of a drive.
std::u16string deviceNameOf(char16_t letter);
// The root inside a snapshot of a shadow copy's device, while it is exposed.
std::optional<Root> shadowCopyRoot(std::u16string_view device);
// The drive whose device name is `device` (without case).
std::optional<char16_t> letterOfDevice(std::u16string_view device);

bool startsNoCase(std::u16string_view s, std::u16string_view prefix);

}  // namespace tw
