// Capture: files created, written and closed per second on an attached
// volume of a provisioned machine, three ways in one run:
//   unwatched  the driver not loaded;
//   bare       fanotify-bare reading the same events and nothing more;
//   driver     tallyflt.sys under svcmgr, attached, with this process as the
//              port's client draining 16384-byte replies.
// A round is one writer process making kFiles files; it ends when the
// listener has everything the writer caused (for the driver: every file's
// record has come through the port). Prints the rates, the driver's cost
// against the bare listener and the records lost.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>
#include <fltuser.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tallywire.h"
#include "test_machine.h"

namespace {

constexpr int kFiles = 1000;  // per round, below the default MaxRecords of 5000
using Clock = std::chrono::steady_clock;

// The files go to drive D:, a tmpfs of its own, so that the listeners (which
// mark a whole file system) read this run's events and not every other
// program's on the machine's disk.
std::string g_drive;
std::unique_ptr<twtest::TestMachine> g_machine;

twtest::TestMachine& Machine()
{
    return *g_machine;
}

const std::string& Drive()
{
    return g_drive;
}

// Waits for the listener's "sync" line, at most `seconds`.
bool WaitForSync(FILE* lines, int seconds)
{
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    char line[512];
    int fd = fileno(lines);
    std::string pending;
    while (Clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = read(fd, line, sizeof(line));
        if (n <= 0)
            return false;
        pending.append(line, static_cast<size_t>(n));
        if (pending.find("sync") != std::string::npos)
            return true;
        pending.erase(0, pending.size() > 8 ? pending.size() - 8 : 0);
    }
    return false;
}

// One writer process: kFiles files created, written (4 KiB) and closed.
void WriteFiles(const std::string& dir)
{
    static const std::string data(4096, 'x');
    std::filesystem::create_directories(dir);
    if (pid_t pid = fork(); pid == 0) {
        int made = 0;
        while (made < kFiles) {
            int fd = creat((dir + "/f" + std::to_string(made)).c_str(), 0644);
            bool ok = fd >= 0 && write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
            if (!ok || close(fd) != 0)
                _exit(1);
            ++made;
        }
        _exit(0);
    } else {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            abort();
    }
}

struct Result {
    double rate = 0;
    long lost = -1;
};
Result g_unwatched, g_bare, g_driver;

void Report(benchmark::State& state, Clock::duration total, Result& into)
{
    double seconds = std::chrono::duration<double>(total).count();
    into.rate = seconds > 0 ? static_cast<double>(state.iterations()) * kFiles / seconds : 0;
    state.counters["files_per_s"] = into.rate;
}

void BM_Unwatched(benchmark::State& state)
{
    static int round = 0;  // fresh names on every call: the harness calls a benchmark more than once
    Clock::duration total{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        WriteFiles(Drive() + "/u" + std::to_string(round++));
        auto d = Clock::now() - t0;
        total += d;
        state.SetIterationTime(std::chrono::duration<double>(d).count());
    }
    Report(state, total, g_unwatched);
}

void BM_BareListener(benchmark::State& state)
{
    // fanotify-bare on D:, its output read through a pipe.
    int out[2];
    if (pipe(out) != 0)
        abort();
    std::string program = twtest::BuildBin("fanotify-bare");
    std::string folder = Drive();
    char* argv[] = {program.data(), folder.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t listener = 0;
    if (posix_spawn(&listener, program.c_str(), &actions, nullptr, argv, environ) != 0)
        abort();
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char ready[64];
    if (!fgets(ready, sizeof(ready), lines) || std::strncmp(ready, "ready", 5) != 0) {
        state.SkipWithError("fanotify-bare did not start (root and fanotify needed)");
    } else {
        static int round = 0;
        Clock::duration total{};
        for (auto _ : state) {
            auto t0 = Clock::now();
            WriteFiles(Drive() + "/b" + std::to_string(round));
            // A marker after the files: once it is read, so is everything before.
            std::string marker = Drive() + "/.bare-sync-" + std::to_string(round++);
            close(open(marker.c_str(), O_CREAT | O_WRONLY, 0644));
            if (!WaitForSync(lines, 60)) {
                state.SkipWithError("fanotify-bare fell silent");
                break;
            }
            auto d = Clock::now() - t0;
            total += d;
            state.SetIterationTime(std::chrono::duration<double>(d).count());
        }
        Report(state, total, g_bare);
    }
    kill(listener, SIGTERM);
    waitpid(listener, nullptr, 0);
    fclose(lines);
}

// The port's client: drains all the time, counts the written records of the
// round it is told about.
class Drainer {
public:
    explicit Drainer(HANDLE port) : port_(port), thread_([this] { Run(); }) {}
    ~Drainer()
    {
        stop_ = true;
        thread_.join();
    }
    void StartRound(const std::u16string& marker)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        marker_ = marker;
        seen_ = 0;
    }
    long Seen() const { return seen_.load(); }
    unsigned long long Flagged() const { return flagged_.load(); }
    unsigned long long Torn() const { return torn_.load(); }  // replies that did not walk to their end

private:
    void Run()
    {
        alignas(8) static UCHAR reply[16384];
        PORT_COMMAND command = {CMD_GET_RECORDS, 0};
        while (!stop_) {
            DWORD bytes = 0;
            HRESULT hr = FilterSendMessage(port_, &command, sizeof(command), reply, sizeof(reply), &bytes);
            if (FAILED(hr) || bytes == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            LogRecordWalk walk(reply, bytes);
            LogRecordWalk::Item record;
            while (walk.Next(&record)) {
                if (record.fixed.RecordType & RECORD_FLAG_STATIC)
                    ++flagged_;
                std::u16string name(record.textBytes / 2, u'\0');
                std::memcpy(name.data(), record.text, record.textBytes);
                if (record.fixed.FileOp == FILE_OP_WRITTEN && !marker_.empty() &&
                    name.find(marker_) != std::u16string::npos)
                    ++seen_;
            }
            if (walk.End() != WireWalkEnd::Complete)
                ++torn_;
        }
    }

    HANDLE port_;
    std::mutex mutex_;
    std::u16string marker_;
    std::atomic<long> seen_{0};
    std::atomic<unsigned long long> flagged_{0};
    std::atomic<unsigned long long> torn_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_DriverAttached(benchmark::State& state)
{
    auto load = Machine().tool("fltmc", {"load", "tallyflt"});
    if (load.exitCode != 0) {
        state.SkipWithError(("fltmc load failed: " + load.out).c_str());
        return;
    }
    // Only D: is watched: C: shares the machine's disk with everything else.
    Machine().tool("fltmc", {"detach", "tallyflt", "C:"});
    Machine().tool("fltmc", {"attach", "tallyflt", "D:"});  // attached already by its default instance
    HANDLE port = nullptr;
    if (FAILED(FilterConnectCommunicationPort(TALLY_PORT_NAME, 0, nullptr, 0, nullptr, &port))) {
        state.SkipWithError("cannot connect to the port");
        return;
    }
    long lost = 0;
    {
        Drainer drainer(port);
        static int round = 0;
        Clock::duration total{};
        for (auto _ : state) {
            std::string dir = "d" + std::to_string(round++);
            drainer.StartRound(u"\\" + std::u16string(dir.begin(), dir.end()) + u"\\");
            auto t0 = Clock::now();
            WriteFiles(Drive() + "/" + dir);
            // Every file's record through the port, or a minute at most.
            auto deadline = Clock::now() + std::chrono::seconds(60);
            while (drainer.Seen() < kFiles && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            auto d = Clock::now() - t0;
            lost += kFiles - drainer.Seen();
            total += d;
            state.SetIterationTime(std::chrono::duration<double>(d).count());
        }
        Report(state, total, g_driver);
        state.counters["lost"] = static_cast<double>(lost);
        state.counters["static_records"] = static_cast<double>(drainer.Flagged());
        state.counters["torn_replies"] = static_cast<double>(drainer.Torn());
    }
    CloseHandle(port);
    g_driver.lost = lost;
    Machine().tool("fltmc", {"unload", "tallyflt"});
}

BENCHMARK(BM_Unwatched)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareListener)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DriverAttached)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("TW_BUILD_BIN"))
        setenv("TW_BUILD_BIN", TW_BIN_DIR, 1);
    if (geteuid() != 0) {
        std::fprintf(stderr, "capture bench: needs root (fanotify, the port)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    char mountPoint[] = "/tmp/tallyflt-capture-XXXXXX";
    if (!mkdtemp(mountPoint) || mount("tmpfs", mountPoint, "tmpfs", 0, "size=2g") != 0) {
        std::fprintf(stderr, "capture bench: cannot mount a tmpfs for drive D:\n");
        return 1;
    }
    g_drive = mountPoint;
    g_machine = std::make_unique<twtest::TestMachine>(std::vector<std::string>{"--drive", "D=" + g_drive});
    Machine().startSvcmgr();
    setenv("TW_MACHINE", Machine().dir().c_str(), 1);
    auto created = Machine().tool("sc", {"create", "tallyflt", "binPath=", "C:\\Program Files\\Tidewell\\tallyflt.sys",
                                         "type=", "filesys", "start=", "demand"});
    if (created.exitCode == 0)
        benchmark::RunSpecifiedBenchmarks();
    else
        std::fprintf(stderr, "capture bench: sc create failed: %s\n", created.out.c_str());
    std::printf("capture files/s: unwatched %.0f, bare fanotify %.0f, driver attached %.0f\n", g_unwatched.rate,
                g_bare.rate, g_driver.rate);
    if (g_bare.rate > 0 && g_driver.rate > 0)
        std::printf("driver costs %.2fx the bare listener (time per file), %ld records lost\n",
                    g_bare.rate / g_driver.rate, g_driver.lost);
    benchmark::Shutdown();
    g_machine.reset();
    umount(mountPoint);
    rmdir(mountPoint);
    return 0;
}
