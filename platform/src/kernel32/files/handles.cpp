// Files by handle: open, read, write, size, pointer, flush, end of file, times.
#include <windows.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fileobject.h"
#include "tw/errors.h"
#include "tw/security.h"

namespace tw {

// Runs when the last reference goes. The descriptor is closed last: while it is open the host
// cannot give the inode number to a new file, so the share entry for `dev` and `ino` cannot be
// mistaken for another file's. rmdir removes a directory only when it is empty.
FileObject::~FileObject()
{
    if (deleteOnClose) {
        if (isDirectory)
            ::rmdir(hostPath.c_str());
        else
            ::unlink(hostPath.c_str());
    }
    shareRemove(this, dev, ino);
    if (fd >= 0) ::close(fd);
}

// Writes all `n` bytes, going on after short writes and signals. With `at` it writes at that
// offset and moves `*at` along; without it the descriptor's own pointer is used. If 4 of 10 bytes
// go out first, the next round writes 6 from p + 4. On failure the bytes already written stay in
// the file. Zero bytes succeed without a system call.
bool writeAll(int fd, const char* p, size_t n, off_t* at)
{
    while (n) {
        ssize_t w = at ? ::pwrite(fd, p, n, *at) : ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        if (at) *at += w;
    }
    return true;
}

}  // namespace tw

using namespace tw;

namespace {

// The caller owns the reference returned and must release it; the functions below do so by
// wrapping it in a Ref.
FileObject* refFile(HANDLE h)
{
    FileObject* f = refHandleAs<FileObject>(h);
    if (!f) setLastError(ERROR_INVALID_HANDLE);
    return f;
}

// The file behind a handle for reading or writing, with the count cleared
// first; null with the last error set when the handle cannot do it.
FileObject* refFileForIo(HANDLE h, LPDWORD count, bool write)
{
    // Cleared before any check, so every failing path leaves the caller with a count of 0.
    if (count) *count = 0;
    FileObject* f = refFile(h);
    if (!f) return nullptr;
    DWORD error = ERROR_SUCCESS;
    if (f->isDirectory)
        error = write ? ERROR_ACCESS_DENIED : ERROR_INVALID_FUNCTION;
    else if (write ? !wantsWrite(f->access) : !(wantsRead(f->access) || (f->access & MAXIMUM_ALLOWED)))
        error = ERROR_ACCESS_DENIED;
    if (error == ERROR_SUCCESS) return f;
    // Released before the error is set, so nothing the release does can overwrite the last error.
    f->release();
    setLastError(error);
    return nullptr;
}

// Joins the two halves: OffsetHigh 1 and Offset 16 give 4294967312.
off_t overlappedOffset(const OVERLAPPED* ov)
{
    return static_cast<off_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset);
}

// The I/O is already done when this is called. The results are stored before the event is
// signalled, so a thread woken by it finds them filled in.
void completeOverlapped(LPOVERLAPPED ov, DWORD status, DWORD bytes)
{
    if (!ov) return;
    ov->Internal = status;
    ov->InternalHigh = bytes;
    if (ov->hEvent) SetEvent(ov->hEvent);
}

}  // namespace

// Checks the arguments and what is at the path, opens the host file, then registers the open with
// the share table, and only after that truncates. What is learned before the open can be out of
// date by the time it happens, so the object is filled from fstat on the descriptor.
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE)
{
    // MAXIMUM_ALLOWED counts as a wish to read but not to write.
    const bool read = wantsRead(dwDesiredAccess) || (dwDesiredAccess & MAXIMUM_ALLOWED);
    const bool write = wantsWrite(dwDesiredAccess);
    // Opening an existing file to read it needs no look before the open: what
    // it is shows after it, and its names are matched without case only where
    // the spelling given is missing.
    const bool onlyReads = dwCreationDisposition == OPEN_EXISTING && !write &&
                           !(dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE);
    std::string host;
    if (!hostPathOf(lpFileName, host, onlyReads ? Names::AsSpelt : Names::Matched)) return INVALID_HANDLE_VALUE;
    // The range check relies on the dispositions being consecutive, from CREATE_NEW (1) to
    // TRUNCATE_EXISTING (5). Truncating needs write access and delete-on-close needs delete
    // access.
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING ||
        (dwCreationDisposition == TRUNCATE_EXISTING && !write) ||
        ((dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) && !wantsDelete(dwDesiredAccess))) {
        setLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    struct stat st;
    // `st` is filled only when `exists` is true. For a plain read open `exists` stays false, which
    // skips the next two checks; the directory check is then made after the open.
    bool exists = !onlyReads && ::stat(host.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        // Directories open only for their handle (backup semantics), never for data.
        if (!(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || write ||
            dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING) {
            // CREATE_NEW reports that the name is taken. With backup semantics and no write access
            // it passes this block, and the O_EXCL open below gives the same error.
            setLastError(dwCreationDisposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
    }
    // The read-only attribute holds for every account, as on Windows (root would pass the mode bits).
    if (exists && !S_ISDIR(st.st_mode) && readOnlyMode(st.st_mode) && dwCreationDisposition != CREATE_NEW &&
        (write || dwCreationDisposition == CREATE_ALWAYS || (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE))) {
        setLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }

    int flags = O_CLOEXEC | O_NOCTTY;
    // Linux has no open mode for "neither", so a handle that asks for neither reading nor writing
    // is opened O_RDONLY. Reads through it are still refused, because refFileForIo goes by the
    // access asked for.
    if (read && write)
        flags |= O_RDWR;
    else if (write)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    // Append access without the right to write data becomes O_APPEND, where the kernel puts each
    // write at the end of the file. With a full write right the caller chooses the position.
    if ((dwDesiredAccess & FILE_APPEND_DATA) && !(dwDesiredAccess & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL)))
        flags |= O_APPEND;
    // Each write then returns only once its data has been passed to the storage device.
    if (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
    mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    bool modeGiven = tw::modeFromSecurity(lpSecurityAttributes, false, mode);
    // Takes the write bits out of the mode from the security descriptor, so 0644 becomes 0444 and
    // the new file is read-only.
    if (modeGiven && (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY)) mode &= 0555;

    int fd = -1;
    bool existed = false;
    switch (dwCreationDisposition) {
    case CREATE_NEW:
        // O_EXCL makes the check and the creation one step, so of two callers creating the same
        // name only one succeeds.
        fd = ::open(host.c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd < 0 && errno == EEXIST) {
            setLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        // Try to create first, so "did it exist" is known without a race.
        fd = ::open(host.c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd < 0 && errno == EEXIST) {
            // Remembered for later: it decides whether CREATE_ALWAYS must truncate and whether
            // success reports ERROR_ALREADY_EXISTS.
            existed = true;
            fd = ::open(host.c_str(), flags, mode);
        }
        break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
        fd = onlyReads ? openExisting(lpFileName, host, flags) : ::open(host.c_str(), flags, mode);
        // A handle that asks for neither reading nor writing needs no permission on the file
        // itself. O_PATH gives a descriptor that still serves fstat and statx.
        if (fd < 0 && errno == EACCES && !read && !write) fd = ::open(host.c_str(), O_PATH | O_CLOEXEC);
        break;
    }
    if (fd < 0) {
        // Saved at once, since later calls may change errno.
        int err = errno;
        DWORD e = errorFor(err, host);
        // Creating in a missing folder is a missing path, not a missing file.
        if (err == ENOENT && dwCreationDisposition != OPEN_EXISTING && dwCreationDisposition != TRUNCATE_EXISTING)
            e = ERROR_PATH_NOT_FOUND;
        setLastError(e);
        return INVALID_HANDLE_VALUE;
    }
    if (::fstat(fd, &st) != 0) {
        setLastError(win32FromErrno(errno));
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    // The plain read open did not look at the path first, so a directory shows only here.
    if (onlyReads && S_ISDIR(st.st_mode) && !(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
        ::close(fd);
        setLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }

    // From here the object owns `fd`: releasing it closes the descriptor, so the error paths below
    // do not call close themselves.
    auto* f = new FileObject;
    f->fd = fd;
    f->hostPath = host;
    f->access = dwDesiredAccess;
    f->isDirectory = S_ISDIR(st.st_mode);
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    // The file is identified by device and inode, so opens of one file through different paths,
    // such as hard links, are checked against each other.
    if (!shareCheckAndAdd(f, st.st_dev, st.st_ino, dwDesiredAccess, dwShareMode)) {
        // Not registered: the object must not remove someone else's entry.
        f->dev = 0;
        f->ino = 0;
        // Only a file that this call created is removed again; one that was there before is left
        // alone.
        bool created = !existed && dwCreationDisposition != OPEN_EXISTING && dwCreationDisposition != TRUNCATE_EXISTING;
        if (created) ::unlink(host.c_str());
        f->release();
        setLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    // Truncation only after the share check, so a refused open changes nothing.
    if ((dwCreationDisposition == CREATE_ALWAYS && existed) || dwCreationDisposition == TRUNCATE_EXISTING) {
        if (::ftruncate(fd, 0) != 0) {
            setLastError(win32FromErrno(errno));
            // The share entry made above goes with the object.
            f->release();
            return INVALID_HANDLE_VALUE;
        }
    }
    // A new file's DACL holds whatever the umask says.
    bool created = !existed && dwCreationDisposition != OPEN_EXISTING && dwCreationDisposition != TRUNCATE_EXISTING;
    if (created && modeGiven) ::fchmod(fd, mode);
    if (dwFlagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Set only now, when nothing can fail any more: releasing the object on an earlier error path
    // must not delete the file.
    f->deleteOnClose = (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    // The handle takes over the reference from `new`, so there is no release here.
    HANDLE h = makeHandle(f);
    // The handle is valid in both cases; the last error only tells the caller whether
    // CREATE_ALWAYS or OPEN_ALWAYS found a file.
    setLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped)
{
    Ref<FileObject> f(refFileForIo(hFile, lpNumberOfBytesRead, false));
    if (!f) return FALSE;
    off_t at = lpOverlapped ? overlappedOffset(lpOverlapped) : 0;
    DWORD done = 0;
    auto* p = static_cast<char*>(lpBuffer);
    // Repeats until the request is filled or the file ends. Reading 100 bytes at offset 50 of a
    // 120-byte file gets 70, then 0, and succeeds with 70.
    while (done < nNumberOfBytesToRead) {
        ssize_t r = lpOverlapped ? ::pread(f->fd, p + done, nNumberOfBytesToRead - done, at + done)
                                 : ::read(f->fd, p + done, nNumberOfBytesToRead - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            setLastError(win32FromErrno(errno));
            // The count stays at the 0 set by refFileForIo, even if an earlier round read
            // something.
            return FALSE;
        }
        if (r == 0) break;  // end of file: success with fewer bytes
        done += static_cast<DWORD>(r);
    }
    // pread leaves the descriptor's pointer where it was, so it is moved by hand to just past the
    // bytes read.
    if (lpOverlapped) ::lseek(f->fd, at + done, SEEK_SET);  // a synchronous handle's pointer follows
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
    completeOverlapped(lpOverlapped, 0, done);
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped)
{
    Ref<FileObject> f(refFileForIo(hFile, lpNumberOfBytesWritten, true));
    if (!f) return FALSE;
    off_t at = 0;
    off_t* atp = nullptr;
    if (lpOverlapped) {
        // Both halves all ones is a request to append, not an offset, so it must be caught before
        // they are joined.
        if (lpOverlapped->Offset == 0xFFFFFFFF && lpOverlapped->OffsetHigh == 0xFFFFFFFF)
            at = ::lseek(f->fd, 0, SEEK_END);  // "write at end of file"
        else
            at = overlappedOffset(lpOverlapped);
        // Passing an address makes writeAll write at an offset; left null, it writes at the file
        // pointer.
        atp = &at;
    }
    if (!writeAll(f->fd, static_cast<const char*>(lpBuffer), nNumberOfBytesToWrite, atp)) {
        setLastError(win32FromErrno(errno));
        // Part of the data may have been written by now, but the count still says 0.
        return FALSE;
    }
    // writeAll has moved `at` past the last byte written, and the file pointer is set to match, as
    // pwrite does not move it.
    if (atp) ::lseek(f->fd, at, SEEK_SET);
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
    completeOverlapped(lpOverlapped, 0, nNumberOfBytesToWrite);
    return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    Ref<FileObject> f(refFile(hFile));
    if (!f) return FALSE;
    struct stat st;
    if (::fstat(f->fd, &st) != 0) {
        setLastError(win32FromErrno(errno));
        return FALSE;
    }
    // A directory has a size of its own on the host, which is not passed on.
    lpFileSize->QuadPart = f->isDirectory ? 0 : st.st_size;
    return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh)
{
    LARGE_INTEGER size;
    // GetFileSizeEx has set the last error by then.
    if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
    // A size of 4294967301 gives high 1 and low 5. A caller that passes no pointer gets the low
    // half alone.
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size.QuadPart >> 32);
    setLastError(ERROR_SUCCESS);  // a low part of 0xFFFFFFFF is then told apart from failure
    return static_cast<DWORD>(size.QuadPart);
}

BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod)
{
    Ref<FileObject> f(refFile(hFile));
    if (!f) return FALSE;
    // The FILE_ values are mapped by name; -1 marks a method that is none of the three.
    int whence = dwMoveMethod == FILE_BEGIN ? SEEK_SET : dwMoveMethod == FILE_CURRENT ? SEEK_CUR
                 : dwMoveMethod == FILE_END ? SEEK_END : -1;
    if (whence < 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The start is worked out as an absolute position: in a 100-byte file, FILE_END with a
    // distance of -30 gives base 100 and a new pointer of 70.
    off_t base = whence == SEEK_SET ? 0 : ::lseek(f->fd, 0, whence);
    // Tested here because lseek would report a negative position as EINVAL, which does not tell it
    // apart from other bad arguments.
    if (base + liDistanceToMove.QuadPart < 0) {
        setLastError(ERROR_NEGATIVE_SEEK);
        return FALSE;
    }
    // A position past the end is allowed and does not make the file longer; a later write or
    // SetEndOfFile does.
    off_t pos = ::lseek(f->fd, base + liDistanceToMove.QuadPart, SEEK_SET);
    if (pos < 0) {
        setLastError(win32FromErrno(errno));
        return FALSE;
    }
    if (lpNewFilePointer) lpNewFilePointer->QuadPart = pos;
    return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
    Ref<FileObject> f(refFile(hFile));
    if (!f) return FALSE;
    // EINVAL comes from files that do not support syncing and EBADF from a descriptor opened with
    // O_PATH. Both count as success, as there is nothing to flush.
    if (::fsync(f->fd) != 0 && errno != EINVAL && errno != EBADF) {
        setLastError(win32FromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SetEndOfFile(HANDLE hFile)
{
    Ref<FileObject> f(refFile(hFile));
    if (!f) return FALSE;
    if (!wantsWrite(f->access)) {
        setLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The file pointer becomes the new end. In a 100-byte file a pointer at 40 cuts off 60 bytes,
    // and one at 150 adds 50 zero bytes. The pointer itself does not move.
    off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(f->fd, pos) != 0) {
        setLastError(win32FromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                        LPFILETIME lpLastWriteTime)
{
    Ref<FileObject> f(refFile(hFile));
    if (!f) return FALSE;
    struct statx sx;
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so a rename since the
    // open does not matter. statx is used because fstat gives no birth time.
    if (::statx(f->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        setLastError(win32FromErrno(errno));
        return FALSE;
    }
    auto ts = [](const struct statx_timestamp& t) { return timespec{t.tv_sec, static_cast<long>(t.tv_nsec)}; };
    // Not every file system records a birth time. The mask tells whether it was filled in; if not,
    // the last write time is given.
    if (lpCreationTime) *lpCreationTime = fileTimeOf(ts((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime));
    if (lpLastAccessTime) *lpLastAccessTime = fileTimeOf(ts(sx.stx_atime));
    if (lpLastWriteTime) *lpLastWriteTime = fileTimeOf(ts(sx.stx_mtime));
    return TRUE;
}

BOOL WINAPI SetFileTime(HANDLE hFile, const FILETIME*, const FILETIME* lpLastAccessTime,
                        const FILETIME* lpLastWriteTime)
{
    Ref<FileObject> f(refFile(hFile));
    if (!f) return FALSE;
    auto toTs = [](const FILETIME* ft) {
        // A null pointer means "leave this time as it is", which futimens knows as UTIME_OMIT.
        if (!ft) return timespec{0, UTIME_OMIT};
        uint64_t t = (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
        // A FILETIME counts 100 ns steps from 1601, and 11644473600 is the number of seconds from
        // there to 1970. A value of 116444736000000005 gives 0 seconds and 500 ns.
        return timespec{static_cast<time_t>(t / 10000000ull) - 11644473600LL, static_cast<long>(t % 10000000ull) * 100};
    };
    timespec times[2] = {toTs(lpLastAccessTime), toTs(lpLastWriteTime)};  // creation time is kept by the host
    if (::futimens(f->fd, times) != 0) {
        setLastError(win32FromErrno(errno));
        return FALSE;
    }
    return TRUE;
}
