// The mover against the plain tools doing the same work in the same run, on a
// btrfs made in a loop file (needs root):
//   - a full copy of a tree of 20 000 files (mostly small, some large) out of
//     a snapshot, against `cp -a` of the same live tree (target: at least 0.8
//     of cp's speed), both into the same file system. Both clone extents:
//     the mover's copy asks for a clone first, and cp is held to one with
//     --reflink=always, so it fails rather than copy bytes;
//   - an incremental run over 20 000 files with nothing changed, per file,
//     against `find -newer` over the same files. The run's four slots hold
//     "/incremental", the state file, source and destination, so there is no
//     room for "/r": this tree is one folder.
// The live tree's files are known to the kernel from the start (just
// written); a snapshot's are looked up afresh, file by file, which the mover
// cannot avoid. So each tool also runs
// over a read-only snapshot made just before it (not timed): the limit the
// mover works against. An incremental run over an empty folder gives the
// run's own cost (start, snapshot, its deletion, the state file), and the
// figure per file without it.
// The runs alternate (mover, tool, mover, tool, ...) so a busy machine slows
// both alike; minimum, median and maximum are printed. Everything made is
// removed at the end, also when a run fails, and every run is checked: a copy
// that lost a file fails the benchmark. The programs get the machine in their
// own environment; this process's is left alone.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string machine, mnt, vol;
pid_t provider = 0;
constexpr int kFiles = 20000;

void TearDown();

[[noreturn]] void Fail(const std::string& why)
{
    std::fprintf(stderr, "%s\n", why.c_str());
    TearDown();
    std::exit(1);
}

int Run(const std::vector<std::string>& argv, const std::string& out = "/dev/null")
{
    pid_t pid = fork();
    if (pid == 0) {
        FILE* f = std::freopen(out.c_str(), "w", stdout);
        (void)f;
        std::freopen("/dev/null", "w", stderr);
        if (!machine.empty()) setenv("TW_MACHINE", machine.c_str(), 1);  // the child's environment only
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Sh(const std::string& cmd) { return Run({"/bin/sh", "-c", cmd}) == 0; }

double Seconds(const std::vector<std::string>& argv, const std::string& out = "/dev/null")
{
    auto t0 = std::chrono::steady_clock::now();
    int rc = Run(argv, out);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) Fail(argv[0] + " failed with " + std::to_string(rc));
    return s;
}

// Minimum, median and maximum of a set of runs.
struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread SpreadOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

std::string TextOf(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Regular files below `dir`; 0 when it is missing.
size_t CountFiles(const std::string& dir)
{
    size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) ++n;
    return n;
}

void MakeTree()
{
    std::mt19937 rng(42);
    std::vector<char> block(32 << 20);
    for (char& c : block) c = static_cast<char>(rng());
    for (int i = 0; i < kFiles; ++i) {
        std::string dir = vol + "/data/d" + std::to_string(i / 100) + "/s" + std::to_string(i % 7);
        if (i % 100 == 0 || i % 100 < 7) fs::create_directories(dir);
        int roll = static_cast<int>(rng() % 1000);
        size_t size = roll < 700   ? 1024 + rng() % 7168           // 70 %: 1 to 8 KB
                      : roll < 950 ? 8192 + rng() % 57344          // 25 %: 8 to 64 KB
                      : roll < 999 ? 65536 + rng() % 458752        // 4.9 %: 64 to 512 KB
                                   : (4u << 20) + rng() % (12u << 20);  // 0.1 %: 4 to 16 MB
        std::ofstream(dir + "/f" + std::to_string(i), std::ios::binary).write(block.data() + rng() % (16 << 20), size);
    }
    fs::create_directories(vol + "/flat");
    for (int i = 0; i < kFiles; ++i) std::ofstream(vol + "/flat/f" + std::to_string(i)) << i;
}

void SetUp()
{
    char tmpl[] = "/tmp/twbench-snap-XXXXXX";
    machine = mkdtemp(tmpl);
    chmod(machine.c_str(), 0755);
    mnt = machine + "/btrfs";
    vol = mnt + "/vol";
    fs::create_directories(machine + "/dosdevices");
    fs::create_directories(machine + "/drive_c");
    fs::create_directories(machine + "/run");
    fs::create_directories(mnt);
    fs::create_directory_symlink("../drive_c", machine + "/dosdevices/c:");
    if (!Sh("truncate -s 4G " + machine + "/disk.img && mkfs.btrfs -q " + machine + "/disk.img && mount -o loop " +
            machine + "/disk.img " + mnt + " && btrfs -q subvolume create " + vol))
        Fail("cannot make the btrfs (needs root)");
    fs::create_directory_symlink(vol, machine + "/dosdevices/d:");
    MakeTree();
    Sh("sync");
    provider = fork();
    if (provider == 0) {
        std::freopen("/dev/null", "w", stderr);
        setenv("TW_MACHINE", machine.c_str(), 1);  // the child's environment only
        execl(TW_BIN_DIR "/vssvc", "vssvc", nullptr);
        _exit(127);
    }
    for (int i = 0; i < 100 && !fs::exists(machine + "/run/vss.sock"); ++i) usleep(20000);
    if (!fs::exists(machine + "/run/vss.sock")) Fail("the shadow-copy provider did not start");
}

void TearDown()
{
    if (machine.empty()) return;
    if (provider > 0) {
        kill(provider, SIGTERM);
        waitpid(provider, nullptr, 0);
        provider = 0;
    }
    bool unmounted = false;
    for (int i = 0; i < 20 && !(unmounted = Sh("umount " + mnt)); ++i) usleep(200000);
    if (!unmounted) Sh("umount -l " + mnt);  // never leave a mount behind
    std::error_code ec;
    fs::remove_all(machine, ec);
    machine.clear();
}

struct Pair {
    Spread mover, tool, toolOnSnapshot;
};

// A read-only snapshot of the volume beside it, the way the provider makes
// one: its files are new to the kernel, each looked up afresh.
std::string FreshSnapshot()
{
    std::string snap = mnt + "/toolsnap";
    if (!Sh("btrfs -q subvolume snapshot -r " + vol + " " + snap + " && sync"))
        Fail("cannot make a snapshot for the tools");
    return snap;
}

// A deleted snapshot is cleared away in the background after the next
// commit; the commit is made now and the next run starts once the clearing is
// done, so no run pays for the one before.
void Settle() { Sh("btrfs -q filesystem sync " + mnt + " && btrfs -q subvolume sync " + mnt); }

void DropSnapshot()
{
    if (fs::exists(mnt + "/toolsnap")) Sh("btrfs -q subvolume delete " + mnt + "/toolsnap");
    Settle();
}

Pair FullCopy(int rounds)
{
    std::vector<double> mover, tool, onSnapshot;
    for (int r = 0; r < rounds; ++r) {
        Sh("rm -rf " + vol + "/out " + vol + "/cpout && sync");
        mover.push_back(Seconds({TW_BIN_DIR "/snapferry", "/r", "D:\\out", "D:\\data"}, machine + "/full.txt"));
        if (CountFiles(vol + "/out") != kFiles) Fail("the mover's copy lost files:\n" + TextOf(machine + "/full.txt"));
        Settle();
        tool.push_back(Seconds({"cp", "-a", "--reflink=always", vol + "/data", vol + "/cpout"}));
        Sh("rm -rf " + vol + "/cpout && sync");
        std::string snap = FreshSnapshot();
        onSnapshot.push_back(Seconds({"cp", "-a", "--reflink=always", snap + "/data", vol + "/cpout"}));
        DropSnapshot();
    }
    Sh("rm -rf " + vol + "/out " + vol + "/cpout");
    return {SpreadOf(mover), SpreadOf(tool), SpreadOf(onSnapshot)};
}

// An incremental run of the mover with nothing newer than the state file
// says; its output is checked for `files` skipped.
double IncrementalRun(const std::string& state, const std::string& from, const std::string& to, int files)
{
    Sh("rm -rf " + vol + "/" + to);
    std::string out = machine + "/inc.txt";
    double s = Seconds(
        {TW_BIN_DIR "/snapferry-run", "/incremental", "/statefile=C:\\" + state, "D:\\" + from, "D:\\" + to}, out);
    std::string text = TextOf(out);
    if (text.find("0 files (0.00 bytes, 1 directories) copied, " + std::to_string(files) + " files skipped") ==
        std::string::npos)
        Fail("the incremental run did not skip every file:\n" + text);
    return s;
}

struct Incrementals {
    Pair perRun;
    Spread empty;  // the run's own cost: the same run over an empty folder
};

Incrementals Incremental(int rounds)
{
    // The recorded time follows the files, so nothing is newer.
    fs::create_directories(vol + "/empty");
    Seconds({TW_BIN_DIR "/snapferry-run", "/statefile=C:\\state.xml", "D:\\flat", "D:\\incfull"});
    Seconds({TW_BIN_DIR "/snapferry-run", "/statefile=C:\\empty.xml", "D:\\empty", "D:\\incempty"});
    std::vector<double> mover, tool, onSnapshot, empty;
    for (int r = 0; r < rounds; ++r) {
        mover.push_back(IncrementalRun("state.xml", "flat", "inc", kFiles));
        Settle();
        tool.push_back(Seconds({"find", vol + "/flat", "-newer", machine + "/drive_c/state.xml"}));
        empty.push_back(IncrementalRun("empty.xml", "empty", "inc", 0));
        Settle();
        std::string snap = FreshSnapshot();
        onSnapshot.push_back(Seconds({"find", snap + "/flat", "-newer", machine + "/drive_c/state.xml"}));
        DropSnapshot();
    }
    return {{SpreadOf(mover), SpreadOf(tool), SpreadOf(onSnapshot)}, SpreadOf(empty)};
}

Pair fullFigures;
Incrementals incrementalFigures;

void BM_FullCopyFromSnapshot(benchmark::State& state)
{
    for (auto _ : state) {
        fullFigures = FullCopy(5);
        state.SetIterationTime(fullFigures.mover.median);
    }
    state.counters["files"] = kFiles;
    state.counters["cp_a_s"] = fullFigures.tool.median;
}
BENCHMARK(BM_FullCopyFromSnapshot)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IncrementalNothingChanged(benchmark::State& state)
{
    for (auto _ : state) {
        incrementalFigures = Incremental(5);
        state.SetIterationTime(incrementalFigures.perRun.mover.median);
    }
    state.counters["us_per_file"] = incrementalFigures.perRun.mover.median * 1e6 / kFiles;
    state.counters["find_us_per_file"] = incrementalFigures.perRun.tool.median * 1e6 / kFiles;
}
BENCHMARK(BM_IncrementalNothingChanged)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "snapferry_bench needs root (a loop-mounted btrfs)\n");
        return 1;
    }
    SetUp();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    TearDown();
    auto seconds = [](const Spread& s) {
        char line[64];
        std::snprintf(line, sizeof line, "%.2f/%.2f/%.2f s", s.min, s.median, s.max);
        return std::string(line);
    };
    auto perFile = [](const Spread& s) {
        char line[64];
        std::snprintf(line, sizeof line, "%.1f/%.1f/%.1f us", s.min * 1e6 / kFiles, s.median * 1e6 / kFiles,
                      s.max * 1e6 / kFiles);
        return std::string(line);
    };
    const Pair& f = fullFigures;
    const Pair& i = incrementalFigures.perRun;
    const Spread& e = incrementalFigures.empty;
    std::printf("Full copy of %d files (min/median/max): snapferry %s, cp -a %s, speed %.2f of cp -a (target >= 0.80)\n",
                kFiles, seconds(f.mover).c_str(), seconds(f.tool).c_str(), f.tool.median / f.mover.median);
    std::printf("  cp -a out of a fresh snapshot %s: speed %.2f of that (both clone extents)\n",
                seconds(f.toolOnSnapshot).c_str(), f.toolOnSnapshot.median / f.mover.median);
    std::printf("Incremental, nothing changed, %d files, per file (min/median/max): snapferry %s, find -newer %s, "
                "ratio %.2f\n",
                kFiles, perFile(i.mover).c_str(), perFile(i.tool).c_str(), i.mover.median / i.tool.median);
    Spread beyond{(i.mover.min - e.median), (i.mover.median - e.median), (i.mover.max - e.median)};
    std::printf("  find -newer over a fresh snapshot %s, ratio %.2f; the run itself over an empty folder %s, "
                "snapferry per file beyond it %s, ratio %.2f\n",
                perFile(i.toolOnSnapshot).c_str(), i.mover.median / i.toolOnSnapshot.median, seconds(e).c_str(),
                perFile(beyond).c_str(), beyond.median / i.toolOnSnapshot.median);
    return 0;
}
