// What Windows sees of a host file: its DOS path's host form, the error for
// a failed call, its attributes and times.
#include <windows.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "fileobject.h"
#include "foldernames.h"
#include "tw/errors.h"
#include "tw/paths.h"

namespace tw {

bool hostPathOf(LPCWSTR path, std::string& host, Names names)
{
    if (!path) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    OneLook look;  // the drive and the folder from one look
    auto h = names == Names::AsSpelt ? dosToHostAsSpelt(path) : dosToHost(path);
    if (!h) return false;
    host = std::move(*h);
    return true;
}

int openExisting(LPCWSTR path, std::string& host, int flags)
{
    int fd = ::open(host.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Names ignore case: the name as spelt is missing, another spelling may be there.
    std::string matched;
    if (!hostPathOf(path, matched) || matched == host) {
        errno = ENOENT;
        return -1;
    }
    host = std::move(matched);
    return ::open(host.c_str(), flags);
}

DWORD errorFor(int err, const std::string& host)
{
    if (err != ENOENT) return win32FromErrno(err);
    // A missing file where the folder exists, else a missing path.
    size_t slash = host.find_last_of('/');
    std::string parent = slash == 0 ? "/" : host.substr(0, slash);
    struct stat st;
    return (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

bool readOnlyMode(mode_t m) { return (m & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

DWORD attributesOf(const std::string& host, const struct stat& st, bool isLink)
{
    DWORD a = 0;
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    if (readOnlyMode(st.st_mode) && !S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_READONLY;
    std::string_view name(host);
    name.remove_prefix(name.find_last_of('/') + 1);  // npos + 1 is 0: a bare name
    if (name.size() > 1 && name[0] == '.' && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
    if (isLink) a |= FILE_ATTRIBUTE_REPARSE_POINT;
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

FILETIME fileTimeOf(const struct timespec& ts)
{
    // 100 ns units since 1601-01-01.
    uint64_t t = static_cast<uint64_t>(ts.tv_sec + 11644473600LL) * 10000000ull + ts.tv_nsec / 100;
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

}  // namespace tw
