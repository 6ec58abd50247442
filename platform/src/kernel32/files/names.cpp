// Files and folders by name: delete, create and remove folders, move.
#include <windows.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/fs.h>

#include <cerrno>
#include <string>

#include "fileobject.h"
#include "tw/errors.h"
#include "tw/security.h"
#include "tw/text.h"

using namespace tw;

// Fails with ERROR_SHARING_VIOLATION while a handle of this process has the
// file open without delete sharing.
static bool deletable(const std::string& host)
{
    struct stat st;
    // A name that lstat cannot find passes, so the caller's own unlink, rmdir or rename reports
    // the error. A symbolic link is checked as itself, not as its target.
    if (::lstat(host.c_str(), &st) != 0) return true;
    // Device and inode identify the file, so another spelling or a hard link counts as the same
    // file.
    if (!shareCheckAndAdd(nullptr, st.st_dev, st.st_ino, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
        setLastError(ERROR_SHARING_VIOLATION);
        return false;
    }
    return true;
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName)
{
    std::string host;
    // On failure hostPathOf has already set the last error, so it is left alone here.
    if (!hostPathOf(lpFileName, host)) return FALSE;
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) {
        setLastError(errorFor(errno, host));
        return FALSE;
    }
    // Read-only means no write bit at all: 0444 & 0222 is 0 and refuses, while 0644 leaves 0200
    // and passes. A link to a folder counts as a link, so it can be deleted here.
    if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && readOnlyMode(st.st_mode))) {
        setLastError(ERROR_ACCESS_DENIED);  // folders need RemoveDirectoryW; read-only files refuse deletion
        return FALSE;
    }
    if (!deletable(host)) return FALSE;
    if (::unlink(host.c_str()) != 0) {
        setLastError(errorFor(errno, host));
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    std::string host;
    if (!hostPathOf(lpPathName, host)) return FALSE;
    mode_t mode = 0777;
    bool given = tw::modeFromSecurity(lpSecurityAttributes, true, mode);
    // The umask trims the mode: 0777 under umask 022 gives 0755.
    if (::mkdir(host.c_str(), mode) != 0) {
        // mkdir gives ENOENT for a missing parent, never for the new name itself, so errorFor's
        // look at the parent is not needed.
        setLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32FromErrno(errno));
        return FALSE;
    }
    // A DACL holds whatever the umask says.
    if (given) ::chmod(host.c_str(), mode);
    return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName)
{
    std::string host;
    if (!hostPathOf(lpPathName, host)) return FALSE;
    if (!deletable(host)) return FALSE;
    if (::rmdir(host.c_str()) != 0) {
        int err = errno;
        // rmdir gives ENOTDIR when the name is a file or a link.
        setLastError(err == ENOTDIR ? ERROR_DIRECTORY : errorFor(err, host));
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags)
{
    if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        // The machine never reboots under the system; a deferred move cannot be honoured.
        setLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::string from, to;
    if (!hostPathOf(lpExistingFileName, from) || !hostPathOf(lpNewFileName, to)) return FALSE;
    struct stat src;
    if (::lstat(from.c_str(), &src) != 0) {
        setLastError(errorFor(errno, from));
        return FALSE;
    }
    if (!deletable(from)) return FALSE;
    struct stat dst;
    bool targetExists = ::lstat(to.c_str(), &dst) == 0;
    // Name lookup ignores case, so moving a.txt to A.TXT finds a.txt itself as the target; device
    // and inode reveal that, and the replace checks are skipped.
    bool sameFile = targetExists && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino;  // a change of case
    if (targetExists && !sameFile) {
        if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) {
            setLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        // Replacement works between files only, and a read-only target refuses it as it refuses
        // deletion.
        if (S_ISDIR(dst.st_mode) || S_ISDIR(src.st_mode) || readOnlyMode(dst.st_mode)) {
            setLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (!deletable(to)) return FALSE;
    }
    if (sameFile) {
        // Names match without case: the new name's spelling is the point of the move.
        std::u16string dos(lpNewFileName);
        size_t cut = dos.find_last_of(u"\\/");
        // With to as /m/dir/a.txt and the new name C:\dir\A.TXT, the folder part /m/dir/ is kept
        // and A.TXT appended. A bare name has no separator and is used whole.
        to = to.substr(0, to.find_last_of('/') + 1) + narrow(cut == std::u16string::npos ? dos : dos.substr(cut + 1));
    }
    int rc;
    if (!targetExists || sameFile || !(dwFlags & MOVEFILE_REPLACE_EXISTING)) {
        // No replacing: never clobber a file that appears meanwhile.
        rc = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                                        sameFile ? 0 : RENAME_NOREPLACE));
        // EINVAL can mean that the file system lacks RENAME_NOREPLACE, so plain rename is tried.
        // If the cause is a folder moved into itself, that fails with EINVAL again.
        if (rc != 0 && errno == EINVAL && !sameFile) rc = ::rename(from.c_str(), to.c_str());
    } else {
        rc = ::rename(from.c_str(), to.c_str());
    }
    if (rc != 0) {
        int err = errno;
        // rename cannot cross file systems. A file may be copied instead if the caller allows it;
        // a folder falls through to the error below.
        if (err == EXDEV && (dwFlags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(src.st_mode)) {
            int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0) {
                setLastError(errorFor(errno, from));
                return FALSE;
            }
            if (!copyContents(in, to, !(dwFlags & MOVEFILE_REPLACE_EXISTING))) return FALSE;
            // The source goes only after the copy has succeeded, so a failed copy leaves it in
            // place. If this unlink fails, both files remain and the move reports failure.
            if (::unlink(from.c_str()) != 0) {
                setLastError(win32FromErrno(errno));
                return FALSE;
            }
            return TRUE;
        }
        // The source was found earlier, so ENOENT here normally points to the target's folder.
        setLastError(err == EEXIST ? ERROR_ALREADY_EXISTS
                     : err == ENOENT ? ERROR_PATH_NOT_FOUND
                                     : win32FromErrno(err));
        return FALSE;
    }
    if (dwFlags & MOVEFILE_WRITE_THROUGH) ::sync();
    return TRUE;
}
