// Capture, end to end: files created, written (4 KiB) and closed per second
// by 1, 4 and 8 writer processes on drive D: of a provisioned machine, three
// ways in one run:
//   unwatched  the driver not loaded;
//   bare       fanotify-bare reading the same events and nothing more (the
//              physical limit of the live source);
//   driver     tallyflt.sys under svcmgr, attached, with this process as the
//              port's client draining 16384-byte replies (on a raised thread,
//              as the service's fetch thread); a round ends when every file's
//              record has come through the port. Each round also reports the
//              replies that came full (the drain was behind), the slowest
//              of them (a stall of the drain itself) and the longest time
//              between two replies with records.
// D: is a tmpfs of its own, sized for the largest round and mounted where
// only the bench's processes see it; each round's files are removed
// (untimed) before the next. Then the loss a paused consumer
// causes: a burst while nobody drains, longer than MaxRecords allows, shows
// the static record and the changes it stands for; the same burst drained
// all along must lose nothing.
//
//   tallyflt_capture_bench [--files=20000,100000] [--writers=1,4,8] [--reps=3] [--live-threads=N]
//                          [--max-records=N]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>
#include <fltuser.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "spread.h"
#include "tallywire.h"
#include "test_machine.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<int> g_fileCounts = {20000, 100000};
std::vector<int> g_writerCounts = {1, 4, 8};
int g_reps = 3;
std::string g_liveThreads;  // the filter manager's dispatch threads, when given
std::string g_maxRecords;   // the driver's MaxRecords, when given
constexpr int kBurst = 20000;  // the loss rounds: four times the default MaxRecords

std::string g_drive;
std::unique_ptr<twtest::TestMachine> g_machine;
int g_round = 0;  // fresh folder names for every round

std::vector<int> ParseList(const char* text)
{
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            out.push_back(std::atoi(item.c_str()));
    return out;
}

// `writers` processes, each making its share of `files` files in a folder
// of its own below `dir`. They start together once all are forked; returns
// when all are done.
void WriteFiles(const std::string& dir, int files, int writers)
{
    static const std::string data(4096, 'x');
    int go[2];
    if (pipe(go) != 0)
        abort();
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
        std::string mine = dir + "/w" + std::to_string(w);
        std::filesystem::create_directories(mine);
        int count = files / writers + (w < files % writers ? 1 : 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            char b;
            if (read(go[0], &b, 1) != 0)
                _exit(2);
            for (int i = 0; i < count; ++i) {
                int fd = creat((mine + "/f" + std::to_string(i)).c_str(), 0644);
                bool ok = fd >= 0 && write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
                if (!ok || close(fd) != 0)
                    _exit(1);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);  // end of file: every writer starts now
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            abort();
    }
}

// Removes a round's files, untimed, from a process of its own (the driver
// ignores only its own changes, but this keeps the bench's pid out of them).
void RemoveFiles(const std::string& dir)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        _exit(ec ? 1 : 0);
    }
    waitpid(pid, nullptr, 0);
}

// ---------------------------------------------------------------------------
// fanotify-bare

class BareListener {
public:
    BareListener()
    {
        int out[2];
        if (pipe(out) != 0)
            abort();
        std::string program = twtest::BuildBin("fanotify-bare");
        std::string folder = g_drive;
        char* argv[] = {program.data(), folder.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0)
            abort();
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        fd_ = out[0];
        ok_ = WaitFor("ready", 10);
    }
    ~BareListener()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(fd_);
    }
    bool ok() const { return ok_; }
    // A marker after the changes: once it is read, so is everything before.
    bool Sync()
    {
        std::string name = ".bare-sync-" + std::to_string(++markers_);
        std::string marker = g_drive + "/" + name;
        close(open(marker.c_str(), O_CREAT | O_WRONLY, 0644));
        bool seen = WaitFor("sync " + name + "\n", 120);
        unlink(marker.c_str());
        return seen;
    }

private:
    bool WaitFor(const std::string& text, int seconds)
    {
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        char buf[512];
        while (Clock::now() < deadline) {
            size_t at = pending_.find(text);
            if (at != std::string::npos) {
                pending_.erase(0, at + text.size());
                return true;
            }
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = read(fd_, buf, sizeof(buf));
            if (n <= 0)
                return false;
            pending_.append(buf, static_cast<size_t>(n));
        }
        return false;
    }

    pid_t pid_ = 0;
    int fd_ = -1;
    bool ok_ = false;
    int markers_ = 0;
    std::string pending_;
};

// ---------------------------------------------------------------------------
// The port's client: drains all the time unless paused, counts the records
// of the folder it is told about.

class Drainer {
public:
    explicit Drainer(HANDLE port) : port_(port), thread_([this] { Run(); }) {}
    ~Drainer()
    {
        stop_ = true;
        thread_.join();
    }
    void Watch(const std::u16string& folder)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        folder_.clear();
        for (char16_t c : folder) {  // UTF-16LE, as the records carry it
            folder_.push_back(static_cast<char>(c & 0xFF));
            folder_.push_back(static_cast<char>(c >> 8));
        }
        written_ = deleted_ = 0;
    }
    void Pause(bool paused) { paused_ = paused; }
    long Written() const { return written_.load(); }
    long Deleted() const { return deleted_.load(); }
    unsigned long long Static() const { return static_.load(); }
    unsigned long long Torn() const { return torn_.load(); }  // replies that did not walk to their end
    // Replies that carried records, and those that came full (the drain was
    // behind: more records waited than one reply holds).
    unsigned long long Replies() const { return replies_.load(); }
    unsigned long long FullReplies() const { return full_.load(); }
    long long SlowestFullReplyMicroseconds() const { return slowestFull_.load(); }
    void ResetReplies() { replies_ = 0, full_ = 0, slowestFull_ = 0, longestGap_ = 0; }
    // The longest time between two replies that carried records.
    long long LongestGapMicroseconds() const { return longestGap_.load(); }
    Clock::time_point LastRecord() const { return Clock::time_point(Clock::duration(last_.load())); }

private:
    void Run()
    {
        alignas(8) static UCHAR reply[16384];
        PORT_COMMAND command = {CMD_GET_RECORDS, 0};
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);  // as the service's fetch thread
        while (!stop_) {
            DWORD bytes = 0;
            auto asked = Clock::now();
            HRESULT hr = paused_ ? E_FAIL
                                 : FilterSendMessage(port_, &command, sizeof(command), reply, sizeof(reply), &bytes);
            if (FAILED(hr) && !paused_ && hr != HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS) && hr != lastFailure_) {
                lastFailure_ = hr;
                std::fprintf(stderr, "drainer: CMD_GET_RECORDS failed, 0x%08x\n", static_cast<unsigned>(hr));
            }
            if (FAILED(hr) || bytes == 0) {
                // The driver holds a request on an empty queue until a record
                // comes or it times out; only an answer at once (a pause, a
                // failure) is worth a pause here.
                if (Clock::now() - asked < std::chrono::milliseconds(1))
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                continue;
            }
            auto answered = Clock::now();
            Clock::rep previous = last_.exchange(answered.time_since_epoch().count());
            long long gap = std::chrono::duration_cast<std::chrono::microseconds>(answered - Clock::time_point(Clock::duration(previous))).count();
            if (previous != 0 && gap > longestGap_.load())
                longestGap_ = gap;
            ++replies_;
            if (bytes + MAX_LOG_RECORD_LENGTH > sizeof(reply)) {
                ++full_;
                // A full reply never waited for records: its time is the drain's own.
                long long took = std::chrono::duration_cast<std::chrono::microseconds>(answered - asked).count();
                if (took > slowestFull_.load())
                    slowestFull_ = took;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            LogRecordWalk walk(reply, bytes);
            LogRecordWalk::Item record;
            while (walk.Next(&record)) {
                // In place, as bytes (the text need not be aligned): a copy per
                // record would make the drain pay for the count.
                std::string_view name(reinterpret_cast<const char*>(record.text), record.textBytes);
                size_t at = folder_.empty() ? std::string_view::npos : name.find(folder_);
                bool ours = at != std::string_view::npos && at % 2 == 0;
                if (record.fixed.RecordType & RECORD_FLAG_STATIC)
                    ++static_;
                if (ours && record.fixed.FileOp == FILE_OP_WRITTEN)
                    ++written_;
                if (ours && record.fixed.FileOp == FILE_OP_DELETED)
                    ++deleted_;
            }
            if (walk.End() != WireWalkEnd::Complete)
                ++torn_;
        }
    }

    HANDLE port_;
    std::mutex mutex_;
    std::string folder_;  // the watched folder's marker, UTF-16LE bytes
    std::atomic<long> written_{0}, deleted_{0};
    std::atomic<unsigned long long> static_{0};
    std::atomic<unsigned long long> torn_{0};
    std::atomic<unsigned long long> replies_{0}, full_{0};
    std::atomic<long long> slowestFull_{0}, longestGap_{0};
    HRESULT lastFailure_ = S_OK;
    std::atomic<Clock::rep> last_{0};
    std::atomic<bool> paused_{false}, stop_{false};
    std::thread thread_;
};

// Waits until `done` or until no record came for `quietMs`.
template <class Done>
void WaitForRecords(const Drainer& drainer, Done done, int quietMs)
{
    auto start = Clock::now();
    while (!done()) {
        auto last = std::max(drainer.LastRecord(), start);
        if (Clock::now() - last > std::chrono::milliseconds(quietMs))
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

struct Driver {
    HANDLE port = nullptr;
    std::unique_ptr<Drainer> drainer;
    std::string error;

    Driver()
    {
        auto load = g_machine->tool("fltmc", {"load", "tallyflt"});
        if (load.exitCode != 0) {
            error = "fltmc load failed: " + load.out;
            return;
        }
        // Only D: is watched: C: shares the machine's disk with everything else.
        g_machine->tool("fltmc", {"detach", "tallyflt", "C:"});
        g_machine->tool("fltmc", {"attach", "tallyflt", "D:"});  // attached already by its default instance
        if (FAILED(FilterConnectCommunicationPort(TALLY_PORT_NAME, 0, nullptr, 0, nullptr, &port))) {
            error = "cannot connect to the port";
            return;
        }
        drainer = std::make_unique<Drainer>(port);
    }
    ~Driver()
    {
        drainer.reset();
        if (port)
            CloseHandle(port);
        g_machine->tool("fltmc", {"unload", "tallyflt"});
    }
};

std::u16string FolderMarker(const std::string& dir)
{
    std::string name = "\\" + dir + "\\";
    return std::u16string(name.begin(), name.end());
}

// ---------------------------------------------------------------------------
// The rounds

std::map<std::string, std::vector<double>> g_rates;  // "way writers files" -> files/s per repetition
std::map<std::string, long> g_lost;                  // the same key -> records missing, all repetitions

std::string Key(const char* way, int writers, int files)
{
    return std::string(way) + " " + std::to_string(writers) + " " + std::to_string(files);
}

void Record(benchmark::State& state, const std::string& key, int files, Clock::duration took)
{
    double seconds = std::chrono::duration<double>(took).count();
    state.SetIterationTime(seconds);
    double rate = seconds > 0 ? files / seconds : 0;
    state.counters["files_per_s"] = rate;
    g_rates[key].push_back(rate);
}

void Unwatched(benchmark::State& state, int writers, int files)
{
    for (auto _ : state) {
        std::string dir = g_drive + "/u" + std::to_string(++g_round);
        auto t0 = Clock::now();
        WriteFiles(dir, files, writers);
        Record(state, Key("unwatched", writers, files), files, Clock::now() - t0);
        RemoveFiles(dir);
    }
}

void Bare(benchmark::State& state, int writers, int files)
{
    BareListener bare;
    if (!bare.ok()) {
        state.SkipWithError("fanotify-bare did not start (root and fanotify needed)");
        return;
    }
    for (auto _ : state) {
        std::string dir = g_drive + "/b" + std::to_string(++g_round);
        auto t0 = Clock::now();
        WriteFiles(dir, files, writers);
        if (!bare.Sync()) {
            state.SkipWithError("fanotify-bare fell silent");
            break;
        }
        Record(state, Key("bare", writers, files), files, Clock::now() - t0);
        RemoveFiles(dir);
        bare.Sync();
    }
}

void Attached(benchmark::State& state, int writers, int files)
{
    Driver driver;
    if (!driver.error.empty()) {
        state.SkipWithError(driver.error.c_str());
        return;
    }
    Drainer& drainer = *driver.drainer;
    std::string key = Key("driver", writers, files);
    for (auto _ : state) {
        std::string dir = "d" + std::to_string(++g_round);
        drainer.Watch(FolderMarker(dir));
        drainer.ResetReplies();
        auto t0 = Clock::now();
        WriteFiles(g_drive + "/" + dir, files, writers);
        // Every file's record through the port; records that never come end
        // the wait after a quiet while, and count as lost.
        WaitForRecords(drainer, [&] { return drainer.Written() >= files; }, 3000);
        Record(state, key, files, Clock::now() - t0);
        long lost = files - drainer.Written();
        g_lost[key] += lost;
        state.counters["lost"] = static_cast<double>(lost);
        state.counters["records_per_reply"] = static_cast<double>(drainer.Written()) / std::max(1ull, drainer.Replies());
        state.counters["full_replies"] = static_cast<double>(drainer.FullReplies());
        state.counters["slowest_full_reply_us"] = static_cast<double>(drainer.SlowestFullReplyMicroseconds());
        state.counters["longest_gap_us"] = static_cast<double>(drainer.LongestGapMicroseconds());
        RemoveFiles(g_drive + "/" + dir);
        WaitForRecords(drainer, [&] { return drainer.Deleted() >= files; }, 1000);
    }
    state.counters["static_records"] = static_cast<double>(drainer.Static());
    state.counters["torn_replies"] = static_cast<double>(drainer.Torn());
}

struct LossRound {
    long written = -1;
    unsigned long long staticRecords = 0;
};
LossRound g_paused, g_unpaused;

// One burst of kBurst files; with `paused` nobody drains until the driver
// has long seen them all.
void Loss(benchmark::State& state, bool paused)
{
    Driver driver;
    if (!driver.error.empty()) {
        state.SkipWithError(driver.error.c_str());
        return;
    }
    Drainer& drainer = *driver.drainer;
    LossRound& out = paused ? g_paused : g_unpaused;
    for (auto _ : state) {
        std::string dir = "l" + std::to_string(++g_round);
        drainer.Watch(FolderMarker(dir));
        unsigned long long staticBefore = drainer.Static();
        drainer.Pause(paused);
        auto t0 = Clock::now();
        WriteFiles(g_drive + "/" + dir, kBurst, 1);
        if (paused) {
            // The driver keeps up with a writer (see the rounds above); two
            // seconds more and every event has been handled, most into nothing.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            drainer.Pause(false);
        }
        WaitForRecords(drainer, [&] { return drainer.Written() >= kBurst; }, 3000);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        out.written = drainer.Written();
        out.staticRecords = drainer.Static() - staticBefore;
        state.counters["lost"] = static_cast<double>(kBurst - out.written);
        state.counters["static_records"] = static_cast<double>(out.staticRecords);
        RemoveFiles(g_drive + "/" + dir);
        WaitForRecords(drainer, [&] { return drainer.Deleted() >= kBurst; }, 1000);
    }
}

using benchspread::Spread;
using benchspread::SpreadOf;

void PrintSummary()
{
    std::printf("\ncapture, files/s (min / median / max of %d runs)\n", g_reps);
    for (int files : g_fileCounts) {
        for (int writers : g_writerCounts) {
            Spread u = SpreadOf(g_rates[Key("unwatched", writers, files)]);
            Spread b = SpreadOf(g_rates[Key("bare", writers, files)]);
            Spread d = SpreadOf(g_rates[Key("driver", writers, files)]);
            std::printf("%6d files, %d writer%s: unwatched %7.0f/%7.0f/%7.0f  bare %7.0f/%7.0f/%7.0f  "
                        "driver %7.0f/%7.0f/%7.0f",
                        files, writers, writers == 1 ? " " : "s", u.min, u.median, u.max, b.min, b.median, b.max,
                        d.min, d.median, d.max);
            if (b.median > 0)
                std::printf("  driver/bare %.2f (target at least 0.8)", d.median / b.median);
            std::printf("  records missing %ld\n", g_lost[Key("driver", writers, files)]);
        }
    }
    std::printf("\nloss: a burst of %d files\n", kBurst);
    std::printf("  consumer paused: %ld records drained, %llu of them static (flags %s), %ld changes lost: the "
                "static record's flags are their only trace\n",
                g_paused.written, g_paused.staticRecords, g_paused.staticRecords ? "limit reached" : "none",
                g_paused.written < 0 ? 0 : kBurst - g_paused.written);
    std::printf("  consumer draining: %ld records drained, %ld lost, %llu static record(s)\n", g_unpaused.written,
                g_unpaused.written < 0 ? 0 : kBurst - g_unpaused.written, g_unpaused.staticRecords);
}

}  // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("TW_BUILD_BIN"))
        setenv("TW_BUILD_BIN", TW_BIN_DIR, 1);
    if (geteuid() != 0) {
        std::fprintf(stderr, "capture bench: needs root (fanotify, the port)\n");
        return 1;
    }
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--files=", 8) == 0)
            g_fileCounts = ParseList(argv[i] + 8);
        else if (std::strncmp(argv[i], "--writers=", 10) == 0)
            g_writerCounts = ParseList(argv[i] + 10);
        else if (std::strncmp(argv[i], "--max-records=", 14) == 0)
            g_maxRecords = argv[i] + 14;
        else if (std::strncmp(argv[i], "--live-threads=", 15) == 0)
            g_liveThreads = argv[i] + 15;
        else if (std::strncmp(argv[i], "--reps=", 7) == 0)
            g_reps = std::max(1, std::atoi(argv[i] + 7));
        else
            rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());

    // Room for the largest round's data and inodes, and a margin.
    int most = std::max(kBurst, *std::max_element(g_fileCounts.begin(), g_fileCounts.end()));
    std::string options = "size=" + std::to_string(static_cast<long long>(most) * 5 / 4 * 4096 / (1 << 20) + 64) +
                          "m,nr_inodes=" + std::to_string(most * 2 + 10000);
    // The tmpfs is mounted in a mount namespace of the bench's own: it is
    // seen only by the bench and the processes it starts, and goes with them
    // however the bench ends.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "capture bench: cannot make a mount namespace: %s\n", std::strerror(errno));
        return 1;
    }
    char mountPoint[] = "/tmp/tallyflt-capture-XXXXXX";
    if (!mkdtemp(mountPoint)) {
        std::fprintf(stderr, "capture bench: cannot make a folder for drive D:\n");
        return 1;
    }
    if (mount("tmpfs", mountPoint, "tmpfs", 0, options.c_str()) != 0) {
        std::fprintf(stderr, "capture bench: cannot mount a tmpfs for drive D:\n");
        rmdir(mountPoint);
        return 1;
    }
    g_drive = mountPoint;
    g_machine = std::make_unique<twtest::TestMachine>(std::vector<std::string>{"--drive", "D=" + g_drive});
    if (!g_liveThreads.empty())
        g_machine->writeSetting("fltmgr.live.threads", g_liveThreads);
    g_machine->startSvcmgr();
    g_machine->pointLayer();
    auto created = g_machine->tool("sc", {"create", "tallyflt", "binPath=", "C:\\Program Files\\Tidewell\\tallyflt.sys",
                                          "type=", "filesys", "start=", "demand"});
    if (created.exitCode == 0 && !g_maxRecords.empty())
        created = g_machine->tool("reg", {"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\tallyflt", "/v",
                                          "MaxRecords", "/t", "REG_DWORD", "/d", g_maxRecords, "/f"});
    if (created.exitCode == 0) {
        for (int files : g_fileCounts) {
            for (int writers : g_writerCounts) {
                std::string suffix = "/writers:" + std::to_string(writers) + "/files:" + std::to_string(files);
                // One round per run, each way in turn, so the ways share the machine's load alike.
                for (int rep = 0; rep < g_reps; ++rep) {
                    for (auto* b : {benchmark::RegisterBenchmark(("unwatched" + suffix).c_str(), Unwatched, writers, files),
                                    benchmark::RegisterBenchmark(("bare" + suffix).c_str(), Bare, writers, files),
                                    benchmark::RegisterBenchmark(("driver" + suffix).c_str(), Attached, writers, files)})
                        b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
                }
            }
        }
        for (bool paused : {true, false})
            benchmark::RegisterBenchmark(paused ? "loss/consumer_paused" : "loss/consumer_draining", Loss, paused)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        benchmark::RunSpecifiedBenchmarks();
        PrintSummary();
    } else {
        std::fprintf(stderr, "capture bench: sc create failed: %s\n", created.out.c_str());
    }
    benchmark::Shutdown();
    g_machine.reset();
    umount(mountPoint);
    rmdir(mountPoint);
    return 0;
}
