// Capture: files created, written and closed per second on an attached
// volume, three ways in one run: nothing listening (the baseline); a bare
// fanotify listener that only reads the same events (fanotify-bare); and the
// capture driver attached through the live source with a client draining
// its port. Each iteration is one writer process making kFiles files; the
// time runs until the listener has read everything the writer caused.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fltuser.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winbase.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "tw/fltscript.h"

namespace {

constexpr int kFiles = 500;

// A throwaway machine folder with its C: drive, announced to the rest of the process and its
// children through TW_MACHINE. It lasts until the process exits.
struct Scratch {
    std::string machine, drive;
    Scratch()
    {
        // mkdtemp writes the chosen name over the Xs, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/twcapture-XXXXXX";
        machine = mkdtemp(tmpl);
        drive = machine + "/drive_c";
        std::filesystem::create_directories(drive);
        std::filesystem::create_directories(machine + "/dosdevices");
        // A relative link target is resolved from the folder holding the link, so from dosdevices
        // this leads to the machine's own drive_c.
        std::filesystem::create_directory_symlink("../drive_c", machine + "/dosdevices/c:");
        setenv("TW_MACHINE", machine.c_str(), 1);
    }
    ~Scratch()
    {
        // With an error code the removal reports failure quietly; the throwing form could end the
        // process from inside a destructor.
        std::error_code ec;
        std::filesystem::remove_all(machine, ec);
    }
};
// Built on the first call. Each benchmark calls this before its loop, which keeps the folder's
// creation out of the measured time.
Scratch& scratch()
{
    static Scratch s;
    return s;
}

// One writer process: kFiles files created, written and closed.
void writeFiles(int round)
{
    std::string dir = scratch().drive + "/r" + std::to_string(round);
    std::filesystem::create_directories(dir);
    // The caller times this whole function, so the fork, the folder's creation and the wait for
    // the child are part of every figure, the baseline's included.
    pid_t pid = fork();
    if (pid == 0) {
        char block[4096];
        std::memset(block, 'x', sizeof(block));
        for (int i = 0; i < kFiles; ++i) {
            std::string p = dir + "/f" + std::to_string(i) + ".dat";
            int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            if (fd < 0) _exit(1);
            if (write(fd, block, sizeof(block)) != (ssize_t)sizeof(block)) _exit(1);
            close(fd);
        }
        // _exit skips the destructors of static objects. A normal exit in the child would run
        // Scratch's destructor and delete the folder the parent is still using.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A round with missing files would look faster than it was, so any failure in the writer ends
    // the run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

// Indexed by way: 0 unwatched, 1 bare fanotify, 2 driver attached. A way that was skipped or not
// selected stays at 0.
double g_rate[3];
// Every round writes new files into a folder of its own, whichever
// benchmark runs it and however often the library calls it.
int g_round = 0;

// Turns the summed time into a rate: 4 iterations of 500 files in 2 seconds give 1000 files per
// second. If the library calls a benchmark again, the later call overwrites g_rate.
void finish(benchmark::State& state, int way, std::chrono::steady_clock::duration total)
{
    double seconds = std::chrono::duration<double>(total).count();
    state.counters["files_per_s"] = benchmark::Counter((double)state.iterations() * kFiles / seconds);
    g_rate[way] = (double)state.iterations() * kFiles / seconds;
}

void BM_CaptureUnwatched(benchmark::State& state)
{
    scratch();
    auto total = std::chrono::steady_clock::duration::zero();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        writeFiles(g_round++);
        auto d = std::chrono::steady_clock::now() - t0;
        total += d;
        state.SetIterationTime(std::chrono::duration<double>(d).count());
    }
    finish(state, 0, total);
}

void BM_CaptureBareFanotify(benchmark::State& state)
{
    scratch();
    const char* bin = std::getenv("TW_BUILD_BIN");
    std::string prog = std::string(bin ? bin : "bin") + "/fanotify-bare";
    int out[2];
    if (pipe(out) != 0) std::abort();
    pid_t listener = fork();
    if (listener == 0) {
        dup2(out[1], 1);
        execl(prog.c_str(), prog.c_str(), scratch().drive.c_str(), (char*)nullptr);
        // Reached only if execl fails. The exit closes the child's end of the pipe, so the
        // parent's first fgets gets end of file and the benchmark is skipped.
        _exit(127);
    }
    // The parent must drop its copy of the write end, or it would never see end of file after the
    // listener had gone.
    close(out[1]);
    FILE* from = fdopen(out[0], "r");
    char line[256];
    // Nothing is written until the listener says it is ready, so the first round's events are not
    // lost to its startup.
    if (!fgets(line, sizeof(line), from) || std::strncmp(line, "ready", 5) != 0) {
        state.SkipWithError("fanotify-bare did not start (needs root and fanotify; set TW_BUILD_BIN)");
        kill(listener, SIGKILL);
        waitpid(listener, nullptr, 0);
        fclose(from);
        return;
    }
    auto total = std::chrono::steady_clock::duration::zero();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        writeFiles(g_round);
        // The marker is created after the writer has been waited for, so its event follows all of
        // the writer's. The listener's "sync" line therefore shows that it has read everything
        // before it, and the clock stops there.
        std::string marker = scratch().drive + "/.bare-sync-" + std::to_string(g_round++);
        close(open(marker.c_str(), O_CREAT | O_WRONLY, 0644));
        while (fgets(line, sizeof(line), from) && std::strncmp(line, "sync", 4) != 0) {
        }
        auto d = std::chrono::steady_clock::now() - t0;
        total += d;
        state.SetIterationTime(std::chrono::duration<double>(d).count());
    }
    kill(listener, SIGTERM);
    waitpid(listener, nullptr, 0);
    fclose(from);
    finish(state, 1, total);
}

void BM_CaptureDriverAttached(benchmark::State& state)
{
    scratch();
    std::string why;
    if (!tw::flt::enableLiveSource(&why)) {
        state.SkipWithError(("live source unavailable: " + why).c_str());
        return;
    }
    {
        // The inner block makes the driver go away before the live source under it is disabled.
        tw::flt::Driver driver(DriverEntry, u"tallyflt");
        if (!driver.loaded()) {
            state.SkipWithError("tallyflt did not load");
            tw::flt::disableLiveSource();
            return;
        }
        // The service's side: one client draining the queue into 16 KiB replies.
        std::atomic<bool> stop{false};
        std::atomic<unsigned long long> drained{0};
        // The thread uses stop and drained by reference, so it has to be joined before this block
        // ends.
        std::thread client([&] {
            HANDLE port = INVALID_HANDLE_VALUE;
            if (FAILED(FilterConnectCommunicationPort((LPCWSTR)u"\\ZIVodPort", 0, nullptr, 0, nullptr, &port))) return;
            alignas(8) static unsigned char reply[16384];
            uint32_t command[2] = {0 /* CMD_GET_RECORDS */, 0};
            while (!stop) {
                DWORD bytes = 0;
                HRESULT hr = FilterSendMessage(port, command, sizeof(command), reply, sizeof(reply), &bytes);
                if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE)) break;
                drained += bytes;
                // A failed call waits a millisecond before the next try, so the client does not
                // spin and take processor time from the writer. An invalid handle ends the loop
                // instead.
                if (FAILED(hr)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            CloseHandle(port);
        });
            auto total = std::chrono::steady_clock::duration::zero();
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            writeFiles(g_round++);
            // The sync is inside the timed span, so the figure covers the handling of the events
            // and not just the writing of the files.
            if (!tw::flt::liveSync(u"C:", 60000)) std::abort();
            auto d = std::chrono::steady_clock::now() - t0;
            total += d;
            state.SetIterationTime(std::chrono::duration<double>(d).count());
        }
        stop = true;
        // After the join no more bytes can be added, so the total read below is final. It covers
        // all iterations together and is not divided by their number.
        client.join();
        finish(state, 2, total);
        state.counters["record_bytes"] = (double)drained.load();
        state.counters["overflows"] = (double)tw::flt::liveOverflows();
    }
    tw::flt::disableLiveSource();
}

BENCHMARK(BM_CaptureUnwatched)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CaptureBareFanotify)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CaptureDriverAttached)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Without a baseline, for instance when a filter left it out, there is nothing to divide by
    // and the line is not printed. A skipped way shows as 0 and 0.00x.
    if (g_rate[0] > 0) {
        std::printf("capture files/s: unwatched %.0f, bare fanotify %.0f (%.2fx), driver attached %.0f (%.2fx)\n",
                    g_rate[0], g_rate[1], g_rate[1] / g_rate[0], g_rate[2], g_rate[2] / g_rate[0]);
    }
    benchmark::Shutdown();
    return 0;
}
