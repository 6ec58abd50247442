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
        struct stat st;
        // A fork shares the inotify queue with the parent: the child lets it be.
        if (forks_ != forksNow() || ::stat(dir.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_ ||
            !catchUp()) {
            forget();
            return false;
        }
        answer(name, found);
        return true;
    }

    bool load(const std::string& dir, const std::string& name, std::string& found)
    {
        forget();
        int listing = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) return false;
        struct stat st;
        if (::fstat(listing, &st) == 0 && reportsEveryChange(listing) && watch(listing)) {
            dir_ = dir;
            dev_ = st.st_dev;
            ino_ = st.st_ino;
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
    // Watches the folder open as `listing` (not a path, which may name
    // another folder by now).
    bool watch(int listing)
    {
        if (fd_ < 0) {
            forks_ = forksNow();
            fd_ = forks_ == ~0u ? -1 : ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        }
        if (fd_ < 0) return false;
        std::string self = "/proc/self/fd/" + std::to_string(listing);
        wd_ = ::inotify_add_watch(fd_, self.c_str(),
                                  IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR);
        return wd_ >= 0;
    }

    void forget()
    {
        if (forks_ != forksNow()) {
            // The parent's queue and watch: closing this copy leaves them be, removing the watch would not.
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        } else if (wd_ >= 0) {
            ::inotify_rm_watch(fd_, wd_);
        }
        wd_ = -1;
        dir_.clear();
        names_.clear();
    }

    // Applies the changes queued since the last look; false when the names
    // can no longer be trusted (the queue overflowed, the folder went).
    bool catchUp()
    {
        alignas(inotify_event) char buf[16384];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno == EAGAIN;
            // A read takes every queued event that fits: room for one more means none is left.
            const bool drained = static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) return false;
                if (e->wd != wd_) continue;  // a watch forgotten before
                if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) return false;
                if (!e->len) continue;
                if (e->mask & (IN_CREATE | IN_MOVED_TO)) add(e->name);
                if (e->mask & (IN_DELETE | IN_MOVED_FROM)) remove(e->name);
            }
            if (drained) return true;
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
    unsigned forks_ = 0;
    std::string dir_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::unordered_map<std::string, std::vector<std::string>> names_;  // by folded name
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
    std::lock_guard<std::mutex> hold(g_knownLock);
    return known().load(dir, name, found);
}

bool knownFolderLookUp(const std::string& dir, const std::string& name, std::string& found)
{
    std::lock_guard<std::mutex> hold(g_knownLock);
    return known().lookUp(dir, name, found);
}

}  // namespace tw
