// Files and directories by DOS path: open, read, write, size, pointer,
// delete, move, copy, attributes.
#include <windows.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fileobject.h"
#include "tw/errors.h"
#include "tw/paths.h"
#include "tw/security.h"
#include "tw/text.h"

namespace tw {

// Open files of this process by (device, inode), with their access and share
// modes, so that conflicting opens fail with ERROR_SHARING_VIOLATION as on
// Windows. Other processes' opens are not seen.
namespace {
// One registered open. The owner pointer serves only as an identity to find the entry again in
// shareRemove; the table holds no reference on the object, whose destructor takes the entry out.
struct OpenFile {
    const FileObject* owner;
    DWORD access;
    DWORD share;
};
// Guards g_open; shareCheckAndAdd and shareRemove both take it for their whole scan.
std::mutex g_openLock;
// A multimap, because several compatible opens of one file stand side by side. Keying by device
// and inode makes two names of the same file, such as hard links, meet in one range.
std::multimap<std::pair<dev_t, ino_t>, OpenFile> g_open;

// Execute access counts as reading. MAXIMUM_ALLOWED is not covered here, so CreateFileW and
// refFileForIo test for it themselves.
bool wantsRead(DWORD a) { return a & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE | GENERIC_EXECUTE); }
bool wantsWrite(DWORD a) { return a & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA); }
bool wantsDelete(DWORD a) { return a & (DELETE | GENERIC_ALL); }

// The check runs both ways: each side's access must be allowed by the other side's share mode. If
// A reads and shares only reading, and B writes and shares everything, B's write access meets A's
// missing FILE_SHARE_WRITE and they conflict.
bool conflicts(DWORD accessA, DWORD shareA, DWORD accessB, DWORD shareB)
{
    return (wantsRead(accessA) && !(shareB & FILE_SHARE_READ)) ||
           (wantsWrite(accessA) && !(shareB & FILE_SHARE_WRITE)) ||
           (wantsDelete(accessA) && !(shareB & FILE_SHARE_DELETE)) ||
           (wantsRead(accessB) && !(shareA & FILE_SHARE_READ)) ||
           (wantsWrite(accessB) && !(shareA & FILE_SHARE_WRITE)) ||
           (wantsDelete(accessB) && !(shareA & FILE_SHARE_DELETE));
}
}  // namespace

bool shareCheckAndAdd(const FileObject* f, dev_t dev, ino_t ino, DWORD access, DWORD share)
{
    // Opens without data access (attributes only) neither conflict nor restrict others.
    if (!wantsRead(access) && !wantsWrite(access) && !wantsDelete(access)) return true;
    // The lock covers both the scan and the insertion. If it were dropped between them, two
    // threads could each find no conflict and both register.
    std::lock_guard<std::mutex> g(g_openLock);
    auto range = g_open.equal_range({dev, ino});
    for (auto it = range.first; it != range.second; ++it)
        if (conflicts(access, share, it->second.access, it->second.share)) return false;
    // A null owner makes this a mere probe: the answer is given but nothing is recorded. The
    // deletable helper uses it that way.
    if (f) g_open.emplace(std::make_pair(dev, ino), OpenFile{f, access, share});
    return true;
}

void shareRemove(const FileObject* f, dev_t dev, ino_t ino)
{
    std::lock_guard<std::mutex> g(g_openLock);
    auto range = g_open.equal_range({dev, ino});
    // Removes at most one entry, the one this object registered. An object that was never
    // registered, such as one opened for attributes only, finds no match and changes nothing.
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.owner == f) {
            g_open.erase(it);
            return;
        }
}

FileObject::~FileObject()
{
    // The flag is set only near the end of CreateFileW, so an open that failed on the way never
    // deletes the file here. A folder that is not empty makes rmdir fail, and it stays.
    if (deleteOnClose) {
        if (isDirectory)
            ::rmdir(hostPath.c_str());
        else
            ::unlink(hostPath.c_str());
    }
    // Frees the share entry so that later opens no longer conflict with this one. It needs dev and
    // ino unchanged since registration, as they form the key.
    shareRemove(this, dev, ino);
    if (fd >= 0) ::close(fd);
}

bool hostPathOf(LPCWSTR path, std::string& host)
{
    if (!path) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // When the translation fails, the last error is left as dosToHost left it and the output
    // string is untouched.
    auto h = dosToHost(path);
    if (!h) return false;
    host = std::move(*h);
    return true;
}

// ENOENT means "file not found" when the folder exists, else "path not found".
DWORD missingError(const std::string& host)
{
    // For "/a/b.txt" the parent is "/a". For "/b.txt" the slash is at position 0 and the cut would
    // give an empty string, hence the special case for "/".
    size_t slash = host.find_last_of('/');
    std::string parent = slash == 0 ? "/" : host.substr(0, slash);
    struct stat st;
    return (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD errorFor(int err, const std::string& host)
{
    // The errno value comes in as an argument because missingError calls stat, which may overwrite
    // errno itself.
    return err == ENOENT ? missingError(host) : win32FromErrno(err);
}

// Mode 0444 is read-only and 0644 is not. One write bit of any class is enough to make the file
// count as writable, whether or not the caller holds that bit.
bool readOnlyMode(mode_t m) { return (m & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

DWORD attributesOf(const std::string& host, const struct stat& st, bool isLink)
{
    DWORD a = 0;
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    // Folders are never reported as read-only, which matches SetFileAttributesW leaving their mode
    // alone.
    if (readOnlyMode(st.st_mode) && !S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_READONLY;
    size_t slash = host.find_last_of('/');
    std::string name = host.substr(slash + 1);
    // A leading dot marks a hidden file, so ".profile" is hidden, while the folder entries "." (by
    // its length) and ".." are left out.
    if (name.size() > 1 && name[0] == '.' && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
    if (isLink) a |= FILE_ATTRIBUTE_REPARSE_POINT;
    // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it appears just when no other bit was
    // set.
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

FILETIME fileTimeOf(const struct timespec& ts)
{
    // 100 ns units since 1601-01-01.
    uint64_t t = static_cast<uint64_t>(ts.tv_sec + 11644473600LL) * 10000000ull + ts.tv_nsec / 100;
    // The 64-bit count is split into low and high halves. The Unix epoch, 0 seconds, becomes
    // 116444736000000000 before the split; a remainder under 100 ns is dropped.
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

}  // namespace tw

using namespace tw;

namespace {

// Returns a counted reference that the caller must give back. The API functions below hand it to a
// Ref, and refFileForIo releases it by hand when it refuses the handle.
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
    // Cleared before the handle is looked at, so a caller that ignores the return value sees 0
    // bytes on every failure.
    if (count) *count = 0;
    FileObject* f = refFile(h);
    if (!f) return nullptr;
    DWORD error = ERROR_SUCCESS;
    // Folders have no data to transfer, and the error differs by direction. For files, the access
    // asked for at open decides; MAXIMUM_ALLOWED permits reading because CreateFileW treats it as
    // a read request.
    if (f->isDirectory)
        error = write ? ERROR_ACCESS_DENIED : ERROR_INVALID_FUNCTION;
    else if (write ? !wantsWrite(f->access) : !(wantsRead(f->access) || (f->access & MAXIMUM_ALLOWED)))
        error = ERROR_ACCESS_DENIED;
    if (error == ERROR_SUCCESS) return f;
    // Released before the error is set, so that nothing done by the release can replace the error
    // the caller should see.
    f->release();
    setLastError(error);
    return nullptr;
}

bool writeAll(int fd, const char* p, size_t n, off_t* at)
{
    // A write may take fewer bytes than offered, so the loop goes on with the rest: of 100 bytes
    // with 60 accepted, the next round offers 40 from p + 60. A call interrupted by a signal is
    // repeated, and zero bytes succeed without a system call.
    while (n) {
        ssize_t w = at ? ::pwrite(fd, p, n, *at) : ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        // pwrite leaves the descriptor's own position alone, so the caller learns the end of the
        // data from this advanced offset.
        if (at) *at += w;
    }
    return true;
}

off_t overlappedOffset(const OVERLAPPED* ov)
{
    // The high half must be widened before the shift, which would otherwise be done in 32 bits.
    // OffsetHigh 1 with Offset 0 gives 4294967296.
    return static_cast<off_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset);
}

void completeOverlapped(LPOVERLAPPED ov, DWORD status, DWORD bytes)
{
    // The transfer has already finished when this runs. Status and byte count are stored before
    // the event is signalled, so a thread woken by it finds them filled in.
    if (!ov) return;
    ov->Internal = status;
    ov->InternalHigh = bytes;
    if (ov->hEvent) SetEvent(ov->hEvent);
}

}  // namespace

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE)
{
    std::string host;
    if (!hostPathOf(lpFileName, host)) return INVALID_HANDLE_VALUE;
    // A MAXIMUM_ALLOWED request opens for reading even when no read bit is given.
    const bool read = wantsRead(dwDesiredAccess) || (dwDesiredAccess & MAXIMUM_ALLOWED);
    const bool write = wantsWrite(dwDesiredAccess);
    // The five dispositions are consecutive values, so a range test covers them. Truncating needs
    // write access, and delete-on-close needs delete access.
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING ||
        (dwCreationDisposition == TRUNCATE_EXISTING && !write) ||
        ((dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) && !wantsDelete(dwDesiredAccess))) {
        setLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    struct stat st;
    // stat follows links, so the folder and read-only checks below judge the target and not the
    // link.
    bool exists = ::stat(host.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        // Directories open only for their handle (backup semantics), never for data.
        if (!(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || write ||
            dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING) {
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

    // O_CLOEXEC keeps the descriptor out of programs started with exec, and O_NOCTTY stops a
    // terminal opened by path from becoming the controlling one.
    int flags = O_CLOEXEC | O_NOCTTY;
    if (read && write)
        flags |= O_RDWR;
    else if (write)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    // Append mode applies only when appending is the sole write right. With FILE_WRITE_DATA or a
    // generic write right the caller may write anywhere, which O_APPEND would prevent.
    if ((dwDesiredAccess & FILE_APPEND_DATA) && !(dwDesiredAccess & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL)))
        flags |= O_APPEND;
    if (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
    // The mode governs later opens, not this one, so a new file marked read-only can still be
    // filled through the handle that created it.
    mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    bool modeGiven = tw::modeFromSecurity(lpSecurityAttributes, false, mode);
    // Takes out the write bits a security descriptor may have granted: 0644 & 0555 is 0444, while
    // read and execute bits stay.
    if (modeGiven && (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY)) mode &= 0555;

    int fd = -1;
    bool existed = false;
    switch (dwCreationDisposition) {
    case CREATE_NEW:
        // O_EXCL makes the test and the creation one atomic step, so a file that appears after the
        // stat above is still reported as existing.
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
        // The file is there, so open it as it is. O_TRUNC is left out on purpose: CREATE_ALWAYS
        // empties the file only once the share check has passed.
        if (fd < 0 && errno == EEXIST) {
            existed = true;
            fd = ::open(host.c_str(), flags, mode);
        }
        break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
        fd = ::open(host.c_str(), flags, mode);
        // A caller that wants neither data right may still open a file it cannot read. O_PATH
        // gives a descriptor that fstat accepts but that cannot transfer data.
        if (fd < 0 && errno == EACCES && !read && !write) fd = ::open(host.c_str(), O_PATH | O_CLOEXEC);
        break;
    }
    if (fd < 0) {
        // Saved first, since errorFor makes a system call of its own and the tests below still
        // need the original value.
        int err = errno;
        DWORD e = errorFor(err, host);
        // Creating in a missing folder is a missing path, not a missing file.
        if (err == ENOENT && dwCreationDisposition != OPEN_EXISTING && dwCreationDisposition != TRUNCATE_EXISTING)
            e = ERROR_PATH_NOT_FOUND;
        setLastError(e);
        return INVALID_HANDLE_VALUE;
    }
    // Asks the descriptor and not the name, so the identity used for sharing belongs to the file
    // really opened, even if the name was changed since the first stat.
    if (::fstat(fd, &st) != 0) {
        setLastError(win32FromErrno(errno));
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }

    // From here on the object owns the descriptor, so the failure paths below release the object
    // and do not close fd themselves.
    auto* f = new FileObject;
    f->fd = fd;
    f->hostPath = host;
    f->access = dwDesiredAccess;
    f->isDirectory = S_ISDIR(st.st_mode);
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    if (!shareCheckAndAdd(f, st.st_dev, st.st_ino, dwDesiredAccess, dwShareMode)) {
        // Not registered: the object must not remove someone else's entry.
        f->dev = 0;
        f->ino = 0;
        // Only a file made by this very call is removed again; one that existed before is left as
        // it was.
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
            f->release();
            return INVALID_HANDLE_VALUE;
        }
    }
    // A new file's DACL holds whatever the umask says.
    bool created = !existed && dwCreationDisposition != OPEN_EXISTING && dwCreationDisposition != TRUNCATE_EXISTING;
    if (created && modeGiven) ::fchmod(fd, mode);
    if (dwFlagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Set only once nothing can refuse the open any more; earlier, a failed call would delete the
    // file when the object is released.
    f->deleteOnClose = (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    HANDLE h = makeHandle(f);
    // A successful CREATE_ALWAYS or OPEN_ALWAYS tells the caller through ERROR_ALREADY_EXISTS that
    // the file was there before. For OPEN_EXISTING and TRUNCATE_EXISTING the flag stays false and
    // the error is cleared.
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
    // Repeats until the request is met or the file ends. Asking for 100 bytes of a 60-byte file
    // reads 60, then gets 0 and stops with success and a count of 60.
    while (done < nNumberOfBytesToRead) {
        ssize_t r = lpOverlapped ? ::pread(f->fd, p + done, nNumberOfBytesToRead - done, at + done)
                                 : ::read(f->fd, p + done, nNumberOfBytesToRead - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            // If a later round fails, the bytes of earlier rounds are not reported: the count
            // still holds the 0 set by refFileForIo.
            setLastError(win32FromErrno(errno));
            return FALSE;
        }
        if (r == 0) break;  // end of file: success with fewer bytes
        done += static_cast<DWORD>(r);
    }
    if (lpOverlapped) ::lseek(f->fd, at + done, SEEK_SET);  // a synchronous handle's pointer follows
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
    // Reached on success only; a failed read neither fills the OVERLAPPED nor signals its event.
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
        // Both halves at 0xFFFFFFFF form a marker and not an offset, so it has to be tested before
        // overlappedOffset would turn it into -1.
        if (lpOverlapped->Offset == 0xFFFFFFFF && lpOverlapped->OffsetHigh == 0xFFFFFFFF)
            at = ::lseek(f->fd, 0, SEEK_END);  // "write at end of file"
        else
            at = overlappedOffset(lpOverlapped);
        atp = &at;
    }
    if (!writeAll(f->fd, static_cast<const char*>(lpBuffer), nNumberOfBytesToWrite, atp)) {
        setLastError(win32FromErrno(errno));
        return FALSE;
    }
    // writeAll has moved the offset past the last byte written, so 50 bytes at offset 100 leave
    // the file pointer at 150.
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
    // The host reports a size for a folder's own storage, which has no meaning to the caller, so
    // folders count as 0.
    lpFileSize->QuadPart = f->isDirectory ? 0 : st.st_size;
    return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
    // A size of 4294967301 bytes gives a high part of 1 and a low part of 5. A caller that passes
    // no high pointer gets only the low part.
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size.QuadPart >> 32);
    setLastError(ERROR_SUCCESS);  // a low part of 0xFFFFFFFF is then told apart from failure
    return static_cast<DWORD>(size.QuadPart);
}

BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod)
{
    Ref<FileObject> f(refFile(hFile));
    if (!f) return FALSE;
    // Unknown move methods map to -1 and are refused before the file is touched.
    int whence = dwMoveMethod == FILE_BEGIN ? SEEK_SET : dwMoveMethod == FILE_CURRENT ? SEEK_CUR
                 : dwMoveMethod == FILE_END ? SEEK_END : -1;
    if (whence < 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Every method is turned into an absolute target first, so a target before the start can be
    // told apart: from position 10, a move of -20 gives -10 and ERROR_NEGATIVE_SEEK.
    off_t base = whence == SEEK_SET ? 0 : ::lseek(f->fd, 0, whence);
    if (base + liDistanceToMove.QuadPart < 0) {
        setLastError(ERROR_NEGATIVE_SEEK);
        return FALSE;
    }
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
    // EINVAL means the object has no support for syncing, and EBADF is what an O_PATH descriptor
    // from CreateFileW gives. Neither has data to flush, so both count as success.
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
    // The new end is the current file pointer, so callers move it first. With the pointer at 4096
    // a longer file is cut to 4096 bytes, and a shorter one grows to that size with zeros.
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
    // The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself. statx is used
    // because the plain stat structure has no creation time.
    if (::statx(f->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        setLastError(win32FromErrno(errno));
        return FALSE;
    }
    auto ts = [](const struct statx_timestamp& t) { return timespec{t.tv_sec, static_cast<long>(t.tv_nsec)}; };
    // Not every file system records a creation time. The returned mask tells whether the field was
    // filled; if not, the last write time takes its place.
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
        // UTIME_OMIT makes futimens leave that time as it is, so a null pointer means no change
        // and not the year 1970.
        if (!ft) return timespec{0, UTIME_OMIT};
        uint64_t t = (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
        // The reverse of fileTimeOf: whole seconds are moved from the 1601 epoch to 1970, and the
        // remaining 100 ns units become nanoseconds. A value of 116444736000000005 gives 0 seconds
        // and 500 ns.
        return timespec{static_cast<time_t>(t / 10000000ull) - 11644473600LL, static_cast<long>(t % 10000000ull) * 100};
    };
    timespec times[2] = {toTs(lpLastAccessTime), toTs(lpLastWriteTime)};  // creation time is kept by the host
    if (::futimens(f->fd, times) != 0) {
        setLastError(win32FromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

// Fails with ERROR_SHARING_VIOLATION while a handle of this process has the
// file open without delete sharing.
static bool deletable(const std::string& host)
{
    struct stat st;
    // A missing file is no sharing conflict. Answering true lets the caller's own system call fail
    // and report the fitting error.
    if (::lstat(host.c_str(), &st) != 0) return true;
    // The probe asks for DELETE and shares everything itself, so only another open's missing
    // FILE_SHARE_DELETE can refuse it. The null owner keeps it out of the table.
    if (!shareCheckAndAdd(nullptr, st.st_dev, st.st_ino, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
        setLastError(ERROR_SHARING_VIOLATION);
        return false;
    }
    return true;
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName)
{
    std::string host;
    if (!hostPathOf(lpFileName, host)) return FALSE;
    struct stat st;
    // lstat looks at the link itself, so a link whose target is gone can still be deleted.
    if (::lstat(host.c_str(), &st) != 0) {
        setLastError(errorFor(errno, host));
        return FALSE;
    }
    // Links skip the read-only test because unlink removes the link and leaves its target alone.
    if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && readOnlyMode(st.st_mode))) {
        setLastError(ERROR_ACCESS_DENIED);  // folders need RemoveDirectoryW; read-only files refuse deletion
        return FALSE;
    }
    // On a host like this one, unlink succeeds even while the file is open, so the Windows sharing
    // rule has to be enforced beforehand.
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
    if (::mkdir(host.c_str(), mode) != 0) {
        // mkdir gives ENOENT when a parent folder is missing, never for the new name itself, so no
        // look at the parent is needed.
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
        // ENOTDIR is reported as ERROR_DIRECTORY, the Windows answer when the name given is not a
        // folder.
        setLastError(err == ENOTDIR ? ERROR_DIRECTORY : errorFor(err, host));
        return FALSE;
    }
    return TRUE;
}

static bool copyContents(const std::string& from, const std::string& to, bool failIfExists)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        setLastError(errorFor(errno, from));
        return false;
    }
    struct stat st;
    ::fstat(in, &st);
    // Opening a folder with O_RDONLY succeeds on the host, so folders have to be turned away here
    // and not by the open above.
    if (S_ISDIR(st.st_mode)) {
        ::close(in);
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    struct stat dst;
    // These checks must come before the target is opened: O_TRUNC would empty it at once, and if
    // both names lead to one file the source would be lost before a byte was read.
    if (::stat(to.c_str(), &dst) == 0) {
        if (failIfExists) {
            ::close(in);
            setLastError(ERROR_FILE_EXISTS);
            return false;
        }
        // Windows refuses to overwrite a read-only or an identical file.
        if (S_ISDIR(dst.st_mode) || readOnlyMode(dst.st_mode) || (dst.st_dev == st.st_dev && dst.st_ino == st.st_ino)) {
            ::close(in);
            setLastError(ERROR_ACCESS_DENIED);
            return false;
        }
    }
    // O_EXCL also catches a target that appeared after the stat above. The mode given here is
    // provisional; fchmod below sets the final one, so a 0755 source starts as at most 0644.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (failIfExists ? O_EXCL : 0),
                     st.st_mode & 07777 ? st.st_mode & 0666 : 0666);
    if (out < 0) {
        int err = errno;
        ::close(in);
        setLastError(err == EEXIST ? ERROR_FILE_EXISTS : err == ENOENT ? ERROR_PATH_NOT_FOUND : win32FromErrno(err));
        return false;
    }
    bool ok = true;
    // In the kernel where it can (on btrfs that shares the extents); by hand
    // where the two files' file systems do not allow it.
    bool byHand = false;
    // Null offsets make the call use and advance both descriptors' own positions, so each round
    // carries on where the last ended. A round copies at most 1 GiB, and 0 marks the end of the
    // source.
    for (;;) {
        ssize_t r = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            // The positions already reflect what the kernel copied, so the loop below continues
            // from there and repeats nothing.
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
    // Kept before the calls below can overwrite errno. It matters only if the copy failed, or is
    // replaced when the final close fails.
    int err = errno;
    // Times go on after the last data write, since writing would set the modification time anew.
    // fchmod is not subject to the umask, so the source's permission bits arrive unchanged.
    if (ok) {
        // The copy keeps the time of last write and the read-only attribute, as on Windows.
        timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
        ::fchmod(out, st.st_mode & 07777);
    }
    ::close(in);
    // Some file systems report a failed write only at close, so an error here turns a finished
    // copy into a failure.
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

BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists)
{
    std::string from, to;
    // The second path is not looked at when the first fails, so the last error belongs to the path
    // that caused it.
    if (!hostPathOf(lpExistingFileName, from) || !hostPathOf(lpNewFileName, to)) return FALSE;
    return copyContents(from, to, bFailIfExists) ? TRUE : FALSE;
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
    // lstat makes an existing link count as the target itself, wherever it points.
    bool targetExists = ::lstat(to.c_str(), &dst) == 0;
    // Path lookup ignores case, so a new name that differs only in case resolves to the source
    // file. Without this test such a rename would be refused as already existing.
    bool sameFile = targetExists && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino;  // a change of case
    if (targetExists && !sameFile) {
        if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) {
            setLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        // Replacing works between files only, and a read-only target refuses it, as deletion does.
        if (S_ISDIR(dst.st_mode) || S_ISDIR(src.st_mode) || readOnlyMode(dst.st_mode)) {
            setLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // Replacing removes the old target, so its open handles must allow deletion just as the
        // source's must.
        if (!deletable(to)) return FALSE;
    }
    if (sameFile) {
        // Names match without case: the new name's spelling is the point of the move.
        std::u16string dos(lpNewFileName);
        size_t cut = dos.find_last_of(u"\\/");
        // Moving "readme.txt" to "C:\d\README.TXT" resolves to the host name ending in
        // "readme.txt"; the last component is swapped for the caller's spelling. A name without
        // separators is used whole.
        to = to.substr(0, to.find_last_of('/') + 1) + narrow(cut == std::u16string::npos ? dos : dos.substr(cut + 1));
    }
    int rc;
    if (!targetExists || sameFile || !(dwFlags & MOVEFILE_REPLACE_EXISTING)) {
        // No replacing: never clobber a file that appears meanwhile.
        rc = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                                        sameFile ? 0 : RENAME_NOREPLACE));
        // EINVAL is how a file system that does not know RENAME_NOREPLACE answers, so the move
        // falls back to plain rename.
        if (rc != 0 && errno == EINVAL && !sameFile) rc = ::rename(from.c_str(), to.c_str());
    } else {
        rc = ::rename(from.c_str(), to.c_str());
    }
    if (rc != 0) {
        int err = errno;
        // rename cannot cross file systems. With MOVEFILE_COPY_ALLOWED a file is copied and the
        // source then removed; folders are not copied and fail with the translated error.
        if (err == EXDEV && (dwFlags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(src.st_mode)) {
            if (!copyContents(from, to, !(dwFlags & MOVEFILE_REPLACE_EXISTING))) return FALSE;
            // The source goes only after a complete copy. If it cannot be removed, the call fails
            // and both files remain.
            if (::unlink(from.c_str()) != 0) {
                setLastError(win32FromErrno(errno));
                return FALSE;
            }
            return TRUE;
        }
        // EEXIST can still come up here when a target appears between the lstat above and the
        // rename.
        setLastError(err == EEXIST ? ERROR_ALREADY_EXISTS
                     : err == ENOENT ? ERROR_PATH_NOT_FOUND
                                     : win32FromErrno(err));
        return FALSE;
    }
    // sync covers all mounted file systems, not just the moved file, so this flag can be costly.
    if (dwFlags & MOVEFILE_WRITE_THROUGH) ::sync();
    return TRUE;
}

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
    // For a link the attributes come from the target, plus the reparse bit. A link whose target is
    // missing is described by its own data instead of failing.
    if (!isLink || ::stat(host.c_str(), &st) != 0) st = lst;
    return attributesOf(host, st, isLink);
}

BOOL WINAPI GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation)
{
    if (fInfoLevelId != GetFileExInfoStandard || !lpFileInformation) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Also refuses a null or untranslatable name and sets the error, so nothing is written to the
    // caller's structure in that case.
    DWORD attrs = GetFileAttributesW(lpFileName);
    if (attrs == INVALID_FILE_ATTRIBUTES) return FALSE;
    std::string host = *dosToHost(lpFileName);
    struct stat st;
    if (::stat(host.c_str(), &st) != 0 && ::lstat(host.c_str(), &st) != 0) {
        setLastError(errorFor(errno, host));
        return FALSE;
    }
    auto* info = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
    info->dwFileAttributes = attrs;
    // struct stat has no creation time, so the last write time is given.
    info->ftCreationTime = fileTimeOf(st.st_mtim);
    info->ftLastAccessTime = fileTimeOf(st.st_atim);
    info->ftLastWriteTime = fileTimeOf(st.st_mtim);
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    // A file of 5 GiB, 0x140000000 bytes, gives 1 in the high half and 0x40000000 in the low half.
    info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info->nFileSizeLow = static_cast<DWORD>(size);
    return TRUE;
}

BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes)
{
    std::string host;
    if (!hostPathOf(lpFileName, host)) return FALSE;
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) {
        setLastError(errorFor(errno, host));
        return FALSE;
    }
    // Only the read-only attribute has a host form (the write bits); hidden
    // follows the name, the rest has no meaning here and is accepted as set.
    if (S_ISDIR(st.st_mode)) return TRUE;
    mode_t mode = st.st_mode & 07777;
    if (dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        // Clears the write bit of all three classes, the state readOnlyMode looks for: 0664
        // becomes 0444.
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else if (readOnlyMode(mode)) {
        mode |= S_IWUSR;  // the owner may write again; the others' bits stay as they were
    }
    // chmod is skipped when the bits would not change, so a call that sets only attributes without
    // a host form succeeds even on a file the caller does not own.
    if (mode != (st.st_mode & 07777) && ::chmod(host.c_str(), mode) != 0) {
        setLastError(win32FromErrno(errno));
        return FALSE;
    }
    return TRUE;
}
