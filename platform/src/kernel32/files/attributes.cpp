// File attributes by name.
#include <windows.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "fileobject.h"
#include "tw/errors.h"
#include "tw/paths.h"

using namespace tw;

// Looks at the name itself first with lstat, so a link whose target is gone still counts as
// existing and yields attributes.
DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName)
{
    std::string host;
    if (!hostPathOf(lpFileName, host)) return INVALID_FILE_ATTRIBUTES;
    struct stat lst, st;
    if (::lstat(host.c_str(), &lst) != 0) {
        setLastError(errorFor(errno, host));
        return INVALID_FILE_ATTRIBUTES;
    }
    bool isLink = S_ISLNK(lst.st_mode);
    // For a link, the target's data replaces the link's own; if the target can't be reached, the
    // link's data stands in. isLink still tells attributesOf that the name was a link.
    if (!isLink || ::stat(host.c_str(), &st) != 0) st = lst;
    return attributesOf(host, st, isLink);
}

BOOL WINAPI GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation)
{
    if (fInfoLevelId != GetFileExInfoStandard || !lpFileInformation) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Settles a bad or missing name first; the last error is then already set, so FALSE is enough.
    DWORD attrs = GetFileAttributesW(lpFileName);
    if (attrs == INVALID_FILE_ATTRIBUTES) return FALSE;
    std::string host = *dosToHost(lpFileName);
    struct stat st;
    // Same preference as above: the target's times and size, or the link's own when it dangles.
    if (::stat(host.c_str(), &st) != 0 && ::lstat(host.c_str(), &st) != 0) {
        setLastError(errorFor(errno, host));
        return FALSE;
    }
    auto* info = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
    info->dwFileAttributes = attrs;
    // Creation time is filled from the last write, so the two are equal.
    info->ftCreationTime = fileTimeOf(st.st_mtim);
    info->ftLastAccessTime = fileTimeOf(st.st_atim);
    info->ftLastWriteTime = fileTimeOf(st.st_mtim);
    // Folders report size 0. A file of 0x140000000 bytes gives high 1 and low 0x40000000.
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info->nFileSizeLow = static_cast<DWORD>(size);
    return TRUE;
}

BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes)
{
    std::string host;
    if (!hostPathOf(lpFileName, host)) return FALSE;
    struct stat st;
    // stat follows links, as chmod does below, so the target's mode is read and changed.
    if (::stat(host.c_str(), &st) != 0) {
        setLastError(errorFor(errno, host));
        return FALSE;
    }
    // Only the read-only attribute has a host form (the write bits); hidden
    // follows the name, the rest has no meaning here and is accepted as set.
    if (S_ISDIR(st.st_mode)) return TRUE;
    mode_t mode = st.st_mode & 07777;
    // Setting the attribute turns 0664 into 0444.
    if (dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else if (readOnlyMode(mode)) {
        mode |= S_IWUSR;  // the owner may write again; the others' bits stay as they were
    }
    // An unchanged mode skips chmod, so such a request succeeds even for a caller who may not
    // change the file's mode.
    if (mode != (st.st_mode & 07777) && ::chmod(host.c_str(), mode) != 0) {
        setLastError(win32FromErrno(errno));
        return FALSE;
    }
    return TRUE;
}
