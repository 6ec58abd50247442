// IsMemberOf as the shell calls it for every item it draws, on a journal of
// 1 000 000 rows: first with nobody else on the file, then while a writer
// keeps committing to it in WAL mode as the service's ingest does. Beside it,
// raw SQLite's prepared "select state from filter where hash=?" on a
// read-only connection of its own: the floor of the same lookup.
//
// Each call is timed on its own, so the figures are calls per second, p50
// and p99. "wrong" counts answers that differ from the row's known state (a
// read the writer blocked would give one); "writes" the writer's commits
// during the run, so the busy case shows it was busy.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <objbase.h>
#include <shlobj.h>

#include "OverlayVariant.h"
#include "pathhash.h"
#include "scratch_machine.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRows = 1000000;
constexpr int kProbes = 4096;

std::unique_ptr<twtest::ScratchMachine> scratch;
std::string machine, journal;

struct Probe {
    std::u16string path;
    long long hash;
    HRESULT expected;
};
std::vector<Probe> probes;

// Row i: C:\Sync\d<i/1000>\f<i>.txt; every third one synchronised, the rest not.
std::u16string RowPath(int i)
{
    std::string p = "C:\\Sync\\d" + std::to_string(i / 1000) + "\\f" + std::to_string(i) + ".txt";
    return std::u16string(p.begin(), p.end());
}
int RowState(int i) { return i % 3 == 0 ? 2 : 1; }

void MakeJournal()
{
    scratch = std::make_unique<twtest::ScratchMachine>("tw-overlay-bench");
    machine = scratch->dir();
    fs::create_directories(machine + "/drive_c/Tidewell/settings/database");
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TWZaveduVoreva", 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                    nullptr, &key, nullptr);
    const char16_t install[] = u"C:\\Tidewell";
    RegSetValueExW(key, u"install", 0, REG_SZ, reinterpret_cast<const BYTE*>(install), sizeof install);
    RegCloseKey(key);

    journal = machine + "/drive_c/Tidewell/settings/database/tasks.sqlite";
    std::ifstream schemaFile(std::string(TW_SOURCE_DIR) + "/common/schema/tasks.sql");
    std::string schema((std::istreambuf_iterator<char>(schemaFile)), std::istreambuf_iterator<char>());
    sqlite3* db = nullptr;
    sqlite3_open(journal.c_str(), &db);
    sqlite3_exec(db, ("pragma encoding=\"UTF-16\";" + schema).c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "pragma journal_mode=wal; insert into settings values('ifolder_path', 'C:\\Sync'); begin",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "insert into filter (hash, path, state, flags) values (?, ?, ?, 16384)", -1, &st, nullptr);
    for (int i = 0; i < kRows; ++i) {
        std::u16string path = RowPath(i);
        sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(PathHash(path.c_str())));
        sqlite3_bind_text16(st, 2, path.c_str(), int(path.size() * 2), SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 3, RowState(i));
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    // Items the shell would ask about: rows of both states, and items without a row.
    std::mt19937 random(42);
    for (int k = 0; k < kProbes; ++k) {
        Probe p;
        if (k % 4 == 3) {
            std::string s = "C:\\Sync\\new\\n" + std::to_string(k) + ".txt";
            p.path.assign(s.begin(), s.end());
            p.expected = overlay::kCheckVariant ? S_FALSE : S_OK;  // inside, no row
        } else {
            int i = int(random() % kRows);
            p.path = RowPath(i);
            p.expected = (RowState(i) == 2) == overlay::kCheckVariant ? S_OK : S_FALSE;
        }
        p.hash = static_cast<long long>(PathHash(p.path.c_str()));
        probes.push_back(p);
    }
}

// The writer: a connection of its own committing batches of changes to rows
// the probes do not depend on (their states stay), as the ingest thread does.
class Writer {
public:
    void start()
    {
        stop_ = false;
        commits = 0;
        thread_ = std::thread([this] {
            sqlite3* db = nullptr;
            sqlite3_open(journal.c_str(), &db);
            sqlite3_exec(db, "pragma synchronous=1", nullptr, nullptr, nullptr);
            sqlite3_stmt* up = nullptr;
            sqlite3_prepare_v2(db, "update filter set size=size+1, lastmod=? where hash=?", -1, &up, nullptr);
            sqlite3_stmt* add = nullptr;
            sqlite3_prepare_v2(db, "insert into cache (op, hash) values (4, ?)", -1, &add, nullptr);
            long long n = 0;
            while (!stop_) {
                sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr);
                for (int i = 0; i < 100; ++i, ++n) {
                    std::u16string path = RowPath(int((n * 7919) % kRows));
                    sqlite3_bind_int64(up, 1, n);
                    sqlite3_bind_int64(up, 2, static_cast<sqlite3_int64>(PathHash(path.c_str())));
                    sqlite3_step(up);
                    sqlite3_reset(up);
                    sqlite3_bind_int64(add, 1, n);
                    sqlite3_step(add);
                    sqlite3_reset(add);
                }
                if (sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK) ++commits;
                else sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
            }
            sqlite3_finalize(up);
            sqlite3_finalize(add);
            sqlite3_close(db);
        });
    }
    void stop()
    {
        stop_ = true;
        thread_.join();
    }
    std::atomic<long long> commits{0};

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
Writer writer;

void Report(benchmark::State& state, std::vector<double>& micros, long long wrong, long long commitsBefore)
{
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) return;
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
    state.counters["wrong"] = double(wrong);
    state.counters["writes"] = double(writer.commits - commitsBefore);
    state.SetItemsProcessed(int64_t(micros.size()));
}

template <class Call>
void Measure(benchmark::State& state, Call call)
{
    const bool busy = state.range(0) != 0;
    if (busy) writer.start();
    std::vector<double> micros;
    micros.reserve(size_t(state.max_iterations < 4000000 ? state.max_iterations : 4000000));
    long long wrong = 0, commitsBefore = writer.commits;
    size_t k = 0;
    for (auto _ : state) {
        const Probe& p = probes[k++ % probes.size()];
        auto t0 = std::chrono::steady_clock::now();
        HRESULT hr = call(p);
        auto t1 = std::chrono::steady_clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        if (hr != p.expected) ++wrong;
    }
    if (busy) writer.stop();
    Report(state, micros, wrong, commitsBefore);
}

void BM_IsMemberOf(benchmark::State& state)
{
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IClassFactory* factory = nullptr;
    DllGetClassObject(overlay::kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    IShellIconOverlayIdentifier* handler = nullptr;
    factory->CreateInstance(nullptr, IID_IShellIconOverlayIdentifier, reinterpret_cast<void**>(&handler));
    factory->Release();
    WCHAR icon[MAX_PATH];
    int index;
    DWORD flags;
    handler->GetOverlayInfo(icon, MAX_PATH, &index, &flags);  // opens the journal, as the shell's first call does
    Measure(state, [&](const Probe& p) { return handler->IsMemberOf(p.path.c_str(), FILE_ATTRIBUTE_ARCHIVE); });
    handler->Release();
    CoUninitialize();
}

// The floor: the bare lookup on the same file, prepared once, with the hash
// computed beforehand, answering as the handler's rule does.
void BM_RawSqlite(benchmark::State& state)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "select state from filter where hash=?", -1, &st, nullptr);
    Measure(state, [&](const Probe& p) {
        sqlite3_bind_int64(st, 1, p.hash);
        int rc = sqlite3_step(st);
        int value = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_reset(st);
        if (overlay::kCheckVariant) return value == 2 ? S_OK : S_FALSE;
        return value == 2 ? S_FALSE : S_OK;  // everything probed is inside the folder
    });
    sqlite3_finalize(st);
    sqlite3_close(db);
}

BENCHMARK(BM_RawSqlite)->Arg(0)->Arg(1)->ArgName("writer")->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_IsMemberOf)->Arg(0)->Arg(1)->ArgName("writer")->MinTime(1.0)->UseRealTime();

// Keeps each run's time per call and p99 so the ratios to raw SQLite can be
// printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            Figures& f = figures[r.run_name.function_name + (r.run_name.args.find("writer:1") != std::string::npos ? " busy" : " idle")];
            f.nanos = r.GetAdjustedRealTime();
            if (r.counters.count("p99_us")) f.p99 = r.counters.at("p99_us");
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Figures {
        double nanos = 0, p99 = 0;
    };
    std::map<std::string, Figures> figures;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    auto t0 = std::chrono::steady_clock::now();
    MakeJournal();
    std::printf("journal of %d rows made in %.1f s\n", kRows,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* load : {"idle", "busy"}) {
        auto handler = reporter.figures[std::string("BM_IsMemberOf ") + load];
        auto raw = reporter.figures[std::string("BM_RawSqlite ") + load];
        if (raw.nanos > 0)
            std::printf("%s %s: IsMemberOf costs %.2f times raw SQLite's lookup per call (p99 %.2f times)\n",
                        overlay::kCheckVariant ? "tickbadge" : "crossbadge", load, handler.nanos / raw.nanos,
                        raw.p99 > 0 ? handler.p99 / raw.p99 : 0.0);
    }
    benchmark::Shutdown();
    scratch.reset();
    return 0;
}
