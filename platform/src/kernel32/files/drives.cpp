// Drive letters, drive types, DOS device names and volume facts.
#include <windows.h>

#include <sys/statvfs.h>

#include <cerrno>

#include <string>

#include "fileobject.h"
#include "tw/paths.h"
#include "tw/settings.h"
#include "tw/text.h"

using namespace tw;

namespace {

// Copies `s` plus a NUL into `buf` of `size` characters; false if it does not fit.
bool copyOut(const std::u16string& s, LPWSTR buf, DWORD size)
{
    // Size counts characters, terminator included: the three characters of "C:\" need a buffer of
    // 4. On a null or short buffer nothing is written.
    if (!buf || size < s.size() + 1) return false;
    std::copy(s.begin(), s.end(), buf);
    buf[s.size()] = 0;
    return true;
}

// The drive letter a root argument ("C:\", "C:", "c:/", "\\?\C:\") names; 0 if none.
char16_t letterOfRoot(LPCWSTR root)
{
    std::u16string r;
    if (root) {
        r = root;
    } else {
        WCHAR cwd[MAX_PATH * 4];
        if (!GetCurrentDirectoryW(MAX_PATH * 4, cwd)) return 0;
        r = cwd;
    }
    // Both prefixes are four characters long, so "\\?\C:\" is cut down to "C:\" and meets the same
    // length checks as a plain root.
    if (r.rfind(u"\\\\?\\", 0) == 0 || r.rfind(u"\\\\.\\", 0) == 0) r = r.substr(4);
    if (r.size() < 2 || r[1] != u':') return 0;
    // Only a bare root passes: "C:" and "C:/" do, while "C:\dir" is too long and "C:x" has no
    // separator in third place.
    if (r.size() > 3 || (r.size() == 3 && r[2] != u'\\' && r[2] != u'/')) return 0;
    char16_t l = r[0];
    // ASCII upper and lower case lie 32 apart, so 'c' (99) becomes 'C' (67). Anything still
    // outside A to Z, such as "1:", gives 0.
    if (l >= u'a' && l <= u'z') l = static_cast<char16_t>(l - 32);
    return (l >= u'A' && l <= u'Z') ? l : 0;
}

}  // namespace

DWORD WINAPI GetLogicalDrives()
{
    DWORD mask = 0;
    // Bit 0 stands for A, so C sets bit 2 and adds 4 to the mask. The shift relies on upper-case
    // volume letters.
    for (const Volume& v : listVolumes()) mask |= 1u << (v.letter - u'A');
    setLastError(ERROR_SUCCESS);
    return mask;
}

DWORD WINAPI GetLogicalDriveStringsW(DWORD nBufferLength, LPWSTR lpBuffer)
{
    std::u16string all;
    for (const Volume& v : listVolumes()) {
        all += v.dosName + u"\\";
        all.push_back(0);
    }
    // Too small: the size needed, final NUL included; else the length without it.
    if (!lpBuffer || nBufferLength < all.size() + 1) return static_cast<DWORD>(all.size() + 1);
    std::copy(all.begin(), all.end(), lpBuffer);
    lpBuffer[all.size()] = 0;
    return static_cast<DWORD>(all.size());
}

UINT WINAPI GetDriveTypeW(LPCWSTR lpRootPathName)
{
    // A string that is no bare root and a letter without a volume both end in DRIVE_NO_ROOT_DIR.
    char16_t l = letterOfRoot(lpRootPathName);
    if (!l) return DRIVE_NO_ROOT_DIR;
    if (auto v = findVolume(l)) return v->driveType;
    // The stand-in Z: for the host's "/" behaves as a local disk.
    if (l == u'Z' && dosToHost(u"Z:\\")) return DRIVE_FIXED;
    return DRIVE_NO_ROOT_DIR;
}

DWORD WINAPI QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax)
{
    std::u16string out;
    // A null device name asks for the names of the volumes, each ended by its own NUL; a given
    // name asks for that one volume's device name.
    if (!lpDeviceName) {
        for (const Volume& v : listVolumes()) {
            out += v.dosName;
            out.push_back(0);
        }
    } else {
        std::u16string name(lpDeviceName);
        // Only the two-character form is a device name here. "C:\" is turned down although
        // letterOfRoot would accept it.
        char16_t l = name.size() == 2 && name[1] == u':' ? letterOfRoot(lpDeviceName) : 0;
        auto v = l ? findVolume(l) : std::nullopt;
        if (!v) {
            setLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        out = v->deviceName;
        out.push_back(0);
    }
    out.push_back(0);  // the list ends with a second NUL
    if (!lpTargetPath || ucchMax < out.size()) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(out.begin(), out.end(), lpTargetPath);
    // The returned length counts both closing NULs, unlike GetLogicalDriveStringsW, which leaves
    // the final one out.
    return static_cast<DWORD>(out.size());
}

BOOL WINAPI GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                  LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                  LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                                  DWORD nFileSystemNameSize)
{
    char16_t l = letterOfRoot(lpRootPathName);
    auto v = l ? findVolume(l) : std::nullopt;
    if (!v) {
        // A letter that parsed but has no volume is a missing path; a string that gave no letter
        // is a bad name.
        setLastError(l ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
        return FALSE;
    }
    // Settings are keyed by the lower-case letter: 'C' (67) plus 32 is 'c', which gives
    // "drive.c.label" and "drive.c.serial".
    std::string key = std::string("drive.") + static_cast<char>(l + 32) + ".";
    std::u16string label = widen(machineSetting(key + "label"));
    std::u16string fs = v->fsType == "vfat"      ? u"FAT32"
                        : v->fsType == "exfat"   ? u"exFAT"
                        : v->fsType == "iso9660" ? u"CDFS"
                        : v->fsType == "udf"     ? u"UDF"
                                                 : u"NTFS";
    // Either buffer may be null when the caller does not want that text; copyOut would treat null
    // as a failure, hence the test before each call.
    if ((lpVolumeNameBuffer && !copyOut(label, lpVolumeNameBuffer, nVolumeNameSize)) ||
        (lpFileSystemNameBuffer && !copyOut(fs, lpFileSystemNameBuffer, nFileSystemNameSize))) {
        setLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    if (lpVolumeSerialNumber) {
        // Stable per drive: a hash of its device name unless the machine sets one.
        uint32_t h = 2166136261u;
        // The arithmetic wraps modulo 2^32. Changing the constants or the order of the two steps
        // would change the serial number of drives that have none configured.
        for (char16_t c : v->deviceName) h = (h ^ c) * 16777619u;
        *lpVolumeSerialNumber = static_cast<DWORD>(machineSettingInt(key + "serial", h));
    }
    if (lpMaximumComponentLength) *lpMaximumComponentLength = 255;
    if (lpFileSystemFlags)
        *lpFileSystemFlags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
                             (v->readOnly ? FILE_READ_ONLY_VOLUME : 0);
    return TRUE;
}

BOOL WINAPI GetVolumePathNameW(LPCWSTR lpszFileName, LPWSTR lpszVolumePathName, DWORD cchBufferLength)
{
    if (!lpszFileName) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto full = fullDosPath(lpszFileName);
    if (!full) return FALSE;
    std::u16string p = *full;
    // The long prefix is taken off for the drive test and put back on the result, so
    // "\\?\C:\dir\f" yields "\\?\C:\" and "C:\dir\f" yields "C:\".
    bool longForm = p.rfind(u"\\\\?\\", 0) == 0;
    if (longForm) p = p.substr(4);
    // A full path without a drive letter, such as a network share, has no root that can be built
    // here.
    if (p.size() < 2 || p[1] != u':') {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string root = (longForm ? u"\\\\?\\" : u"") + p.substr(0, 2) + u"\\";
    if (!copyOut(root, lpszVolumePathName, cchBufferLength)) {
        setLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    return TRUE;
}
