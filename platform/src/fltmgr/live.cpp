// The live I/O source: fanotify on the file systems of attached volumes,
// turned into creates, writes, set-information and cleanups (the mapping
// and what Linux cannot express are in docs/fltmgr.md).
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>

#include "tw/fltmgr_internal.h"
#include "tw/fltscript.h"
#include "tw/machine.h"
#include "tw/settings.h"
#include "tw/text.h"

namespace tw::flt {

namespace {

constexpr uint64_t kMask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_CLOSE_WRITE |
                           FAN_CLOSE_NOWRITE | FAN_ONDIR;

struct Mark {
    std::string root;  // a folder on the file system, for the mark and handle lookups
    int mountFd = -1;
    __kernel_fsid_t fsid{};
    int volumes = 0;
};

struct LiveHandle {
    std::unique_ptr<FileObj> file;
    bool written = false;
};
using Handles = std::unordered_map<std::string, LiveHandle>;  // by host path

struct Event {
    uint64_t pid = 0, tid = 0;
};

// One change of a file (not a folder, not a rename) for a worker.
struct Job {
    uint32_t mask;
    std::string path;
    Event ev;
};

// Changes are turned into operations on several threads, as on Windows,
// where different processes' operations run at once: each name belongs to
// one worker (by a hash of its path), so the operations on one file keep
// their order and its live handle is touched by that worker alone. Folder
// events and renames reach names of every worker; the reader waits until all
// are idle and handles them itself.
struct Shard {
    std::mutex m;
    std::condition_variable work;  // jobs queued, or stop
    std::condition_variable idle;  // the queue ran empty
    std::vector<Job> jobs;
    bool busy = false;
    bool stop = false;
    Handles handles;  // the live handles of its names
    std::thread thread;
};

struct Live {
    int fan = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    // Everything below but the shards' own state; held by the reader while
    // it reads a batch and hands it out, and by whoever changes the volumes
    // (after the workers, which read them, have gone idle).
    std::mutex m;
    std::map<dev_t, Mark> marks;
    std::vector<std::pair<_FLT_VOLUME*, int>> volumes;  // attached volumes and how many instances each
    std::vector<std::unique_ptr<Shard>> shards;
    std::unordered_map<std::string, std::string> dirCache;  // directory handle bytes -> path; the reader's own
    std::atomic<uint64_t> overflows{0};
    bool paused = false;  // guarded by m, like stopping
    std::vector<std::vector<Job>> pending;  // the reader's jobs not yet handed over, per shard
    bool stopping = false;
    std::condition_variable resumed;
    // Markers of liveSync: paths seen so far.
    std::mutex syncMutex;
    std::condition_variable syncCv;
    std::string syncPrefix;
    std::vector<std::string> syncSeen;
};

std::mutex g_liveMutex;  // guards g_live itself
Live* g_live = nullptr;

bool sameFsid(const __kernel_fsid_t& a, const __kernel_fsid_t& b)
{
    return a.val[0] == b.val[0] && a.val[1] == b.val[1];
}

// The directory a file handle names, through the mark's file system.
std::string directoryPath(Live& live, const fanotify_event_info_fid* fid)
{
    auto* fh = reinterpret_cast<const file_handle*>(fid->handle);
    std::string key(reinterpret_cast<const char*>(fid->handle), sizeof(file_handle) + fh->handle_bytes);
    auto it = live.dirCache.find(key);
    if (it != live.dirCache.end()) return it->second;
    int mountFd = -1;
    for (auto& [dev, mark] : live.marks)
        if (sameFsid(mark.fsid, fid->fsid)) mountFd = mark.mountFd;
    if (mountFd < 0) return {};
    std::vector<char> copy(key.begin(), key.end());
    int fd = open_by_handle_at(mountFd, reinterpret_cast<file_handle*>(copy.data()), O_PATH | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof(buf) - 1);
    ::close(fd);
    if (n <= 0) return {};
    std::string path(buf, (size_t)n);
    if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) return {};
    if (live.dirCache.size() > 8192) live.dirCache.clear();
    live.dirCache[key] = path;
    return path;
}

std::string childPath(Live& live, const fanotify_event_info_fid* fid)
{
    std::string dir = directoryPath(live, fid);
    if (dir.empty()) return {};
    auto* fh = reinterpret_cast<const file_handle*>(fid->handle);
    const char* name = reinterpret_cast<const char*>(fh->f_handle + fh->handle_bytes);
    if (!*name || std::strcmp(name, ".") == 0) return dir;
    return dir == "/" ? dir + name : dir + "/" + name;
}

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

size_t shardIndex(const Live& live, const std::string& path)
{
    return std::hash<std::string>{}(path) % live.shards.size();
}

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

// Takes the name's live handle, or opens one on an existing file.
std::unique_ptr<FileObj> takeOrOpen(Live& live, const std::string& path, _FLT_VOLUME* v,
                                    const std::u16string& below, bool dir, const Event& ev, bool& wasLive)
{
    Handles& handles = handlesOf(live, path);
    auto it = handles.find(path);
    if (it != handles.end()) {
        wasLive = true;
        auto f = std::move(it->second.file);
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
    handles[path].file = std::move(f);
}

void onModify(Live& live, const std::string& path, const Event& ev)
{
    std::u16string below;
    _FLT_VOLUME* v = volumeOf(live, path, below);
    if (!v) return;
    LiveHandle& h = handlesOf(live, path)[path];
    if (!h.file) h.file = openLive(v, below, FILE_OPENED, false, ev);
    h.written = true;
    writeLive(h.file.get(), ev);
}

void onClose(Live& live, const std::string& path, bool wrote, const Event& ev)
{
    Handles& handles = handlesOf(live, path);
    auto it = handles.find(path);
    if (it == handles.end()) return;
    // A reader's close does not end a handle somebody wrote through.
    if (!wrote && it->second.written) return;
    auto f = std::move(it->second.file);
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
    auto f = takeOrOpen(live, from, ov, oldBelow, dir, ev, wasLive);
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
        return;
    }
    closeLive(f.get(), ev);
}

// Hands the reader's pending jobs to their workers.
void flush(Live& live)
{
    for (size_t i = 0; i < live.pending.size(); ++i) {
        std::vector<Job>& mine = live.pending[i];
        if (mine.empty()) continue;
        Shard& s = *live.shards[i];
        {
            std::lock_guard<std::mutex> lock(s.m);
            if (s.jobs.empty())
                s.jobs.swap(mine);
            else
                for (Job& j : mine) s.jobs.push_back(std::move(j));
        }
        mine.clear();
        s.work.notify_one();
    }
}

// Everything read so far turned into operations: every worker idle. Only
// the reader (or a caller holding live.m) hands out jobs, so they stay idle
// until it does again.
void quiesce(Live& live)
{
    flush(live);
    for (auto& shard : live.shards) {
        std::unique_lock<std::mutex> lock(shard->m);
        shard->idle.wait(lock, [&] { return shard->jobs.empty() && !shard->busy; });
    }
}

bool isSyncMarker(Live& live, const std::string& path)
{
    std::lock_guard<std::mutex> lock(live.syncMutex);
    return !live.syncPrefix.empty() && path.compare(0, live.syncPrefix.size(), live.syncPrefix) == 0;
}

// A marker of liveSync: seen once everything before it has been handled.
bool syncMarker(Live& live, const std::string& path)
{
    if (!isSyncMarker(live, path)) return false;
    quiesce(live);
    std::lock_guard<std::mutex> lock(live.syncMutex);
    live.syncSeen.push_back(path);
    live.syncCv.notify_all();
    return true;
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

void handleEvent(Live& live, const fanotify_event_metadata* md)
{
    if (md->mask & FAN_Q_OVERFLOW) {
        live.overflows.fetch_add(1);
        reportLostEvents();
        std::fprintf(stderr, "fltmgr: live event queue overflowed: file changes were lost\n");
        DbgPrint("fltmgr: live event queue overflowed: file changes were lost\n");
        return;
    }
    const fanotify_event_info_fid* single = nullptr;
    const fanotify_event_info_fid* oldName = nullptr;
    const fanotify_event_info_fid* newName = nullptr;
    auto* p = reinterpret_cast<const char*>(md) + md->metadata_len;
    auto* end = reinterpret_cast<const char*>(md) + md->event_len;
    while (p + sizeof(fanotify_event_info_header) <= end) {
        auto* hdr = reinterpret_cast<const fanotify_event_info_header*>(p);
        if (hdr->len == 0 || p + hdr->len > end) break;
        auto* fid = reinterpret_cast<const fanotify_event_info_fid*>(p);
        if (hdr->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) single = fid;
        if (hdr->info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) oldName = fid;
        if (hdr->info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) newName = fid;
        p += hdr->len;
    }
    bool dir = md->mask & FAN_ONDIR;
    Event ev;
    ev.pid = (uint64_t)(uint32_t)md->pid;
    ev.tid = ev.pid;  // the kernel does not say which thread; the process's main thread stands for it
    if (md->mask & FAN_RENAME) {
        if (!oldName || !newName) return;
        std::string from = childPath(live, oldName), to = childPath(live, newName);
        if (syncMarker(live, from) || syncMarker(live, to)) return;
        if (ev.pid == (uint64_t)getpid()) return;
        if (from.empty() && to.empty()) return;
        quiesce(live);
        onRename(live, from, to, dir, ev);
        return;
    }
    if (!single) return;
    std::string path = childPath(live, single);
    if (path.empty() || syncMarker(live, path)) return;
    // The driver's own writes (its traces, for one) are not the users' changes.
    if (ev.pid == (uint64_t)getpid()) return;
    if (dir) {
        // A folder's delete empties the reader's cache of folder names.
        quiesce(live);
        handleChange(live, (uint32_t)md->mask, path, ev);
        return;
    }
    live.pending[shardIndex(live, path)].push_back({(uint32_t)md->mask, std::move(path), ev});
}

void workerLoop(Live* live, Shard* s)
{
    std::vector<Job> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s->m);
            s->busy = false;
            if (s->jobs.empty()) s->idle.notify_all();
            s->work.wait(lock, [&] { return !s->jobs.empty() || s->stop; });
            if (s->jobs.empty()) return;  // stopped, with nothing left
            batch.swap(s->jobs);
            s->busy = true;
        }
        for (const Job& j : batch) handleChange(*live, j.mask, j.path, j.ev);
        batch.clear();
    }
}

void readerLoop(Live* live)
{
    alignas(fanotify_event_metadata) char buf[65536];
    for (;;) {
        struct pollfd fds[2] = {{live->fan, POLLIN, 0}, {live->wake[0], POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[1].revents & POLLIN)) {
            if (r < 0) reportLostEvents();  // nothing more is read from here on
            return;
        }
        std::unique_lock<std::mutex> lock(live->m);
        live->resumed.wait(lock, [&] { return !live->paused || live->stopping; });
        if (live->stopping) return;
        ssize_t n = ::read(live->fan, buf, sizeof(buf));
        if (n < 0 && errno != EINTR && errno != EAGAIN) reportLostEvents();
        if (n <= 0) continue;
        // Events follow each other at 4-byte boundaries: each is copied to an
        // aligned place before its fields are read.
        std::vector<uint64_t> event;
        for (size_t off = 0; off + sizeof(fanotify_event_metadata) <= (size_t)n;) {
            fanotify_event_metadata head;
            std::memcpy(&head, buf + off, sizeof(head));
            if (head.event_len < sizeof(head) || off + head.event_len > (size_t)n) break;
            event.assign((head.event_len + 7) / 8, 0);
            std::memcpy(event.data(), buf + off, head.event_len);
            off += head.event_len;
            if (head.vers != FANOTIFY_METADATA_VERSION) continue;
            handleEvent(*live, reinterpret_cast<const fanotify_event_metadata*>(event.data()));
            if (head.fd >= 0) ::close(head.fd);
        }
        flush(*live);
    }
}

bool addMark(Live& live, _FLT_VOLUME* v)
{
    struct stat st;
    if (v->hostRoot.empty() || ::stat(v->hostRoot.c_str(), &st) != 0) return false;
    auto it = live.marks.find(st.st_dev);
    if (it != live.marks.end()) {
        ++it->second.volumes;
        return true;
    }
    if (fanotify_mark(live.fan, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD, v->hostRoot.c_str()) != 0) {
        std::fprintf(stderr, "fltmgr: cannot watch %s: %s\n", v->hostRoot.c_str(), std::strerror(errno));
        return false;
    }
    Mark m;
    m.root = v->hostRoot;
    m.mountFd = ::open(v->hostRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct statfs sf;
    if (::statfs(v->hostRoot.c_str(), &sf) == 0) std::memcpy(&m.fsid, &sf.f_fsid, sizeof(m.fsid));
    m.volumes = 1;
    live.marks[st.st_dev] = m;
    return true;
}

void removeMark(Live& live, _FLT_VOLUME* v)
{
    struct stat st;
    if (v->hostRoot.empty() || ::stat(v->hostRoot.c_str(), &st) != 0) return;
    auto it = live.marks.find(st.st_dev);
    if (it == live.marks.end() || --it->second.volumes > 0) return;
    fanotify_mark(live.fan, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD, it->second.root.c_str());
    if (it->second.mountFd >= 0) ::close(it->second.mountFd);
    live.marks.erase(it);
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

unsigned workerCount()
{
    // Two keep up with the bare listener at every writer count measured
    // (docs/fltmgr.md); more outrun what one port client drains, and the
    // driver's queue limit then loses records.
    long long n = tw::machineSettingInt("fltmgr.live.threads", 2);
    return (unsigned)std::clamp(n, 1LL, 64LL);
}

}  // namespace

bool enableLiveSource(std::string* why, bool limitedQueue)
{
    std::lock_guard<std::mutex> glock(g_liveMutex);
    if (g_live) return true;
    // Without FAN_REPORT_TID the kernel names the process itself. With thread
    // ids the process would have to be looked up in /proc, which fails once
    // the thread has ended, and a change would then carry a wrong process:
    // the service tells its own changes apart by process id.
    int fan = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | (limitedQueue ? 0 : FAN_UNLIMITED_QUEUE) |
                                FAN_REPORT_DFID_NAME,
                            O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fan < 0) {
        if (why) *why = std::string("fanotify_init: ") + std::strerror(errno);
        return false;
    }
    auto* live = new Live();
    live->fan = fan;
    if (pipe2(live->wake, O_CLOEXEC) != 0) {
        if (why) *why = std::string("pipe: ") + std::strerror(errno);
        ::close(fan);
        delete live;
        return false;
    }
    // Volumes attached before the source started are watched from now on.
    for (_FLT_FILTER* f : filtersSnapshot()) {
        std::lock_guard<std::mutex> lock(managerLock());
        for (_FLT_INSTANCE* i : f->instances) {
            bool found = false;
            for (auto& [v, n] : live->volumes)
                if (v == i->volume) {
                    ++n;
                    found = true;
                }
            if (!found) live->volumes.emplace_back(i->volume, 1);
        }
    }
    for (auto& [v, n] : live->volumes) addMark(*live, v);
    for (unsigned i = workerCount(); i > 0; --i) live->shards.push_back(std::make_unique<Shard>());
    live->pending.resize(live->shards.size());
    for (auto& shard : live->shards) shard->thread = std::thread(workerLoop, live, shard.get());
    live->thread = std::thread(readerLoop, live);
    g_live = live;
    return true;
}

void disableLiveSource()
{
    Live* live;
    {
        std::lock_guard<std::mutex> glock(g_liveMutex);
        live = g_live;
        g_live = nullptr;
    }
    if (!live) return;
    {
        std::lock_guard<std::mutex> lock(live->m);
        live->stopping = true;
    }
    live->resumed.notify_all();
    char b = 1;
    (void)!::write(live->wake[1], &b, 1);
    live->thread.join();
    {
        std::lock_guard<std::mutex> lock(live->m);
        for (auto& [v, n] : live->volumes) dropHandles(*live, v);
        for (auto& shard : live->shards) {
            {
                std::lock_guard<std::mutex> slock(shard->m);
                shard->stop = true;
            }
            shard->work.notify_one();
            shard->thread.join();
        }
        for (auto& [dev, m] : live->marks)
            if (m.mountFd >= 0) ::close(m.mountFd);
    }
    ::close(live->fan);
    ::close(live->wake[0]);
    ::close(live->wake[1]);
    delete live;
}

void liveVolumeAttached(_FLT_VOLUME* v)
{
    std::lock_guard<std::mutex> glock(g_liveMutex);
    if (!g_live) return;
    std::lock_guard<std::mutex> lock(g_live->m);
    quiesce(*g_live);  // the workers read the volume list
    for (auto& [vol, n] : g_live->volumes)
        if (vol == v) {
            ++n;
            return;
        }
    g_live->volumes.emplace_back(v, 1);
    addMark(*g_live, v);
}

void liveVolumeDetached(_FLT_VOLUME* v)
{
    std::lock_guard<std::mutex> glock(g_liveMutex);
    if (!g_live) return;
    std::lock_guard<std::mutex> lock(g_live->m);
    quiesce(*g_live);  // the workers read the volume list
    auto& vols = g_live->volumes;
    for (auto it = vols.begin(); it != vols.end(); ++it) {
        if (it->first != v) continue;
        // Called once the volume's last instance has gone.
        vols.erase(it);
        dropHandles(*g_live, v);
        removeMark(*g_live, v);
        return;
    }
}

void pauseLiveSource(bool paused)
{
    std::lock_guard<std::mutex> glock(g_liveMutex);
    if (!g_live) return;
    {
        // Taken between two reads, so nothing is read after this returns.
        std::lock_guard<std::mutex> lock(g_live->m);
        g_live->paused = paused;
    }
    g_live->resumed.notify_all();
}

uint64_t liveOverflows()
{
    std::lock_guard<std::mutex> glock(g_liveMutex);
    return g_live ? g_live->overflows.load() : 0;
}

bool liveSync(std::u16string_view volume, unsigned timeoutMs)
{
    _FLT_VOLUME* v = findVolume(volume);
    Live* live;
    {
        std::lock_guard<std::mutex> glock(g_liveMutex);
        live = g_live;
    }
    if (!v || !live) return false;
    // The marker lies on the volume's file system but outside the volume
    // when the machine folder shares it, so the driver never sees it.
    struct stat a, b;
    std::string dir = tw::machinePath("run");
    ::mkdir(dir.c_str(), 0755);
    if (::stat(dir.c_str(), &a) != 0 || ::stat(v->hostRoot.c_str(), &b) != 0 || a.st_dev != b.st_dev) dir = v->hostRoot;
    static std::atomic<unsigned> counter{0};
    {
        std::lock_guard<std::mutex> lock(live->syncMutex);
        live->syncPrefix = dir + "/.twfltsync-";
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string marker;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        // A marker made while the kernel's queue was full is lost with the
        // rest: after an overflow a new one is made.
        uint64_t overflows = live->overflows.load();
        if (!marker.empty()) ::unlink(marker.c_str());
        marker = dir + "/.twfltsync-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        int fd = ::open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
        std::unique_lock<std::mutex> lock(live->syncMutex);
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            seen = live->syncCv.wait_for(lock, std::chrono::milliseconds(200), [&] {
                for (const std::string& s : live->syncSeen)
                    if (s == marker) return true;
                return false;
            });
            if (!seen && live->overflows.load() != overflows) break;
        }
        live->syncSeen.clear();
    }
    ::unlink(marker.c_str());
    return seen;
}

}  // namespace tw::flt
