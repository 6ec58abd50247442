// Opened files: the FILE_OBJECT a driver sees and what the layer keeps of it.
#include <algorithm>
#include <cerrno>

#include "manager.h"
#include "tw/text.h"

namespace tw::flt {

// Ties the FILE_OBJECT handed to drivers to the FileObj that owns it, and turns its path into a
// host path. The set of open files is guarded by the manager lock and holds plain pointers, so a
// file has to be unregistered before it is destroyed.
std::set<FileObj*>& openFiles()
{
    static auto* s = new std::set<FileObj*>;
    return *s;
}

FileObj::FileObj()
{
    fo.Type = 5;  // IO_TYPE_FILE
    fo.Size = sizeof(FILE_OBJECT);
    fo.FsContext2 = this;
}

void FileObj::setPath(std::u16string p)
{
    path = std::move(p);
    fileName = path;
    fo.FileName.Buffer = (PWCH)fileName.data();
    // The length is a 16-bit byte count, capped at the largest even value; path keeps the full
    // text.
    fo.FileName.Length = (USHORT)std::min<size_t>(fileName.size() * 2, 0xFFFE);
    fo.FileName.MaximumLength = fo.FileName.Length;
}

std::string FileObj::hostPath() const
{
    std::u16string p = path;
    if (isStream) {
        size_t slash = p.find_last_of(u'\\');
        // Searching from the last backslash confines the cut to the final component: "\dir\a:s"
        // becomes "\dir\a".
        size_t colon = p.find(u':', slash == std::u16string::npos ? 0 : slash);
        if (colon != std::u16string::npos) p.resize(colon);
    }
    std::string h = volume->hostRoot;
    std::string rel = tw::narrow(p);
    for (char& c : rel)
        if (c == '\\') c = '/';
    if (h == "/" && !rel.empty()) return rel;
    return h + rel;
}

FileObj* fileObjFrom(PFILE_OBJECT fo)
{
    if (!fo) return nullptr;
    auto* f = static_cast<FileObj*>(fo->FsContext2);
    // The embedded object must lead back to itself, which rejects a FILE_OBJECT copied elsewhere.
    if (!f || &f->fo != fo) return nullptr;
    return f;
}

void registerFile(FileObj* f)
{
    std::lock_guard<std::mutex> lock(managerLock());
    openFiles().insert(f);
}

void unregisterFile(FileObj* f)
{
    std::lock_guard<std::mutex> lock(managerLock());
    openFiles().erase(f);
}

NTSTATUS statusFromErrno(int e)
{
    switch (e) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM: return STATUS_ACCESS_DENIED;
    case ENOSPC: return STATUS_DISK_FULL;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case ENOTEMPTY: return STATUS_DIRECTORY_NOT_EMPTY;
    case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
    case EROFS: return STATUS_MEDIA_WRITE_PROTECTED;
    case ENOMEM: return STATUS_INSUFFICIENT_RESOURCES;
    case EXDEV: return STATUS_NOT_SAME_DEVICE;
    default: return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace tw::flt
