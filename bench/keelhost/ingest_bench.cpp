// The service's side of the capture, on a provisioned machine with the real
// driver program under svcmgr, watching drive D: (a tmpfs of its own):
//   ingest   records/s journaled from real driver buffers by the ingest code,
//            against raw SQLite running the same statements per record with
//            one transaction per buffer, in the same run;
//   latency  from CloseHandle of a file on D: to its cache row, p50 and p95
//            over 1000 changes on an idle machine, against the same change
//            seen by a bare client of the driver's port;
//   burst    20 000 files created and written by 1, 4 and 8 processes at
//            full speed with the default MaxRecords: files changed, records
//            drained, rows journaled, and the driver's static (overflow) records.
// The driver link runs in this process (FilterComm, the same code as in
// keelhost), so its counters can be read.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>
#include <fltuser.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FilterComm.h"
#include "Ingest.h"
#include "globals.h"
#include "journal.h"
#include "pathhash.h"
#include "tallywire.h"
#include "test_machine.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string g_drive;  // host folder of D:
std::unique_ptr<twtest::TestMachine> g_machine;
// Figures for the summary after the run.
double g_keelhostRate = 0, g_rawRate = 0;
std::vector<double> g_barePercentiles, g_keelhostPercentiles;

std::string HostDb(const std::string& file) { return g_machine->databaseDir() + "/" + file; }

// The journal databases opened as the service opens them, set as its state.
void OpenJournals()
{
    commonDb = new Database(TEXT("C:\\Program Files\\Tidewell\\settings\\database"), TEXT("common.sqlite"));
    commonDb->Open();
    commonDb->ExecRaw(TEXT("PRAGMA journal_mode=WAL"));
    commonDb->ExecRaw(TEXT("PRAGMA synchronous = 1"));
    tasksDb = new Database(TEXT("C:\\Program Files\\Tidewell\\settings\\database"), TEXT("tasks.sqlite"));
    tasksDb->Open();
    tasksDb->ExecRaw(TEXT("PRAGMA encoding = \"UTF-16\""));
    tasksDb->ExecRaw(TEXT("PRAGMA journal_mode=WAL"));
    tasksDb->ExecRaw(TEXT("PRAGMA synchronous = 1"));
}

void CloseJournals()
{
    for (Database** db : {&tasksDb, &commonDb}) {
        if (!*db) continue;
        (*db)->Close();
        delete *db;
        *db = nullptr;
    }
}

void ClearJournal()
{
    tasksDb->ExecRaw(TEXT("delete from filter"));
    tasksDb->ExecRaw(TEXT("delete from cache"));
}

// A connection of the benchmark's own, kept open (opening and closing one
// would itself be a change on the drive the driver sees).
struct Reader {
    sqlite3* db = nullptr;
    sqlite3_stmt* byHash = nullptr;
    explicit Reader(const std::string& file)
    {
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_prepare_v2(db, "select 1 from cache where hash=?", -1, &byHash, nullptr);
    }
    ~Reader()
    {
        sqlite3_finalize(byHash);
        sqlite3_close(db);
    }
    bool queued(ULONGLONG hash)
    {
        sqlite3_reset(byHash);
        sqlite3_bind_int64(byHash, 1, static_cast<sqlite3_int64>(hash));
        return sqlite3_step(byHash) == SQLITE_ROW;
    }
    long long count(const char* sql)
    {
        sqlite3_stmt* s = nullptr;
        long long n = -1;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return n;
    }
};

// `processes` writer processes making `files` files (4 KiB each) in `dir` between them.
void WriteFiles(const std::string& dir, int files, int processes)
{
    static const std::string data(4096, 'x');
    fs::create_directories(dir);
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = p; i < files; i += processes) {
                int fd = creat((dir + "/f" + std::to_string(i)).c_str(), 0644);
                if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) _exit(1);
                close(fd);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t c : children) waitpid(c, nullptr, 0);
}

bool LoadDriverOnD()
{
    HRESULT hr = FilterLoad(TEXT("tallyflt"));
    if (FAILED(hr) && hr != static_cast<HRESULT>(0x80070420)) return false;
    // Only D: is watched: C: shares the machine's disk with everything else.
    FilterDetach(TEXT("tallyflt"), TEXT("C:"), nullptr);
    return true;
}

// ---------------------------------------------------------------------------
// Ingest: real buffers from the driver, journaled two ways.

std::vector<std::vector<BYTE>> g_buffers;  // as the fetch thread fills them
size_t g_records = 0;

void CollectBuffers()
{
    if (!LoadDriverOnD()) return;
    HANDLE port = nullptr;
    if (FAILED(FilterConnectCommunicationPort(TALLY_PORT_NAME, 0, nullptr, 0, nullptr, &port))) return;
    const int kFiles = 4000;  // below the default MaxRecords
    WriteFiles(g_drive + "/ingest", kFiles, 1);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    std::unique_ptr<RecordBuffer> b(new RecordBuffer);
    while (static_cast<int>(g_records) < kFiles && Clock::now() < deadline) {
        b->used = 0;
        while (b->used < RecordBuffer::FillThreshold) {
            PORT_COMMAND command = {CMD_GET_RECORDS, 0};
            DWORD bytes = 0;
            if (FAILED(FilterSendMessage(port, &command, sizeof(command), b->data + b->used, RecordBuffer::Size - b->used,
                                         &bytes)) ||
                bytes == 0)
                break;
            b->used += bytes;
        }
        if (b->used == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        LogRecordWalk walk(b->data, b->used);
        LogRecordWalk::Item item;
        while (walk.Next(&item)) ++g_records;
        g_buffers.emplace_back(b->data, b->data + b->used);
    }
    CloseHandle(port);
    FilterUnload(TEXT("tallyflt"));
}

// One pass of the ingest code over every buffer, on an empty journal.
Clock::duration KeelhostPass(long long& missing, size_t expected)
{
    ClearJournal();
    FilterComm link;
    RecordIngest ingest(link);
    auto t0 = Clock::now();
    {
        JournalLock lock(&link);
        for (const auto& b : g_buffers) ingest.Buffer(b.data(), static_cast<DWORD>(b.size()));
    }
    Clock::duration d = Clock::now() - t0;
    Reader r(HostDb("tasks.sqlite"));
    missing += static_cast<long long>(expected) - r.count("select count(*) from cache");
    return d;
}

struct RawRecord {
    std::u16string path;
    ULONGLONG hash;
    LONGLONG time;
    int op;
};

class RawSqlite {
public:
    RawSqlite()
    {
        for (const auto& b : g_buffers) {
            buffers_.emplace_back();
            LogRecordWalk walk(b.data(), b.size());
            LogRecordWalk::Item item;
            while (walk.Next(&item)) {
                std::u16string name(item.textBytes / 2, u'\0');
                std::memcpy(name.data(), item.text, item.textBytes);
                RawRecord r;
                r.path = u"D:" + name.substr(item.fixed.VolumeNameLength / 2);
                r.hash = PathHashN(reinterpret_cast<const WCHAR*>(r.path.c_str()), r.path.size());
                r.time = item.fixed.ChangeTime;
                r.op = static_cast<int>(item.fixed.FileOp);
                buffers_.back().push_back(r);
            }
        }
        sqlite3_open(HostDb("raw-tasks.sqlite").c_str(), &tasks_);
        sqlite3_open(HostDb("raw-common.sqlite").c_str(), &common_);
        for (sqlite3* db : {tasks_, common_}) {
            sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
            sqlite3_exec(db, "PRAGMA synchronous = 1", nullptr, nullptr, nullptr);
        }
        sqlite3_prepare_v2(common_, "select * from files where hash=?", -1, &files_, nullptr);
        sqlite3_prepare_v2(tasks_, "select \"flags\" from filter where hash=?", -1, &flags_, nullptr);
        sqlite3_prepare_v2(tasks_, "update filter set lastmod=?,state=? where hash=?", -1, &update_, nullptr);
        sqlite3_prepare_v2(tasks_,
                           "insert into filter (hash,path,lastmod,size,flags,volume_plength,share_plength,state) "
                           "values (?,?,?,?,?,?,?,?)",
                           -1, &insert_, nullptr);
        sqlite3_prepare_v2(tasks_, "delete from cache where hash=? and op<=?", -1, &dropOps_, nullptr);
        sqlite3_prepare_v2(tasks_, "insert into cache (op,hash) values (?,?)", -1, &queue_, nullptr);
    }
    ~RawSqlite()
    {
        for (sqlite3_stmt* s : {files_, flags_, update_, insert_, dropOps_, queue_}) sqlite3_finalize(s);
        sqlite3_close(tasks_);
        sqlite3_close(common_);
    }

    // One pass over every buffer, on an empty journal.
    Clock::duration pass()
    {
        sqlite3_exec(tasks_, "delete from filter; delete from cache", nullptr, nullptr, nullptr);
        auto t0 = Clock::now();
        for (const auto& b : buffers_) {
            sqlite3_exec(tasks_, "begin", nullptr, nullptr, nullptr);
            for (const RawRecord& r : b) record(r);
            sqlite3_exec(tasks_, "commit", nullptr, nullptr, nullptr);
        }
        return Clock::now() - t0;
    }

private:
    static void run(sqlite3_stmt* s)
    {
        while (sqlite3_step(s) == SQLITE_ROW) {
        }
        sqlite3_reset(s);
    }
    void record(const RawRecord& r)
    {
        const sqlite3_int64 h = static_cast<sqlite3_int64>(r.hash);
        sqlite3_bind_int64(files_, 1, h);
        bool excluded = sqlite3_step(files_) == SQLITE_ROW;
        sqlite3_reset(files_);
        if (excluded) return;
        sqlite3_bind_int64(flags_, 1, h);
        bool exists = sqlite3_step(flags_) == SQLITE_ROW;
        sqlite3_reset(flags_);
        if (exists) {
            sqlite3_bind_int64(update_, 1, r.time);
            sqlite3_bind_int(update_, 2, 0);
            sqlite3_bind_int64(update_, 3, h);
            run(update_);
        } else {
            sqlite3_bind_int64(insert_, 1, h);
            sqlite3_bind_text16(insert_, 2, r.path.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(insert_, 3, r.time);
            sqlite3_bind_int64(insert_, 4, 0);
            sqlite3_bind_int(insert_, 5, FLAG_NEW);
            sqlite3_bind_int(insert_, 6, 2);
            sqlite3_bind_int(insert_, 7, 0);
            sqlite3_bind_int(insert_, 8, 0);
            run(insert_);
        }
        sqlite3_bind_int64(dropOps_, 1, h);
        sqlite3_bind_int(dropOps_, 2, r.op);
        run(dropOps_);
        sqlite3_bind_int(queue_, 1, r.op);
        sqlite3_bind_int64(queue_, 2, h);
        run(queue_);
    }

    std::vector<std::vector<RawRecord>> buffers_;
    sqlite3 *tasks_ = nullptr, *common_ = nullptr;
    sqlite3_stmt *files_ = nullptr, *flags_ = nullptr, *update_ = nullptr, *insert_ = nullptr, *dropOps_ = nullptr,
                 *queue_ = nullptr;
};

// Both ways in turns, so that a change in the machine's load falls on both.
void BM_Ingest(benchmark::State& state)
{
    if (g_buffers.empty()) {
        state.SkipWithError("no buffers came from the driver");
        return;
    }
    OpenJournals();
    servicePid = GetCurrentProcessId();
    // Records of this process (the folder it made) are the service's own: skipped.
    size_t expected = 0;
    for (const auto& b : g_buffers) {
        LogRecordWalk walk(b.data(), b.size());
        LogRecordWalk::Item item;
        while (walk.Next(&item)) expected += item.fixed.ProcessId != static_cast<ULONGLONG>(servicePid);
    }
    RawSqlite raw;
    Clock::duration keelhost{}, plain{};
    long long missing = 0;
    for (auto _ : state) {
        keelhost += KeelhostPass(missing, expected);
        plain += raw.pass();
        state.SetIterationTime(std::chrono::duration<double>(keelhost).count() / state.iterations());
    }
    const double n = static_cast<double>(state.iterations() * g_records);
    g_keelhostRate = n / std::chrono::duration<double>(keelhost).count();
    g_rawRate = n / std::chrono::duration<double>(plain).count();
    state.counters["keelhost_records_per_s"] = g_keelhostRate;
    state.counters["raw_records_per_s"] = g_rawRate;
    state.counters["ratio"] = g_keelhostRate / g_rawRate;
    state.counters["records_not_journaled"] = static_cast<double>(missing);
    CloseJournals();
}

// ---------------------------------------------------------------------------
// Latency: CloseHandle to the cache row, one change at a time.

std::vector<double> Percentiles(std::vector<double> ms)
{
    if (ms.empty()) return {0, 0, 0};
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    return {at(0.50), at(0.95), ms.back()};
}

// Writes one file through the layer's file calls and closes it; returns the
// moment of the close.
Clock::time_point WriteAndClose(const std::u16string& dos)
{
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(dos.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(h, "change", 6, &written, nullptr);
    CloseHandle(h);
    return Clock::now();
}

const int kLatencyChanges = 1000;
// The pause between two changes, 20 to 44 ms and never the same twice in a
// row, so that the changes do not fall into step with the service's polling.
std::chrono::milliseconds LatencyGap(int i) { return std::chrono::milliseconds(20 + (i * 7919) % 25); }

// p50, p95 and the largest of the latencies seen, as counters; the changes
// never seen count under `missing`.
std::vector<double> ReportLatency(benchmark::State& state, const std::vector<double>& ms, const char* missing)
{
    std::vector<double> p = Percentiles(ms);
    state.counters["p50_ms"] = p[0];
    state.counters["p95_ms"] = p[1];
    state.counters["max_ms"] = p[2];
    state.counters[missing] = static_cast<double>(state.iterations() * kLatencyChanges - ms.size());
    return p;
}

void BM_LatencyBarePort(benchmark::State& state)
{
    if (!LoadDriverOnD()) {
        state.SkipWithError("cannot load the driver");
        return;
    }
    HANDLE port = nullptr;
    if (FAILED(FilterConnectCommunicationPort(TALLY_PORT_NAME, 0, nullptr, 0, nullptr, &port))) {
        state.SkipWithError("cannot connect to the port");
        return;
    }
    fs::create_directories(g_drive + "/bare");
    std::vector<double> ms;
    for (auto _ : state) {
        for (int i = 0; i < kLatencyChanges; ++i) {
            std::string n = "D:\\bare\\f" + std::to_string(i) + ".txt";
            Clock::time_point closed = WriteAndClose(std::u16string(n.begin(), n.end()));
            alignas(8) static BYTE reply[16384];
            bool seen = false;
            auto deadline = closed + std::chrono::seconds(5);
            while (!seen && Clock::now() < deadline) {
                PORT_COMMAND command = {CMD_GET_RECORDS, 0};
                DWORD bytes = 0;
                if (FAILED(FilterSendMessage(port, &command, sizeof(command), reply, sizeof(reply), &bytes)) || !bytes) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    continue;
                }
                LogRecordWalk walk(reply, bytes);
                LogRecordWalk::Item item;
                while (walk.Next(&item)) seen = seen || item.fixed.FileOp == FILE_OP_WRITTEN;
            }
            if (seen) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - closed).count());
            std::this_thread::sleep_for(LatencyGap(i));
        }
    }
    g_barePercentiles = ReportLatency(state, ms, "not_seen");
    CloseHandle(port);
    FilterUnload(TEXT("tallyflt"));
}

// The driver link as keelhost runs it, started and stopped around a benchmark.
struct LiveLink {
    FilterComm* link = nullptr;
    bool start()
    {
        OpenJournals();
        ClearJournal();
        // This process plays the service but also makes the changes to time:
        // its own must count. Its journal is on C:, which is not watched.
        servicePid = 0;
        link = new FilterComm;
        if (link->Start() != 0) return false;
        filterComm = link;
        JournalLock lock(link);
        // Only D: is watched, as above.
        for (auto& v : link->volumes)
            if (v.second.dosName != std::basic_string<WCHAR>(TEXT("D:"))) {
                FilterDetach(TEXT("tallyflt"), v.second.deviceName.c_str(), nullptr);
                v.second.attached = 0;
            }
        return true;
    }
    ~LiveLink()
    {
        if (link) {
            link->Stop();
            delete link;
        }
        filterComm = nullptr;
        CloseJournals();
    }
};

void BM_LatencyKeelhost(benchmark::State& state)
{
    LiveLink live;
    if (!live.start()) {
        state.SkipWithError("the driver link did not start");
        return;
    }
    fs::create_directories(g_drive + "/latency");
    Reader r(HostDb("tasks.sqlite"));
    std::vector<double> ms;
    for (auto _ : state) {
        for (int i = 0; i < kLatencyChanges; ++i) {
            std::string n = "D:\\latency\\f" + std::to_string(i) + ".txt";
            std::u16string dos(n.begin(), n.end());
            ULONGLONG hash = PathHashN(reinterpret_cast<const WCHAR*>(dos.c_str()), dos.size());
            Clock::time_point closed = WriteAndClose(dos);
            auto deadline = closed + std::chrono::seconds(2);
            bool seen = false;
            while (!(seen = r.queued(hash)) && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            if (seen) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - closed).count());
            std::this_thread::sleep_for(LatencyGap(i));
        }
    }
    g_keelhostPercentiles = ReportLatency(state, ms, "not_journaled");
}

// ---------------------------------------------------------------------------
// Burst: 20 000 files at full speed.

void BM_Burst(benchmark::State& state)
{
    const int processes = static_cast<int>(state.range(0));
    const int kFiles = 20000;
    LiveLink live;
    if (!live.start()) {
        state.SkipWithError("the driver link did not start");
        return;
    }
    static int round = 0;
    Reader r(HostDb("tasks.sqlite"));
    long long lost = 0;
    for (auto _ : state) {
        const std::string dir = "burst" + std::to_string(round++);
        const ULONGLONG walkedBefore = live.link->recordsWalked.load();
        auto t0 = Clock::now();
        WriteFiles(g_drive + "/" + dir, kFiles, processes);
        const std::string count = "select count(*) from filter where path like 'D:\\" + dir + "\\%'";
        // Everything journaled, or no progress for five seconds.
        long long rows = 0, last = -1;
        auto still = Clock::now();
        while (rows < kFiles && Clock::now() - still < std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            rows = r.count(count.c_str());
            if (rows != last) still = Clock::now(), last = rows;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        lost += kFiles - rows;
        state.counters["files_changed"] = kFiles;
        state.counters["records_drained"] = static_cast<double>(live.link->recordsWalked.load() - walkedBefore);
        state.counters["rows_journaled"] = static_cast<double>(rows);
    }
    state.counters["files_lost"] = static_cast<double>(lost);
    state.counters["static_records"] = static_cast<double>(live.link->staticRecords.load());
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kFiles), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Ingest)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatencyBarePort)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatencyKeelhost)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Burst)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("TW_BUILD_BIN")) setenv("TW_BUILD_BIN", TW_BIN_DIR, 1);
    if (geteuid() != 0) {
        std::fprintf(stderr, "keelhost bench: needs root (fanotify, services, the port)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    char mountPoint[] = "/tmp/keelhost-bench-XXXXXX";
    if (!mkdtemp(mountPoint) || mount("tmpfs", mountPoint, "tmpfs", 0, "size=2g") != 0) {
        std::fprintf(stderr, "keelhost bench: cannot mount a tmpfs for drive D:\n");
        return 1;
    }
    g_drive = mountPoint;
    g_machine = std::make_unique<twtest::TestMachine>(std::vector<std::string>{"--drive", "D=" + g_drive});
    g_machine->startSvcmgr();
    g_machine->pointLayer();
    StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (const char* db : {"tasks.sqlite", "common.sqlite"})
        fs::copy_file(HostDb(db), HostDb(std::string("raw-") + db));
    auto created = g_machine->tool("sc", {"create", "tallyflt", "binPath=", "C:\\Program Files\\Tidewell\\tallyflt.sys",
                                          "type=", "filesys", "start=", "demand"});
    if (created.exitCode == 0) {
        CollectBuffers();
        std::printf("ingest: %zu records in %zu buffers from the driver\n", g_records, g_buffers.size());
        benchmark::RunSpecifiedBenchmarks();
        if (g_rawRate > 0)
            std::printf("ingest records/s: keelhost %.0f, raw SQLite %.0f, ratio %.2f (target 0.5 and 25000/s)\n",
                        g_keelhostRate, g_rawRate, g_keelhostRate / g_rawRate);
        if (!g_barePercentiles.empty() && !g_keelhostPercentiles.empty())
            std::printf("CloseHandle to record, ms: bare port client p50 %.1f p95 %.1f; to cache row through keelhost "
                        "p50 %.1f p95 %.1f (target p95 < 300)\n",
                        g_barePercentiles[0], g_barePercentiles[1], g_keelhostPercentiles[0], g_keelhostPercentiles[1]);
    } else {
        std::fprintf(stderr, "keelhost bench: sc create failed: %s\n", created.out.c_str());
    }
    benchmark::Shutdown();
    CloseHandle(StopEvent);
    g_machine.reset();
    umount(mountPoint);
    rmdir(mountPoint);
    return 0;
}
