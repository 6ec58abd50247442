// One thread watches every process that this process holds handles to, through
// pidfds: when one ends, its handles become signalled; children are reaped here.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "tw/process.h"

namespace tw::proc {

namespace {

struct Entry {
    std::shared_ptr<ProcessState> strong;  // children: kept until reaped
    std::weak_ptr<ProcessState> weak;      // opened processes: only while a handle lives
    int fd = -1;
    pid_t pid = 0;
};

// Keeps the list of watched processes and the thread that polls their pidfds. lock_ guards
// entries_ and is not held during poll or finish, so add and find do not have to wait for a
// process to end.
class Watcher {
public:
    Watcher()
    {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::thread([this] { run(); }).detach();
    }

    // A child gets a strong reference, so it is still reaped after its last handle has closed. The
    // poke makes the thread leave a poll whose set lacks the new pidfd.
    void add(const std::shared_ptr<ProcessState>& s)
    {
        Entry e;
        if (s->child) e.strong = s;
        e.weak = s;
        e.fd = s->pidfd;
        e.pid = s->pid;
        {
            std::lock_guard<std::mutex> g(lock_);
            entries_.push_back(std::move(e));
        }
        poke();
    }

    // An expired entry does not end the search, because a later entry may hold a live state for
    // the same pid. The result is null when there is none.
    std::shared_ptr<ProcessState> find(pid_t pid)
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& e : entries_)
            if (e.pid == pid)
                if (auto s = e.weak.lock()) return s;
        return nullptr;
    }

    // Adds to the eventfd's counter, which ends the thread's current poll. One read resets the
    // counter, so several pokes before it cost a single rebuild.
    void poke()
    {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }

private:
    // Each round rebuilds the poll set from entries_. Slot 0 is the eventfd, so the process in
    // fds[i] is who[i - 1]. Holding weak references there lets an opened process's state die while
    // the thread sleeps.
    void run()
    {
        std::vector<pollfd> fds;
        std::vector<std::weak_ptr<ProcessState>> who;
        while (true) {
            fds.clear();
            who.clear();
            fds.push_back({wake_, POLLIN, 0});
            {
                std::lock_guard<std::mutex> g(lock_);
                for (auto it = entries_.begin(); it != entries_.end();) {
                    if (it->weak.expired()) {
                        it = entries_.erase(it);  // last handle closed: nothing to tell anyone
                        continue;
                    }
                    fds.push_back({it->fd, POLLIN, 0});
                    who.push_back(it->weak);
                    ++it;
                }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) {
                uint64_t v;
                [[maybe_unused]] ssize_t n = ::read(wake_, &v, sizeof v);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                auto s = who[i - 1].lock();
                if (!s) continue;
                finish(*s);
                // Entries may have been added since the set was built, so the finished one is
                // looked up again by identity. s still holds a reference, so erasing the entry
                // does not destroy the state under lock_.
                std::lock_guard<std::mutex> g(lock_);
                for (auto it = entries_.begin(); it != entries_.end(); ++it)
                    if (it->weak.lock() == s) {
                        entries_.erase(it);
                        break;
                    }
            }
        }
    }

    static void finish(ProcessState& s)
    {
        DWORD code = 0;
        if (s.child) {
            siginfo_t info{};
            if (::waitid(P_PIDFD, static_cast<id_t>(s.pidfd), &info, WEXITED) == 0) {
                if (info.si_code == CLD_EXITED) code = static_cast<DWORD>(info.si_status);
                else code = 128u + static_cast<DWORD>(info.si_status);  // ended by a signal
            }
            removeRecord(s.pid);
        }
        {
            std::lock_guard<std::mutex> g(tw::waitMutex());
            // A requested code replaces the status when a child's code is 128 or more: SIGKILL
            // gives 128 + 9 = 137, which becomes terminateCode. A child that exited by itself with
            // 3 keeps 3. A process that is not a child reports 0 unless it was terminated through
            // its state.
            if (s.terminated && (!s.child || code >= 128)) code = s.terminateCode;
            s.exitCode = code;
            s.exited = true;
        }
        tw::notifyWaiters();
    }

    std::mutex lock_;
    std::vector<Entry> entries_;
    int wake_ = -1;
};

Watcher& watcher()
{
    static Watcher* w = new Watcher;  // never destroyed: its thread runs until the process ends
    return *w;
}

}  // namespace

ProcessState::~ProcessState()
{
    if (pidfd >= 0) ::close(pidfd);
    // The watcher may be polling this fd: let it rebuild its set.
    if (!child) watcher().poke();
}

void watch(const std::shared_ptr<ProcessState>& state) { watcher().add(state); }

std::shared_ptr<ProcessState> findWatched(pid_t pid) { return watcher().find(pid); }

}  // namespace tw::proc
