// Names in a folder without regard to case: listing a folder, and keeping the
// names of the folder a copy is filling, current through inotify.
#include "foldernames.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tw/text.h"

namespace tw {
namespace {

// Calls `each` with every name of the folder open as `fd`.
void listNames(int fd, const std::function<bool(const char*)>& each)
{
    alignas(dirent64) char buf[32768];
    ssize_t n;
    while ((n = ::getdents64(fd, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + at);
            at += e->d_reclen;
            if (!each(e->d_name)) return;
        }
    }
}

// File systems whose every change, by any process of this host, inotify
// reports. Network and stacked ones change under it unseen.
bool reportsEveryChange(int fd)
{
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case BTRFS_SUPER_MAGIC:
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// The kept folder is one per process, so a process holds at most one inotify
// instance (the host allows each user only so many); the threads take turns.
std::mutex g_knownLock;

// Forks of this process so far, as its children count them: a child shares
// the parent's inotify queue and must not read it. A fork waits for the
// kept folder's lock, so the child never starts with it held.
std::atomic<unsigned> g_forks{0};

unsigned forksNow()
{
    static bool counting = [] {
        return ::pthread_atfork([] { g_knownLock.lock(); }, [] { g_knownLock.unlock(); },
                                [] {
                                    ++g_forks;
                                    g_knownLock.unlock();
                                }) == 0;
    }();
    return counting ? g_forks.load(std::memory_order_relaxed) : ~0u;
}

// Calls of this thread inside a OneLook, and whether the queue was taken in
// during the outermost one.
thread_local unsigned t_lookDepth = 0;
thread_local bool t_looked = false;

// The kept names of one folder. The watch is added before the folder is
// listed, so a change during the listing is seen as an event too; applying
// it to names that already show it changes nothing.
class KnownFolder {
public:
    ~KnownFolder()
    {
        if (fd_ >= 0) ::close(fd_);
    }

    bool lookUp(const std::string& dir, const std::string& name, std::string& found)
    {
        if (wd_ < 0 || dir != dir_) return false;
        // A fork shares the inotify queue with the parent: the child lets it be.
        if (!ownQueue() || !catchUp() || (!wayWatched_ && !stillAt(dir))) {
            forget();
            return false;
        }
        answer(name, found);
        return true;
    }

    // The generation of the watched link folders, `dir` watched from now on;
    // 0 when changes there cannot be followed.
    uint64_t linkGeneration(const std::string& dir, uint32_t mask)
    {
        if (!ownQueue()) forget();
        auto it = linkFolders_.find(dir);
        if (it == linkFolders_.end()) {
            int folder = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (folder < 0) return 0;
            // A folder whose changes go unreported is noted as such (-1), not looked at again.
            int wd = reportsEveryChange(folder) ? watch(folder, mask) : -1;
            ::close(folder);
            if (wd >= 0) linkMasks_[wd] |= mask;
            it = linkFolders_.emplace(dir, wd).first;
        }
        if (it->second < 0) return 0;
        if (!catchUp() && wd_ >= 0) forget();
        // A folder whose watch went (removed, unmounted) is watched anew on the next call.
        return linkFolders_.count(dir) ? linkGeneration_ : 0;
    }

    // True when the last folder asked for before this one was `dir` too.
    // A folder asked for once between the asks of another (the parent of
    // each new folder of a tree being copied) is cheaper listed than watched.
    bool askedAgain(const std::string& dir)
    {
        if (dir == asked_) return true;
        asked_ = dir;
        return false;
    }

    bool load(const std::string& dir, const std::string& name, std::string& found)
    {
        forget();
        int listing = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) return false;
        struct stat st;
        if (::fstat(listing, &st) == 0 && reportsEveryChange(listing) &&
            (wd_ = watch(listing, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF)) >= 0) {
            dir_ = dir;
            dev_ = st.st_dev;
            ino_ = st.st_ino;
            wayWatched_ = watchWay(listing, dir);
        }
        listNames(listing, [this](const char* n) {
            add(n);
            return true;
        });
        ::close(listing);
        answer(name, found);
        if (wd_ >= 0 && !catchUp()) forget();
        return true;
    }

private:
    // The path still names the kept folder: a look at the path, for a kept
    // folder whose way is not watched.
    bool stillAt(const std::string& dir) const
    {
        struct stat st;
        return ::stat(dir.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
    }

    // Watches every folder above `dir` (open as `listing`) for itself being
    // renamed or removed: a folder put in the place of any of them must first
    // take the place of one, so while none of them went the path names the
    // kept folder, without a look at it per call. True only when all are
    // watched, none is a link (a link could be pointed elsewhere unseen) and
    // the kernel's own name for the open folder is `dir` after that. Folders
    // watched for an earlier kept folder and still on the way keep their watch.
    bool watchWay(int listing, const std::string& dir)
    {
        std::unordered_map<std::string, int> way;
        bool whole = dir.size() > 1 && dir[0] == '/';
        for (size_t cut = dir.rfind('/'); whole && cut != std::string::npos && cut > 0; cut = dir.rfind('/', cut - 1)) {
            std::string up = dir.substr(0, cut);
            auto kept = way_.find(up);
            int wd = kept != way_.end() ? kept->second : watchFolderOnTheWay(up);
            if (wd < 0) whole = false;
            else way.emplace(std::move(up), wd);
        }
        for (const auto& [path, wd] : way_)
            if (!way.count(path)) unwatchWayFolder(wd);
        way_ = std::move(way);
        char name[PATH_MAX];
        std::string self = "/proc/self/fd/" + std::to_string(listing);
        ssize_t n = whole ? ::readlink(self.c_str(), name, sizeof name) : -1;
        return n > 0 && dir.compare(0, std::string::npos, name, static_cast<size_t>(n)) == 0;
    }

    // A watch of folder `path` (not a link to one) for itself going, or -1.
    int watchFolderOnTheWay(const std::string& path)
    {
        int folder = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) return -1;
        int wd = reportsEveryChange(folder) ? watch(folder, IN_DELETE_SELF | IN_MOVE_SELF) : -1;
        ::close(folder);
        return wd;
    }

    void unwatchWayFolder(int wd)
    {
        // A watch it shares with the kept folder or a link folder stays.
        if (wd != wd_ && !linkMasks_.count(wd)) ::inotify_rm_watch(fd_, wd);
    }

    // False in a forked child still holding its parent's queue.
    bool ownQueue() const { return fd_ < 0 || forks_ == forksNow(); }

    // Watches the folder open as `folder` (not a path, which may name
    // another folder by now) for `mask` as well as what it was watched for;
    // the watch, or -1.
    int watch(int folder, uint32_t mask)
    {
        if (fd_ < 0) {
            forks_ = forksNow();
            fd_ = forks_ == ~0u ? -1 : ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        }
        if (fd_ < 0) return -1;
        std::string self = "/proc/self/fd/" + std::to_string(folder);
        return ::inotify_add_watch(fd_, self.c_str(), mask | IN_ONLYDIR | IN_MASK_ADD);
    }

    void forget()
    {
        if (!ownQueue()) {
            // The parent's queue and watches: closing this copy leaves them be, removing a watch would not.
            ::close(fd_);
            fd_ = -1;
            dropLinkFolders();
            way_.clear();
        } else if (wd_ >= 0 && !linkMasks_.count(wd_)) {
            ::inotify_rm_watch(fd_, wd_);  // a link folder's watch stays
        }
        wd_ = -1;
        wayWatched_ = false;
        dir_.clear();
        names_.clear();
    }

    // Every cached root is looked at again.
    void dropLinkFolders()
    {
        linkFolders_.clear();
        linkMasks_.clear();
        ++linkGeneration_;
    }

    void dropLinkFolder(int wd)
    {
        linkMasks_.erase(wd);
        for (auto it = linkFolders_.begin(); it != linkFolders_.end();)
            it = it->second == wd ? linkFolders_.erase(it) : std::next(it);
        ++linkGeneration_;
    }

    // Applies the changes queued since the last look: a change in a link
    // folder moves the generation on, the kept folder's names follow theirs.
    // False when the kept names can no longer be trusted (the queue
    // overflowed, the folder went).
    bool catchUp()
    {
        if (fd_ < 0) return true;
        if (t_lookDepth) {
            // A look already taken in this call stands: anything it made
            // untrusted was forgotten then.
            if (t_looked) return true;
            t_looked = true;
        }
        bool trusted = true;
        alignas(inotify_event) char buf[16384];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                if (errno != EAGAIN) dropLinkFolders();
                return trusted && errno == EAGAIN;
            }
            // A read takes every queued event that fits: room for one more means none is left.
            const bool drained = static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) {
                    dropLinkFolders();
                    trusted = false;
                    continue;
                }
                auto link = linkMasks_.find(e->wd);
                if (link != linkMasks_.end()) {
                    if (e->mask & (IN_IGNORED | IN_UNMOUNT))
                        dropLinkFolder(e->wd);
                    else if (e->mask & link->second)
                        ++linkGeneration_;
                }
                if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    // A folder on the kept folder's way went: the path may name another folder now.
                    for (auto it = way_.begin(); it != way_.end(); ++it) {
                        if (it->second != e->wd) continue;
                        if (!(e->mask & IN_IGNORED)) unwatchWayFolder(e->wd);
                        way_.erase(it);
                        trusted = trusted && wd_ < 0;
                        break;
                    }
                }
                if (e->wd != wd_ || !trusted) continue;  // a watch forgotten before
                if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    trusted = false;
                    continue;
                }
                if (!e->len) continue;
                if (e->mask & (IN_CREATE | IN_MOVED_TO)) add(e->name);
                if (e->mask & (IN_DELETE | IN_MOVED_FROM)) remove(e->name);
            }
            if (drained) return trusted;
        }
    }

    void add(const std::string& name)
    {
        auto& spellings = names_[foldUtf8(name)];
        if (std::find(spellings.begin(), spellings.end(), name) == spellings.end()) spellings.push_back(name);
    }

    void remove(const std::string& name)
    {
        auto it = names_.find(foldUtf8(name));
        if (it == names_.end()) return;
        auto& spellings = it->second;
        spellings.erase(std::remove(spellings.begin(), spellings.end(), name), spellings.end());
        if (spellings.empty()) names_.erase(it);
    }

    // The name as spelt where the folder has it so, else the first other spelling.
    void answer(const std::string& name, std::string& found) const
    {
        found.clear();
        auto it = names_.find(foldUtf8(name));
        if (it == names_.end()) return;
        const auto& spellings = it->second;
        found = std::find(spellings.begin(), spellings.end(), name) != spellings.end() ? name : spellings.front();
    }

    int fd_ = -1;
    int wd_ = -1;
    bool wayWatched_ = false;  // every folder above the kept one is watched
    std::unordered_map<std::string, int> way_;  // the folders above it, by path
    unsigned forks_ = 0;
    std::string dir_;
    std::string asked_;  // the folder last asked for, kept or not
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::unordered_map<std::string, std::vector<std::string>> names_;  // by folded name
    // The folders whose changes move the generation on, by path, and what
    // they are watched for, by watch.
    std::unordered_map<std::string, int> linkFolders_;
    std::unordered_map<int, uint32_t> linkMasks_;
    uint64_t linkGeneration_ = 1;
};

// Never destroyed: a thread may still look a path up while the process exits.
KnownFolder& known()
{
    static KnownFolder* kept = new KnownFolder;
    return *kept;
}

}  // namespace

bool findNoCase(const std::string& dir, const std::string& name, std::string& found)
{
    found.clear();
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string want = foldUtf8(name);
    listNames(fd, [&](const char* entry) {
        if (equalsFoldedUtf8(entry, want)) found = entry;
        return found.empty();
    });
    ::close(fd);
    return true;
}

bool findNoCaseAndKeep(const std::string& dir, const std::string& name, std::string& found)
{
    {
        std::lock_guard<std::mutex> hold(g_knownLock);
        if (known().askedAgain(dir)) return known().load(dir, name, found);
    }
    return findNoCase(dir, name, found);
}

bool knownFolderLookUp(const std::string& dir, const std::string& name, std::string& found)
{
    std::lock_guard<std::mutex> hold(g_knownLock);
    return known().lookUp(dir, name, found);
}

OneLook::OneLook()
{
    if (t_lookDepth++ == 0) t_looked = false;
}

OneLook::~OneLook() { --t_lookDepth; }

uint64_t linkFolderGeneration(const std::string& dir)
{
    std::lock_guard<std::mutex> hold(g_knownLock);
    return known().linkGeneration(
        dir, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
}

uint64_t rootFolderGeneration(const std::string& dir)
{
    std::lock_guard<std::mutex> hold(g_knownLock);
    return known().linkGeneration(dir, IN_DELETE_SELF | IN_MOVE_SELF);
}

}  // namespace tw
