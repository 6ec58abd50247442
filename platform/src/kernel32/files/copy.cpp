// Copying a file's content, attributes and time of last write.
#include <windows.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fileobject.h"
#include "foldernames.h"
#include "tw/errors.h"

namespace tw {

bool copyContents(int in, const std::string& to, bool failIfExists)
{
    struct stat st;
    ::fstat(in, &st);
    if (S_ISDIR(st.st_mode)) {
        ::close(in);
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const mode_t createMode = st.st_mode & 07777 ? st.st_mode & 0666 : 0666;
    // A new name needs no look at what it would replace: most copies make one.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
    if (out < 0 && errno == EEXIST && !failIfExists) {
        // Windows refuses to overwrite a read-only or an identical file.
        struct stat dst;
        if (::stat(to.c_str(), &dst) == 0 &&
            (S_ISDIR(dst.st_mode) || readOnlyMode(dst.st_mode) || (dst.st_dev == st.st_dev && dst.st_ino == st.st_ino))) {
            ::close(in);
            setLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, createMode);
    }
    if (out < 0) {
        int err = errno;
        ::close(in);
        setLastError(err == EEXIST ? ERROR_FILE_EXISTS : err == ENOENT ? ERROR_PATH_NOT_FOUND : win32FromErrno(err));
        return false;
    }
    bool ok = true;
    // The whole file at once where the file system shares extents (btrfs), in
    // the kernel where it can copy, by hand where the two files' file systems
    // allow neither.
    bool byHand = false;
    bool cloned = ::ioctl(out, FICLONE, in) == 0;
    while (!cloned) {
        ssize_t r = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            byHand = true;
            break;
        }
        if (r <= 0) {
            ok = r == 0;
            break;
        }
    }
    char buf[1 << 16];
    while (byHand) {
        ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        if (!writeAll(out, buf, static_cast<size_t>(r), nullptr)) {
            ok = false;
            break;
        }
    }
    int err = errno;
    if (ok) {
        // The copy keeps the time of last write and the read-only attribute, as on Windows.
        timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
        ::fchmod(out, st.st_mode & 07777);
    }
    ::close(in);
    if (::close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(to.c_str());  // never leave a half-copied file behind
        setLastError(win32FromErrno(err));
    }
    return ok;
}

}  // namespace tw

using namespace tw;

BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists)
{
    std::string from, to;
    OneLook look;  // source and target from one look
    if (!hostPathOf(lpExistingFileName, from, Names::AsSpelt) || !hostPathOf(lpNewFileName, to)) return FALSE;
    int in = openExisting(lpExistingFileName, from, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        setLastError(errorFor(errno, from));
        return FALSE;
    }
    return copyContents(in, to, bFailIfExists) ? TRUE : FALSE;
}
