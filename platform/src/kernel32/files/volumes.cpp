// The volume behind each drive: the host's mount table says its file
// system, whether it is read-only, and its drive type.
#include "tw/paths.h"

#include <windows.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "roots.h"
#include "tw/settings.h"

namespace tw {
namespace {

// The mount that holds `path`: its file-system type, options, device.
struct MountInfo {
    std::string fsType;
    bool readOnly = false;
    // Both stay 0 when no mount matches or the number can't be parsed; describe() then skips the
    // removable check.
    unsigned major = 0, minor = 0;
};

// Undoes the mount table's octal escapes: in "/mnt/my\040disk" the digits 040 are 32, a space,
// giving "/mnt/my disk". A backslash with fewer than three characters after it is copied as it
// stands.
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

// Compares whole comma-separated items, so "errors=remount-ro" does not count as "ro".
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
        // The number of optional fields varies from line to line, so the words up to the lone "-"
        // are skipped to reach the file-system type.
        while (ss >> f && f != "-") {
        }
        std::string fs, source, super;
        ss >> fs >> source >> super;
        MountEntry e;
        e.point = unescapeMount(mnt);
        e.info.fsType = fs;
        // Either the mount itself or the file system beneath it can be read-only, and each has its
        // own option list.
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
        // The character after the prefix must be a slash: "/mnt/a" covers "/mnt/a/x" but not
        // "/mnt/ab".
        bool covers = mnt == "/" || path == mnt || (path.compare(0, mnt.size(), mnt) == 0 && path[mnt.size()] == '/');
        if (!covers || mnt.size() < bestLen) continue;
        bestLen = mnt.size();
        best = m.info;
    }
    return best;
}

// The sysfs entry is a link to the device's directory. A partition has no "removable" file of its
// own, so the second try looks in its parent, the whole disk. The first readable value decides;
// none means not removable.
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

// DRIVE_UNKNOWN means no override, so an absent or misspelt setting leaves the detected type in
// place.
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
    // Order matters: a read-only network share stays remote instead of becoming an optical drive.
    // Mounts with major 0, such as tmpfs, have no block device to ask and end up fixed.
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
    // The type is already settled here, so a "readonly" setting changes only this flag: a
    // read-only mount set to false still shows as an optical drive. Without the setting, a type
    // forced to "cdrom" makes the drive read-only.
    v.readOnly = machineSettingBool(settingKey(v.letter, "readonly"), v.readOnly || v.driveType == DRIVE_CDROM);
    v.remote = v.driveType == DRIVE_REMOTE;
    v.removable = v.driveType == DRIVE_REMOVABLE || v.driveType == DRIVE_CDROM;
    return v;
}

}  // namespace

// Reads the mount table once for all drives. Letters whose link leads nowhere are left out.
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

}  // namespace tw
