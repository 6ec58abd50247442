// The share modes of this process's open files.
#include <windows.h>

#include <sys/types.h>

#include <map>
#include <mutex>

#include "fileobject.h"

namespace tw {

// Open files of this process by (device, inode), with their access and share
// modes, so that conflicting opens fail with ERROR_SHARING_VIOLATION as on
// Windows. Other processes' opens are not seen.
namespace {
struct OpenFile {
    const FileObject* owner;
    DWORD access;
    DWORD share;
};
std::mutex g_openLock;
std::multimap<std::pair<dev_t, ino_t>, OpenFile> g_open;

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

bool wantsRead(DWORD a) { return a & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE | GENERIC_EXECUTE); }
bool wantsWrite(DWORD a) { return a & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA); }
bool wantsDelete(DWORD a) { return a & (DELETE | GENERIC_ALL); }

bool shareCheckAndAdd(const FileObject* f, dev_t dev, ino_t ino, DWORD access, DWORD share)
{
    // Opens without data access (attributes only) neither conflict nor restrict others.
    if (!wantsRead(access) && !wantsWrite(access) && !wantsDelete(access)) return true;
    std::lock_guard<std::mutex> g(g_openLock);
    auto range = g_open.equal_range({dev, ino});
    for (auto it = range.first; it != range.second; ++it)
        if (conflicts(access, share, it->second.access, it->second.share)) return false;
    if (f) g_open.emplace(std::make_pair(dev, ino), OpenFile{f, access, share});
    return true;
}

void shareRemove(const FileObject* f, dev_t dev, ino_t ino)
{
    std::lock_guard<std::mutex> g(g_openLock);
    auto range = g_open.equal_range({dev, ino});
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.owner == f) {
            g_open.erase(it);
            return;
        }
}

}  // namespace tw
