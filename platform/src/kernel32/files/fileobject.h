// The kernel objects of open files and finds, and helpers the file calls share.
// Layer-internal.
#pragma once

#include <sys/stat.h>

#include <string>

#include "tw/object.h"

namespace tw {

class FileObject : public Object {
public:
    ~FileObject() override;
    int fd = -1;
    std::string hostPath;
    DWORD access = 0;
    bool isDirectory = false;
    bool deleteOnClose = false;
    dev_t dev = 0;  // identity for the share-mode table
    ino_t ino = 0;
};

// What an open's access mask asks for.
bool wantsRead(DWORD access);
bool wantsWrite(DWORD access);
bool wantsDelete(DWORD access);

// Checks `access`/`share` against this process's other opens of the file and,
// when `f` is given and there is no conflict, records the open for `f`.
bool shareCheckAndAdd(const FileObject* f, dev_t dev, ino_t ino, DWORD access, DWORD share);
// Forgets `f`'s open of the file.
void shareRemove(const FileObject* f, dev_t dev, ino_t ino);

// The host path of a DOS path argument, its names matched without case
// (dosToHost) or as spelt (dosToHostAsSpelt); false with the last error set.
enum class Names { Matched, AsSpelt };
bool hostPathOf(const WCHAR* path, std::string& host, Names names = Names::Matched);
// Opens the existing file that `host`, DOS path `path` as spelt, names, with
// `flags` (never O_CREAT); where that name is missing, matches the path's names
// without case and opens what they name, `host` updated. One walk of the
// path where the spelling is right, as it mostly is. The fd, or -1 with errno set.
int openExisting(const WCHAR* path, std::string& host, int flags);
// The Windows error for errno `err` on `host`, telling a missing file from a missing folder.
DWORD errorFor(int err, const std::string& host);
// Windows attributes of a host file whose stat (of the target, for a link) is `st`.
DWORD attributesOf(const std::string& host, const struct stat& st, bool isLink);
FILETIME fileTimeOf(const struct timespec& ts);
// No write bit for anyone: the read-only attribute.
bool readOnlyMode(mode_t m);

// Writes all of `p` (at `*at`, advanced, when given); false with errno set.
bool writeAll(int fd, const char* p, size_t n, off_t* at);
// Copies the file open as `in` (closed here) to `to` as CopyFileW does; false
// with the last error set.
bool copyContents(int in, const std::string& to, bool failIfExists);

}  // namespace tw
