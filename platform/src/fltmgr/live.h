// The live I/O source's state, shared by its fanotify side (live.cpp: the
// reader, the workers, the marks) and the mapping of changes to operations
// (live_changes.cpp). Seen only by the sources of this folder.
#pragma once

#include <sys/fanotify.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tw/fltmgr_internal.h"
#include "tw/wakeloop.h"

namespace tw::flt::livesource {

struct Mark {
    std::string root;  // a folder on the file system, for the mark and handle lookups
    int mountFd = -1;
    __kernel_fsid_t fsid{};
    int volumes = 0;
};

struct LiveHandle {
    std::unique_ptr<FileObj> file;
    bool written = false;
    // The processes whose changes it carries: its creator and its writers.
    std::vector<uint64_t> changers;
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
    std::atomic<size_t> queued{0};  // jobs.size(), for a look without the lock
    bool busy = false;
    bool stop = false;
    Handles handles;  // the live handles of its names
    std::thread thread;
};

struct Live {
    int fan = -1;
    tw::WakeLoop reader;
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

// The worker a name belongs to.
size_t shardIndex(const Live& live, const std::string& path);

// Everything read so far turned into operations: every worker idle.
void quiesce(Live& live);

// The operations of one event on one name.
void handleChange(Live& live, uint32_t mask, const std::string& path, const Event& ev);
// A rename within, into, out of or across watched volumes, with every
// worker idle.
void onRename(Live& live, const std::string& from, const std::string& to, bool dir, const Event& ev);
// Drops the live handles of a volume without operations: its instances are gone.
void dropHandles(Live& live, _FLT_VOLUME* v);

// Returns once a worker may turn its next change into operations: at once
// with no port client, else at the pace of the clients (pace.cpp).
void keepClientsPace();

}  // namespace tw::flt::livesource
