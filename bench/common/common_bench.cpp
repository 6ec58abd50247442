// PathHash throughput (Google Benchmark), and Database against raw SQLite
// doing the same point query and the same insert, each raw statement prepared
// once and reused, measured side by side in the same run; and a registry read
// against the same read transaction and query on the registry's own file.
// Prints the figures and each one's cost relative to raw SQLite.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <vector>
#include <string>

#include "database.h"
#include "pathhash.h"
#include "scratch_machine.h"

namespace {

std::string machineDir;

const char16_t* PointSql = u"select state from filter where hash=?";
const char16_t* InsertSql = u"insert into cache(op, hash) values(?, ?)";
const int Rows = 10000;

const char* Schema =
    "create table filter (hash integer not null unique, path text collate nocase, lastmod integer, size integer,"
    " volume_plength integer, share_plength integer, flags integer, state integer);"
    "create table cache (\"index\" integer primary key autoincrement, op integer, hash integer);";

void Prepare(sqlite3* db)
{
    sqlite3_exec(db, "pragma journal_mode=wal; pragma synchronous=1;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, Schema, nullptr, nullptr, nullptr);
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    sqlite3_stmt* st;
    sqlite3_prepare_v2(db, "insert into filter values(?, 'C:\\x', 0, 0, 2, 0, 4096, 1)", -1, &st, nullptr);
    for (int i = 0; i < Rows; ++i) {
        sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(i) * 7919);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
}

// Two files with the same contents: one for raw SQLite, one for the wrapper.
std::string MakeFile(const std::string& name)
{
    std::string path = machineDir + "/drive_c/" + name;
    sqlite3* db;
    sqlite3_open(path.c_str(), &db);
    Prepare(db);
    sqlite3_close(db);
    return path;
}

void BM_PathHash(benchmark::State& state)
{
    const char16_t* path = u"C:\\Users\\Ann\\Documents\\Projects\\Tidewell\\Quarterly Report 2026 (Final).DOCX";
    size_t units = std::char_traits<char16_t>::length(path);
    for (auto _ : state) benchmark::DoNotOptimize(PathHash(path));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * units));
}
BENCHMARK(BM_PathHash)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps each benchmark's median time per iteration (the machine may be busy
// with other work) so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
            const std::string& name = r.run_name.function_name;
            nanos[name] = r.GetAdjustedRealTime();
            if (r.counters.count("items_per_second")) rates[name] = r.counters.at("items_per_second");
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nanos, rates;
};

// The same operation raw and through the wrapper, in alternating batches so a
// busy machine slows both alike; the medians of the per-operation times.
struct Paired {
    double raw, wrapped;
    double ratio;  // the median of the rounds' own ratios: neighbours in time share the machine's load
};

Paired RunPaired(const std::function<void()>& raw, const std::function<void()>& wrapped)
{
    const int rounds = 41, batch = 2000;
    std::vector<double> r, w;
    auto time = [&](const std::function<void()>& op) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < batch; ++i) op();
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / batch;
    };
    for (int round = 0; round < rounds; ++round) {
        if (round % 2) {
            r.push_back(time(raw));
            w.push_back(time(wrapped));
        } else {
            w.push_back(time(wrapped));
            r.push_back(time(raw));
        }
    }
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) ratios.push_back(w[round] / r[round]);
    std::sort(r.begin(), r.end());
    std::sort(w.begin(), w.end());
    std::sort(ratios.begin(), ratios.end());
    return {r[rounds / 2], w[rounds / 2], ratios[rounds / 2]};
}

void PrintPaired(const char* what, const Paired& p, const char* wrapper = "Database", const char* target = "1.30")
{
    std::printf("%s: %s %.0f ns, raw SQLite %.0f ns, ratio %.2f (target <= %s)\n", what, wrapper, p.wrapped, p.raw,
                p.ratio, target);
}

// inTransaction: both sides inside an open transaction, where SQLite's own
// per-statement transaction no longer hides what the wrapper costs.
void ComparePointQuery(bool inTransaction)
{
    sqlite3* raw;
    sqlite3_open(MakeFile("pair_raw_point.sqlite").c_str(), &raw);
    sqlite3_stmt* st;
    sqlite3_prepare16_v2(raw, PointSql, -1, &st, nullptr);
    MakeFile("pair_db_point.sqlite");
    Database db(u"C:", u"pair_db_point.sqlite");
    if (inTransaction) {
        sqlite3_exec(raw, "begin", nullptr, nullptr, nullptr);
        db.ExecRaw(u"begin");
    }
    long long k = 0, j = 0;
    Paired p = RunPaired(
        [&] {
            // The same work as the wrapper: every row of the result, so
            // the step that finds no more rows too.
            sqlite3_bind_int64(st, 1, (k++ % Rows) * 7919);
            while (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int(st, 0));
            sqlite3_reset(st);
        },
        [&] {
            int n = 0;
            ResultRows* rows = db.QueryBound(PointSql, &n, u"l", (j++ % Rows) * 7919);
            if (rows && n) benchmark::DoNotOptimize(CellInt32(rows, 0));
            Database::FreeRows(rows);
        });
    PrintPaired(inTransaction ? "point QueryBound in a transaction" : "point QueryBound", p);
    if (inTransaction) {
        sqlite3_exec(raw, "commit", nullptr, nullptr, nullptr);
        db.ExecRaw(u"commit");
    }
    sqlite3_finalize(st);
    sqlite3_close(raw);
    db.CloseForReading();
}

void CompareInsert()
{
    sqlite3* raw;
    sqlite3_open(MakeFile("pair_raw_insert.sqlite").c_str(), &raw);
    sqlite3_stmt* st;
    sqlite3_prepare16_v2(raw, InsertSql, -1, &st, nullptr);
    sqlite3_exec(raw, "begin", nullptr, nullptr, nullptr);
    MakeFile("pair_db_insert.sqlite");
    Database db(u"C:", u"pair_db_insert.sqlite");
    db.ExecRaw(u"begin");
    long long k = 0, j = 0;
    Paired p = RunPaired(
        [&] {
            sqlite3_bind_int(st, 1, 8);
            sqlite3_bind_int64(st, 2, k++);
            sqlite3_step(st);
            sqlite3_reset(st);
        },
        [&] { db.Exec(InsertSql, u"il", 8, j++); });
    PrintPaired("insert Exec", p);
    sqlite3_exec(raw, "commit", nullptr, nullptr, nullptr);
    sqlite3_finalize(st);
    sqlite3_close(raw);
    db.ExecRaw(u"commit");
    db.CloseForReading();
}

// A registry read on an open key (one call, one read transaction on the
// machine's file) against the same transaction and lookup in raw SQLite.
void CompareRegistryRead()
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Bench", 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        std::printf("registry read: no key\n");
        return;
    }
    DWORD value = 7;
    RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    // Everyone but root reads the published copy, as the layer does.
    const std::string file = machineDir + (geteuid() == 0 ? "/registry.sqlite" : "/registry-read.sqlite");
    sqlite3* raw = nullptr;
    sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw,
                       "SELECT type, data FROM vals WHERE key=(SELECT id FROM keys WHERE path='M\\SOFTWARE\\BENCH')"
                       " AND fold='VALUE'",
                       -1, &st, nullptr);
    // The transaction's own statements prepared once too, as the registry does.
    sqlite3_stmt *begin = nullptr, *end = nullptr;
    sqlite3_prepare_v2(raw, "BEGIN", -1, &begin, nullptr);
    sqlite3_prepare_v2(raw, "ROLLBACK", -1, &end, nullptr);
    long long misses = 0;
    Paired p = RunPaired(
        [&] {
            sqlite3_step(begin);
            sqlite3_reset(begin);
            if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_bytes(st, 1) != sizeof(DWORD)) ++misses;
            sqlite3_reset(st);
            sqlite3_step(end);
            sqlite3_reset(end);
        },
        [&] {
            DWORD got = 0, size = sizeof got, type = 0;
            if (RegQueryValueExW(key, u"Value", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size) != ERROR_SUCCESS ||
                got != value)
                ++misses;
        });
    PrintPaired("registry read (RegQueryValueExW)", p, "registry", "1.30");
    std::printf("registry read: %lld reads missed their value\n", misses);
    sqlite3_finalize(begin);
    sqlite3_finalize(end);
    sqlite3_finalize(st);
    sqlite3_close(raw);
    RegCloseKey(key);
}

}  // namespace

int main(int argc, char** argv)
{
    twtest::ScratchMachine machine("twbench");
    machineDir = machine.dir();

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    if (reporter.rates.count("BM_PathHash"))
        std::printf("PathHash: %.0f UTF-16 units per second\n", reporter.rates["BM_PathHash"]);
    ComparePointQuery(false);
    ComparePointQuery(true);
    CompareInsert();
    CompareRegistryRead();
    return 0;
}
