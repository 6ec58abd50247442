// The live I/O source: fanotify on the file systems of attached volumes.
// The marks, the reader that names each event's file and hands it to the
// worker of that name, and the source's control; what the changes become is
// in live_changes.cpp.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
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

#include "live.h"
#include "tw/fltmgr_internal.h"
#include "tw/fltscript.h"
#include "tw/machine.h"
#include "tw/settings.h"
#include "tw/text.h"

namespace tw::flt {

using namespace livesource;

namespace {

constexpr uint64_t kMask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_CLOSE_WRITE |
                           FAN_CLOSE_NOWRITE | FAN_ONDIR;

// How long the live threads look for more before they sleep. Under load a
// thread that sleeps waits milliseconds to run again once woken, while the
// writers it watches go on; looking a little longer keeps it running through
// the short gaps between a writer's changes.
constexpr auto kLookAgain = std::chrono::microseconds(50);

// The live threads run ahead of ordinary threads, where the service's fetch
// thread runs (Windows' "highest"): on Windows a filter's callbacks run in
// the thread that issues the I/O, so no writer gets ahead of its filter;
// here they run after the fact, and must not be starved by the writers
// they follow. Raising needs the right to; without it they stay as they are.
constexpr int kLiveNiceness = -10;

void raiseThisThread() { ::setpriority(PRIO_PROCESS, (id_t)currentThreadId(), kLiveNiceness); }

void pauseBriefly()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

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
            s.queued.store(s.jobs.size(), std::memory_order_release);
        }
        mine.clear();
        s.work.notify_one();
    }
}

}  // namespace

namespace livesource {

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

}  // namespace livesource

namespace {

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
    raiseThisThread();
    std::vector<Job> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s->m);
            s->busy = false;
            if (s->jobs.empty()) {
                s->idle.notify_all();
                // Looks for the reader's next hand-over before it sleeps.
                lock.unlock();
                auto until = std::chrono::steady_clock::now() + kLookAgain;
                while (s->queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                    pauseBriefly();
                lock.lock();
            }
            s->work.wait(lock, [&] { return !s->jobs.empty() || s->stop; });
            if (s->jobs.empty()) return;  // stopped, with nothing left
            batch.swap(s->jobs);
            s->queued.store(0, std::memory_order_relaxed);
            s->busy = true;
        }
        for (const Job& j : batch) {
            keepClientsPace();
            handleChange(*live, j.mask, j.path, j.ev);
        }
        batch.clear();
    }
}

// One read of the event queue; after a read that found events, a queue
// found empty is looked at again for a little while before giving up.
ssize_t readEvents(int fan, char* buf, size_t size, bool lookAgain)
{
    auto until = std::chrono::steady_clock::now() + kLookAgain;
    for (;;) {
        ssize_t n = ::read(fan, buf, size);
        if (n > 0 || !lookAgain || (errno != EAGAIN && errno != EINTR)) return n;
        if (std::chrono::steady_clock::now() >= until) return n;
        pauseBriefly();
    }
}

void readerLoop(Live* live)
{
    raiseThisThread();
    alignas(fanotify_event_metadata) char buf[65536];
    // Handed to the workers in parts of this many events, so that they start
    // on a large read before the reader has named all of it.
    constexpr unsigned kHandOver = 256;
    bool lookAgain = false;
    for (;;) {
        if (!lookAgain) {
            tw::WakeLoop::Wait w = live->reader.waitReadable(live->fan);
            if (w != tw::WakeLoop::Wait::Ready) {
                if (w == tw::WakeLoop::Wait::Failed) reportLostEvents();  // nothing more is read from here on
                return;
            }
        }
        std::unique_lock<std::mutex> lock(live->m);
        live->resumed.wait(lock, [&] { return !live->paused || live->stopping; });
        if (live->stopping) return;
        ssize_t n = readEvents(live->fan, buf, sizeof(buf), lookAgain);
        if (n < 0 && errno != EINTR && errno != EAGAIN) reportLostEvents();
        lookAgain = n > 0;
        if (n <= 0) continue;
        // Events follow each other at 4-byte boundaries: each is copied to an
        // aligned place before its fields are read.
        std::vector<uint64_t> event;
        unsigned handled = 0;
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
            if (++handled % kHandOver == 0) flush(*live);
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

unsigned workerCount()
{
    // Two keep up with the bare listener at every writer count measured
    // (docs/fltmgr.md); four gained nothing that rose above the noise.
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
    if (!live->reader.ok()) {
        if (why) *why = std::string("eventfd: ") + std::strerror(errno);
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
    live->reader.start([live] { readerLoop(live); });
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
    live->reader.stop();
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
