/*
 * Answers line requests on a local socket by making and deleting read-only btrfs snapshots. Listen
 * clears what an earlier run left and opens the socket; Serve then gives each connection a thread
 * with its own Client, which cuts the byte stream into lines and sends one reply line per request.
 * A snapshot is known by a number, under which a link and a ".snapshot" record lie in the run
 * directory. The client threads share the number counter under a mutex, while each snapshot
 * belongs to the Client that made it.
 */
#include "provider.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tw/machine.h"
#include "tw/paths.h"
#include "tw/settings.h"

namespace fs = std::filesystem;

namespace vssvc {
namespace {

// Results as the shadow-copy service gives them (the requester passes them on).
constexpr const char* kNotSupported = "8004230C";   // VSS_E_VOLUME_NOT_SUPPORTED
constexpr const char* kNotFound = "80042308";       // VSS_E_OBJECT_NOT_FOUND
constexpr const char* kProviderError = "8004230F";  // VSS_E_UNEXPECTED_PROVIDER_ERROR
constexpr const char* kTooMany = "80042317";        // VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED
// Counts what a connection still owns plus what it asks for: with 60 owned, a request for 5 drives
// is refused whole.
constexpr size_t kMaxPerClient = 64;
constexpr const char* kContainer = "System Volume Information";

std::string recordDir() { return tw::machinePath("run/vss"); }

struct Snapshot {
    std::string subvolume;  // host path of the snapshot subvolume
    std::string view;       // the drive's root inside it
};

std::mutex lock;
// Guarded by lock. It restarts at 1 in each process, so the old links and records must be swept
// before the first request.
unsigned nextNumber = 1;

void log(const std::string& line) { std::fprintf(stderr, "vssvc: %s\n", line.c_str()); }

// The root of the btrfs subvolume that holds `path` (subvolume roots are inode 256).
bool subvolumeOf(const std::string& path, std::string& root)
{
    struct statfs sfs;
    if (::statfs(path.c_str(), &sfs) != 0 || sfs.f_type != BTRFS_SUPER_MAGIC) return false;
    fs::path p = fs::path(path);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return false;
    // Climbs until a directory has inode 256: with a subvolume at /srv, /srv/a/b ends at /srv. A
    // parent on another device means the subvolume was left without meeting its root, so the
    // search fails.
    while (st.st_ino != 256 && p.has_parent_path() && p != p.parent_path()) {
        struct stat up;
        if (::stat(p.parent_path().c_str(), &up) != 0 || up.st_dev != st.st_dev) return false;
        p = p.parent_path();
        st = up;
    }
    if (st.st_ino != 256) return false;
    root = p.string();
    return true;
}

// The ioctl works on the parent directory and takes the subvolume's bare name, hence the split of
// the path.
bool destroySubvolume(const std::string& path)
{
    fs::path p(path);
    int dir = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    btrfs_ioctl_vol_args args = {};
    std::strncpy(args.name, p.filename().c_str(), sizeof args.name - 1);
    bool ok = ::ioctl(dir, BTRFS_IOC_SNAP_DESTROY, &args) == 0;
    // Saved here because close may change errno before the message is built.
    int err = errno;
    ::close(dir);
    if (!ok) log("cannot delete snapshot " + path + ": " + std::strerror(err));
    return ok;
}

// Errors are ignored, so it also serves when the link or the record was never written.
void removeRecord(unsigned n)
{
    std::error_code ec;
    std::string base = recordDir() + "/HarddiskVolumeShadowCopy" + std::to_string(n);
    fs::remove(base, ec);
    fs::remove(base + ".snapshot", ec);
}

void deleteSnapshot(unsigned n, const Snapshot& s)
{
    removeRecord(n);  // the device goes first, so nobody opens a path that is going away
    destroySubvolume(s.subvolume);
}

// What a provider that ended without cleaning up left: its records name the snapshots.
void sweepLeftovers()
{
    std::error_code ec;
    fs::create_directories(recordDir(), ec);
    ::chmod(recordDir().c_str(), 0755);
    for (const auto& e : fs::directory_iterator(recordDir(), ec)) {
        std::string name = e.path().filename().string();
        // Only records count here; the link beside a record has no extension and goes with it in
        // removeRecord.
        if (e.path().extension() != ".snapshot") continue;
        std::ifstream in(e.path());
        std::string subvolume;
        std::getline(in, subvolume);
        // strtoul stops at the dot: "HarddiskVolumeShadowCopy7.snapshot" gives 7, from which
        // removeRecord builds both names again.
        unsigned n = static_cast<unsigned>(std::strtoul(name.c_str() + std::strlen("HarddiskVolumeShadowCopy"), nullptr, 10));
        log("deleting snapshot left by an earlier run: " + subvolume);
        if (!subvolume.empty()) destroySubvolume(subvolume);
        removeRecord(n);
    }
}

// Lives on one connection's thread alone, so its map of owned snapshots needs no lock.
class Client {
public:
    explicit Client(int fd) : fd_(fd) {}
    ~Client()
    {
        for (auto& [n, s] : owned_) deleteSnapshot(n, s);
        ::close(fd_);
    }

    void run(const std::atomic<bool>& stop)
    {
        std::string buffer;
        char chunk[4096];
        while (!stop) {
            pollfd p{fd_, POLLIN, 0};
            // The 200 ms timeout bounds how long an idle connection takes to notice the stop flag.
            int r = ::poll(&p, 1, 200);
            if (r < 0 && errno != EINTR) return;
            if (r <= 0) continue;
            ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) return;  // the requester ended: the destructor deletes its snapshots
            buffer.append(chunk, static_cast<size_t>(got));
            // Measured before lines are cut, so it limits everything unanswered: the kept tail
            // plus the new chunk.
            if (buffer.size() > 65536) return;  // no request is that long
            size_t eol;
            // One chunk may hold several requests or end inside one; whole lines are answered in
            // order and the rest waits for more bytes.
            while ((eol = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, eol);
                buffer.erase(0, eol + 1);
                std::string reply = handle(line) + "\n";
                // MSG_NOSIGNAL turns a vanished requester into an error return; a SIGPIPE would by
                // default end the whole provider.
                if (::send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
            }
        }
    }

private:
    // "X:" for a drive of the machine, with the host root of the drive.
    static bool driveRoot(const std::string& word, std::string& root)
    {
        // The letter comes without its colon: "c" and "C" both pass, "C:" is refused.
        if (word.size() != 1 || !std::isalpha(static_cast<unsigned char>(word[0]))) return false;
        auto v = tw::findVolume(static_cast<char16_t>(std::toupper(static_cast<unsigned char>(word[0]))));
        if (!v) return false;
        root = v->hostRoot;
        return true;
    }

    // Gives the reply without its line feed, which run adds. An unknown verb or a wrong number of
    // arguments, such as SNAP with no drive, falls through to the provider error.
    std::string handle(const std::string& line)
    {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        std::vector<std::string> args;
        for (std::string a; in >> a;) args.push_back(a);
        if (verb == "CHECK" && args.size() == 1) {
            std::string root, sub;
            if (!driveRoot(args[0], root)) return std::string("ERR ") + kNotFound;
            if (!subvolumeOf(root, sub)) return std::string("ERR ") + kNotSupported;
            return "OK";
        }
        if (verb == "SNAP" && !args.empty()) return snap(args);
        if (verb == "DELETE" && args.size() == 1) {
            // Text that is no number reads as 0, and since numbering starts at 1 it ends as not
            // found.
            unsigned n = static_cast<unsigned>(std::strtoul(args[0].c_str(), nullptr, 10));
            auto it = owned_.find(n);
            if (it == owned_.end()) return std::string("ERR ") + kNotFound;  // not this requester's
            // The snapshot is passed by reference into the map, so the entry may be erased only
            // afterwards.
            deleteSnapshot(it->first, it->second);
            owned_.erase(it);
            return "OK";
        }
        return std::string("ERR ") + kProviderError;
    }

    // Snapshots of every named drive, or none: a failure deletes what was made.
    std::string snap(const std::vector<std::string>& drives)
    {
        // Checked before anything is made, so this refusal needs no rollback.
        if (owned_.size() + drives.size() > kMaxPerClient) return std::string("ERR ") + kTooMany;
        // The writers' freeze: a machine can ask for it to last (tests of a cancel during it).
        long long freeze = tw::machineSettingInt("vss.freeze_ms", 0);
        // Holds up only this connection's thread, but the stop flag is not looked at until the
        // sleep is over.
        if (freeze > 0) std::this_thread::sleep_for(std::chrono::milliseconds(freeze));
        std::vector<unsigned> made;
        std::string reply = "OK";
        for (const std::string& d : drives) {
            std::string root, sub;
            if (!driveRoot(d, root)) return rollBack(made, kNotFound);
            if (!subvolumeOf(root, sub)) return rollBack(made, kNotSupported);
            unsigned n;
            {
                // The lock covers just the counter, so a slow snapshot for one requester does not
                // block the others.
                std::lock_guard<std::mutex> g(lock);
                n = nextNumber++;
            }
            fs::path container = fs::path(sub) / kContainer;
            std::error_code ec;
            // An existing directory is no error. If it cannot be made, opening it below fails and
            // the request is rolled back.
            fs::create_directory(container, ec);
            // Others may pass through to the snapshots, not list them.
            ::chmod(container.c_str(), 0711);
            // The process id keeps the name apart from a subvolume that another run made under the
            // same number.
            std::string name = "HarddiskVolumeShadowCopy" + std::to_string(n) + "-" + std::to_string(::getpid());
            int src = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int dst = ::open(container.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            btrfs_ioctl_vol_args_v2 args = {};
            args.fd = src;
            args.flags = BTRFS_SUBVOL_RDONLY;
            std::strncpy(args.name, name.c_str(), sizeof args.name - 1);
            // The ioctl goes to the directory that receives the snapshot; the source subvolume
            // travels as a descriptor inside args.
            bool ok = src >= 0 && dst >= 0 && ::ioctl(dst, BTRFS_IOC_SNAP_CREATE_V2, &args) == 0;
            // Kept before the two closes, which could replace the error to be logged.
            int err = errno;
            if (src >= 0) ::close(src);
            if (dst >= 0) ::close(dst);
            if (!ok) {
                log("cannot snapshot " + sub + ": " + std::strerror(err));
                return rollBack(made, kProviderError);
            }
            Snapshot s;
            s.subvolume = (container / name).string();
            // The drive may lie below the subvolume's root: with sub "/srv" and root "/srv/c", rel
            // is "/c" and the view is the snapshot's path plus "/c". When both are equal, rel is
            // empty and the view is the snapshot itself.
            std::string rel = root.size() > sub.size() ? root.substr(sub.size()) : "";
            s.view = s.subvolume + rel;
            std::string base = recordDir() + "/HarddiskVolumeShadowCopy" + std::to_string(n);
            // The record is written before the link, because sweepLeftovers finds snapshots by
            // their records: a run that ends between the two steps still leaves something to
            // sweep.
            std::ofstream(base + ".snapshot") << s.subvolume << "\n";
            fs::create_directory_symlink(s.view, base, ec);
            // From here on the destructor and rollBack can find the snapshot; made lists only
            // numbers already entered here.
            owned_[n] = s;
            made.push_back(n);
            reply += " " + std::to_string(n);
        }
        return reply;
    }

    // Undoes this request's snapshots only, those of earlier requests stay, and returns the error
    // line so that snap can pass it straight on.
    std::string rollBack(const std::vector<unsigned>& made, const char* code)
    {
        for (unsigned n : made) {
            deleteSnapshot(n, owned_[n]);
            owned_.erase(n);
        }
        return std::string("ERR ") + code;
    }

    int fd_;
    std::map<unsigned, Snapshot> owned_;
};

}  // namespace

int Listen()
{
    // Done before the socket exists, so no requester can meet an old link or have its new snapshot
    // swept.
    sweepLeftovers();
    std::string path = tw::machinePath("run/vss.sock");
    ::unlink(path.c_str());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The equal case is refused too, since strcpy also writes the terminating zero.
    if (path.size() >= sizeof addr.sun_path) {
        log("socket path too long: " + path);
        return -1;
    }
    std::strcpy(addr.sun_path, path.c_str());
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0) {
        log("cannot listen on " + path + ": " + std::strerror(errno));
        if (listener >= 0) ::close(listener);
        return -1;
    }
    ::chmod(path.c_str(), 0666);  // every requester may ask; what it may read stays its own
    return listener;
}

void Serve(int listener, const std::atomic<bool>& stop)
{
    std::string path = tw::machinePath("run/vss.sock");
    // One thread per requester; finished ones are joined as new ones come,
    // so a long-running provider does not collect them.
    struct Worker {
        std::thread thread;
        // Shared with the thread, so the flag stays valid when the vector moves or erases its
        // Worker.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> clients;
    while (!stop) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        for (auto it = clients.begin(); it != clients.end();) {
            if (*it->done) {
                it->thread.join();
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The descriptor is copied and Client closes it; stop is held by reference, which is sound
        // because Serve joins every thread before it returns.
        clients.push_back({std::thread([fd, &stop, done] {
                               // The temporary Client is destroyed at the end of this statement,
                               // so its snapshots are deleted before done is set and a join on a
                               // done thread is short.
                               Client(fd).run(stop);
                               *done = true;
                           }),
                           done});
    }
    ::close(listener);
    ::unlink(path.c_str());
    // Waits for each Client to see the flag and delete its snapshots, so that cleanup has run
    // before the process ends.
    for (auto& w : clients) w.thread.join();
}

}  // namespace vssvc
