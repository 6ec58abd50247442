// The live source's mapping: the changes fanotify reports of one name,
// turned into the creates, writes, set-information and cleanups a driver
// would see on Windows, through live handles that stay open between them
// (what Linux cannot express is in docs/fltmgr.md).
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "live.h"
#include "tw/text.h"

namespace tw::flt::livesource {

namespace {

// The attached volume whose folder holds the path (the longest root wins),
// and the path below it in Windows form.
_FLT_VOLUME* volumeOf(Live& live, const std::string& path, std::u16string& below)
{
    _FLT_VOLUME* best = nullptr;
    size_t bestLen = 0;
    for (auto& [v, n] : live.volumes) {
        const std::string& r = v->hostRoot;
        if (r.empty()) continue;
        bool inside = r == "/" || (path.size() > r.size() && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/');
        if (inside && r.size() >= bestLen) {
            best = v;
            bestLen = r.size();
        }
    }
    if (!best) return nullptr;
    std::string rel = best->hostRoot == "/" ? path : path.substr(bestLen);
    for (char& c : rel)
        if (c == '/') c = '\\';
    below = tw::widen(rel);
    return best;
}

}  // namespace

size_t shardIndex(const Live& live, const std::string& path)
{
    return std::hash<std::string>{}(path) % live.shards.size();
}

namespace {

Handles& handlesOf(Live& live, const std::string& path) { return live.shards[shardIndex(live, path)]->handles; }

void run(Operation& op, const Event& ev)
{
    op.pid = ev.pid;
    op.tid = ev.tid;
    dispatch(op);
}

std::unique_ptr<FileObj> openLive(_FLT_VOLUME* v, const std::u16string& below, ULONG result, bool dir,
                                  const Event& ev)
{
    auto f = std::make_unique<FileObj>();
    f->volume = v;
    f->setPath(below);
    f->isDirectory = dir;
    f->fo.Flags = FO_SYNCHRONOUS_IO;
    f->fo.WriteAccess = TRUE;
    registerFile(f.get());
    Operation op;
    op.file = f.get();
    op.major = IRP_MJ_CREATE;
    op.irpFlags = IRP_SYNCHRONOUS_API;
    ULONG disposition = result == FILE_CREATED ? FILE_CREATE : FILE_OPEN;
    op.params.Create.Options =
        (disposition << 24) | (dir ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE) | FILE_SYNCHRONOUS_IO_NONALERT;
    op.perform = [result](IO_STATUS_BLOCK& io) {
        io.Status = STATUS_SUCCESS;
        io.Information = result;
    };
    run(op, ev);
    return f;
}

// One operation the file system carried out without anything to do here.
void succeeded(FileObj* f, UCHAR major, ULONG irpFlags, const Event& ev)
{
    Operation op;
    op.file = f;
    op.major = major;
    op.irpFlags = irpFlags;
    op.perform = [](IO_STATUS_BLOCK& io) { io.Status = STATUS_SUCCESS; };
    run(op, ev);
}

void closeLive(FileObj* f, const Event& ev)
{
    succeeded(f, IRP_MJ_CLEANUP, IRP_SYNCHRONOUS_API, ev);
    f->cleanedUp = true;
    succeeded(f, IRP_MJ_CLOSE, 0, ev);
    {
        std::lock_guard<std::mutex> lock(f->m);
        f->closed = true;
    }
    teardownFileContexts(f);
    unregisterFile(f);
}

void writeLive(FileObj* f, const Event& ev) { succeeded(f, IRP_MJ_WRITE, IRP_SYNCHRONOUS_API, ev); }

void setInfoLive(FileObj* f, FILE_INFORMATION_CLASS cls, void* buffer, ULONG length, const Event& ev,
                 std::function<void()> effect)
{
    Operation op;
    op.file = f;
    op.major = IRP_MJ_SET_INFORMATION;
    op.irpFlags = IRP_SYNCHRONOUS_API;
    op.params.SetFileInformation.Length = length;
    op.params.SetFileInformation.FileInformationClass = cls;
    op.params.SetFileInformation.InfoBuffer = buffer;
    op.perform = [&](IO_STATUS_BLOCK& io) {
        if (effect) effect();
        io.Status = STATUS_SUCCESS;
    };
    run(op, ev);
}

// Takes the name's live handle (what it carried goes to `was`), or opens
// one on an existing file.
std::unique_ptr<FileObj> takeOrOpen(Live& live, const std::string& path, _FLT_VOLUME* v,
                                    const std::u16string& below, bool dir, const Event& ev, bool& wasLive,
                                    LiveHandle* was = nullptr)
{
    Handles& handles = handlesOf(live, path);
    auto it = handles.find(path);
    if (it != handles.end()) {
        wasLive = true;
        auto f = std::move(it->second.file);
        if (was) *was = std::move(it->second);
        handles.erase(it);
        return f;
    }
    wasLive = false;
    return openLive(v, below, FILE_OPENED, dir, ev);
}

// `closing`: the same event closes the name, so it was opened as a file
// and needs no look at what it is.
void onCreate(Live& live, const std::string& path, bool dir, const Event& ev, bool closing = false)
{
    std::u16string below;
    _FLT_VOLUME* v = volumeOf(live, path, below);
    if (!v) return;
    Handles& handles = handlesOf(live, path);
    auto old = handles.find(path);
    if (old != handles.end()) {
        // A name created again while its handle still looked open.
        auto f = std::move(old->second.file);
        handles.erase(old);
        closeLive(f.get(), ev);
    }
    auto f = openLive(v, below, FILE_CREATED, dir, ev);
    struct stat st;
    bool keep = !dir && (closing || (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1));
    if (!keep) {
        // Directories, links and nodes have no handle that stays open.
        closeLive(f.get(), ev);
        return;
    }
    LiveHandle& h = handles[path];
    h.file = std::move(f);
    h.changers = {ev.pid};
}

void addChanger(LiveHandle& h, uint64_t pid)
{
    if (std::find(h.changers.begin(), h.changers.end(), pid) == h.changers.end()) h.changers.push_back(pid);
}

// Whether `pid` has the file at `path` (`file` when it exists) open now.
// Unknown (its descriptors cannot be read) counts as open.
bool holdsOpen(uint64_t pid, const std::string& path, const struct stat* file)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (!d) return errno != ENOENT;
    bool holds = false;
    char target[PATH_MAX];
    for (dirent* e; !holds && (e = ::readdir(d)) != nullptr;) {
        if (e->d_name[0] == '.') continue;
        ssize_t n = ::readlinkat(dirfd(d), e->d_name, target, sizeof target);
        if (n == (ssize_t)path.size() && std::memcmp(target, path.data(), path.size()) == 0) {
            holds = true;
            continue;
        }
        struct stat st;
        holds = file && ::fstatat(dirfd(d), e->d_name, &st, 0) == 0 && st.st_dev == file->st_dev &&
                st.st_ino == file->st_ino;
    }
    ::closedir(d);
    return holds;
}

// Whether one of the processes whose changes the handle carries still has
// the file open. A close event names the process that let go of the file's
// last reference, which need not be the one that opened it: one that looks
// at another's descriptors (through /proc, or one handed a descriptor) may
// hold it for that moment. The writer's handle has then ended all the same.
bool changerHoldsOpen(const LiveHandle& h, const std::string& path)
{
    struct stat file;
    bool exists = ::stat(path.c_str(), &file) == 0;
    for (uint64_t pid : h.changers) {
        if (::kill((pid_t)pid, 0) != 0 && errno != EPERM) continue;  // gone
        if (holdsOpen(pid, path, exists ? &file : nullptr)) return true;
    }
    return false;
}

void onModify(Live& live, const std::string& path, const Event& ev)
{
    std::u16string below;
    _FLT_VOLUME* v = volumeOf(live, path, below);
    if (!v) return;
    LiveHandle& h = handlesOf(live, path)[path];
    if (!h.file) h.file = openLive(v, below, FILE_OPENED, false, ev);
    h.written = true;
    addChanger(h, ev.pid);
    writeLive(h.file.get(), ev);
}

void onClose(Live& live, const std::string& path, bool wrote, const Event& ev)
{
    Handles& handles = handlesOf(live, path);
    auto it = handles.find(path);
    if (it == handles.end()) return;
    LiveHandle& h = it->second;
    // A reader's close does not end a handle somebody wrote through.
    if (!wrote && h.written) return;
    // Nor does the close of a process that changed nothing through it (one
    // that opened the file for writing and never wrote): on Windows that
    // process's own handle ends with nothing to report, and the changes stay
    // with the handle of the process that made them, while that one has it open.
    bool changer = std::find(h.changers.begin(), h.changers.end(), ev.pid) != h.changers.end();
    if (!changer && changerHoldsOpen(h, path)) return;
    auto f = std::move(h.file);
    handles.erase(it);
    closeLive(f.get(), ev);
}

void onDelete(Live& live, const std::string& path, bool dir, const Event& ev)
{
    if (dir) live.dirCache.clear();
    std::u16string below;
    _FLT_VOLUME* v = volumeOf(live, path, below);
    if (!v) return;
    bool wasLive = false;
    auto f = takeOrOpen(live, path, v, below, dir, ev, wasLive);
    FILE_DISPOSITION_INFORMATION info{TRUE};
    setInfoLive(f.get(), FileDispositionInformation, &info, sizeof(info), ev,
                [&] { f->fo.DeletePending = TRUE; });
    closeLive(f.get(), ev);
}

}  // namespace

void onRename(Live& live, const std::string& from, const std::string& to, bool dir, const Event& ev)
{
    live.dirCache.clear();
    std::u16string oldBelow, newBelow;
    _FLT_VOLUME* ov = volumeOf(live, from, oldBelow);
    _FLT_VOLUME* nv = volumeOf(live, to, newBelow);
    if (!ov && !nv) return;
    if (ov != nv) {
        // Into, out of or across watched volumes: a delete here, a create there.
        if (ov) onDelete(live, from, dir, ev);
        if (nv) {
            onCreate(live, to, dir, ev);
            onClose(live, to, true, ev);
        }
        return;
    }
    bool wasLive = false;
    LiveHandle carried;
    auto f = takeOrOpen(live, from, ov, oldBelow, dir, ev, wasLive, &carried);
    std::u16string given = (nv->dosName.empty() ? nv->deviceName : u"\\??\\" + nv->dosName) + newBelow;
    std::vector<char> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + given.size() * 2 + 2);
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->FileNameLength = (ULONG)(given.size() * 2);
    std::memcpy(info->FileName, given.data(), given.size() * 2);
    setInfoLive(f.get(), FileRenameInformation, info, (ULONG)buffer.size(), ev, [&] { f->setPath(newBelow); });
    if (dir) {
        // Handles below a renamed folder carry on under its new name.
        std::string prefix = from + "/";
        std::vector<std::string> moved;
        for (auto& shard : live.shards)
            for (auto& [p, h] : shard->handles)
                if (p.compare(0, prefix.size(), prefix) == 0) moved.push_back(p);
        for (const std::string& p : moved) {
            std::string np = to + p.substr(from.size());
            Handles& was = handlesOf(live, p);
            LiveHandle h = std::move(was[p]);
            was.erase(p);
            std::u16string b;
            if (volumeOf(live, np, b)) h.file->setPath(b);
            handlesOf(live, np)[np] = std::move(h);
        }
    }
    if (wasLive) {
        auto& h = handlesOf(live, to)[to];
        if (h.file) closeLive(h.file.get(), ev);  // the target's own handle ends with the replaced file
        h.file = std::move(f);
        h.written = carried.written;
        h.changers = std::move(carried.changers);
        return;
    }
    closeLive(f.get(), ev);
}

// The operations of one event on one name, in the worker the name belongs
// to (or the reader, for folders).
void handleChange(Live& live, uint32_t mask, const std::string& path, const Event& ev)
{
    bool dir = mask & FAN_ONDIR;
    // The kernel merges queued events of one name by one process, and the
    // merged mask does not say in which order they came. A delete merged with
    // a create is put in the order the disk shows now: a name that exists was
    // deleted and made again, one that does not was made and deleted. So the
    // last operation on a path never contradicts the disk.
    bool deleteFirst = false;
    if ((mask & FAN_DELETE) && (mask & FAN_CREATE)) {
        struct stat st;
        deleteFirst = ::lstat(path.c_str(), &st) == 0;
    }
    bool closing = !(mask & FAN_DELETE) && (mask & (FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE));
    if (deleteFirst) onDelete(live, path, dir, ev);
    if (mask & FAN_CREATE) onCreate(live, path, dir, ev, closing);
    if (mask & FAN_MODIFY) onModify(live, path, ev);
    if ((mask & FAN_DELETE) && !deleteFirst) onDelete(live, path, dir, ev);
    if (mask & FAN_CLOSE_WRITE) onClose(live, path, true, ev);
    if ((mask & FAN_CLOSE_NOWRITE) && !dir) onClose(live, path, false, ev);
}

// Drops the live handles of a volume without operations: its instances are gone.
void dropHandles(Live& live, _FLT_VOLUME* v)
{
    quiesce(live);
    for (auto& shard : live.shards) {
        Handles& handles = shard->handles;
        for (auto it = handles.begin(); it != handles.end();) {
            if (it->second.file && it->second.file->volume == v) {
                teardownFileContexts(it->second.file.get());
                unregisterFile(it->second.file.get());
                it = handles.erase(it);
            } else {
                ++it;
            }
        }
    }
}

}  // namespace tw::flt::livesource
