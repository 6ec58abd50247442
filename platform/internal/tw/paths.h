// Drives, volumes and DOS paths of the emulated machine. Layer-internal.
//
// A drive is a link <machine>/dosdevices/<letter>: pointing at a host folder
// ("c:" -> "../drive_c"). Each drive is one volume with a stable device name
// "\Device\HarddiskVolumeN"; its type follows the host file system and mount
// options under the drive's root, unless machine.conf overrides it. See
// docs/machine.md for the rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <winnt.h>

namespace tw {

struct Volume {
    char16_t letter = 0;        // upper case, 'A'..'Z'
    std::u16string dosName;     // "C:"
    std::u16string deviceName;  // "\Device\HarddiskVolume3"
    std::string hostRoot;       // the link's target, resolved, no trailing slash ("/" for the root)
    UINT driveType = 0;         // DRIVE_FIXED, DRIVE_REMOTE, DRIVE_REMOVABLE, DRIVE_CDROM, ...
    bool readOnly = false;
    bool remote = false;
    bool removable = false;
    std::string fsType;         // host file-system type ("ext4", "nfs", ...), "" if unknown
};

// Every drive of the machine, in letter order. Re-read on every call (tests add
// drive links while a process runs); cheap enough for the few callers.
std::vector<Volume> listVolumes();
// One drive by letter (either case); nullopt if the machine has no such drive.
std::optional<Volume> findVolume(char16_t letter);

// The absolute, normalised DOS form of a path, as GetFullPathNameW gives it:
// "c:/a/./b/../x" -> "C:\a\x"; relative paths are taken against the current
// directory, "\a" against its drive; "\\?\C:\a" keeps its prefix. Separators
// may be '\' or '/'. nullopt (ERROR_INVALID_NAME) for an empty path.
std::optional<std::u16string> fullDosPath(std::u16string_view path);

// DOS path -> host path. Accepts "C:\a\b", "c:/a/b", "C:" (the root),
// "\\?\C:\a", "\\.\C:\a", "\Device\HarddiskVolumeN\a",
// "\\?\GLOBALROOT\Device\..." and relative paths (see fullDosPath).
// "." and ".." components are resolved without leaving the drive. Names are
// matched without case where the exact name does not exist, as Windows
// file systems do. nullopt with a Windows error in tw::lastError() when the path
// names no known drive (ERROR_PATH_NOT_FOUND) or cannot be a path
// (ERROR_INVALID_NAME, ERROR_BAD_NETPATH for UNC paths).
std::optional<std::string> dosToHost(std::u16string_view dos);
// dosToHost with the names as spelt, none matched without case: the path a
// caller opens first, looking the names up (dosToHost) only where it is missing.
std::optional<std::string> dosToHostAsSpelt(std::u16string_view dos);

// Host path -> DOS path on the drive whose root holds it (the longest matching
// root wins). A path outside every drive maps through drive Z:, which stands
// for the host's "/" when the machine has no "z:" link of its own (that
// implicit Z: resolves paths both ways but is not listed as a volume). Only
// when the machine's own Z: points elsewhere and no drive holds the path is
// it "\\?\unix\<host path with backslashes>", which dosToHost takes back.
// Relative input is taken against the current directory.
std::u16string hostToDos(std::string_view host);

// "\Device\HarddiskVolumeN\a\b" -> "C:\a\b" (device names compared without
// case; "\Device\HarddiskVolumeN" alone -> "C:"). nullopt if no drive has that device.
std::optional<std::u16string> deviceToDos(std::u16string_view device);
// "C:\a\b" -> "\Device\HarddiskVolumeN\a\b"; nullopt if the drive is unknown.
std::optional<std::u16string> dosToDevice(std::u16string_view dos);

}  // namespace tw
