// Throughput of the engine link in-process, over loopback TCP and a real
// journal: each benchmark reports its rate and, for get_data, the ratio to a
// raw SQLite select of the same rows made in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "EngineComm.h"
#include "globals.h"
#include "journal_fixture.h"
#include "peer.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kEntries = 100000;
const int kFiles = 10000;
// Ten levels with two choices each give 1 << 10 = 1024 leaf folders, so the 10 000 files put nine
// or ten in each leaf.
const int kDepth = 10;

// One running link for a benchmark: the journal, a peer that plays the engine, and the EngineComm
// that connects to it. Members are destroyed in reverse order, so the EngineComm goes before the
// peer and the journal it was built on.
struct Link {
    enginetest::Journal journal;
    enginetest::Peer peer;
    std::unique_ptr<EngineComm> link;
    std::string tasksFile;

    Link()
    {
        tasksFile = journal.dir() + "/drive_c/db/tasks.sqlite";
        journal.setSyncFolder("D:\\Sync");
        journal.makeDir("D:\\Sync");
        link = std::make_unique<EngineComm>(enginetest::Peer::loopback(), peer.port(), 0, 0);
        link->Start();
        WaitForSingleObject(link->startupThread, INFINITE);
        std::string l;
        // The service's first line is read here and dropped. Left unread, it would be taken for
        // the answer to the first ask.
        if (!peer.accept() || !peer.readLine(l) || !peer.send("connect ok\n")) std::abort();
    }
    ~Link()
    {
        journal.stop();
        link->Stop();
    }
    // Returns only the first line of the answer. When a command answers with more, the caller must
    // read the rest from the peer before asking again, as BM_GetData does.
    std::string ask(const std::string& line)
    {
        std::string l;
        if (!peer.send(line + "\n") || !peer.readLine(l, 600000)) std::abort();
        return l;
    }
    void exec(const std::string& sql) { journal.tasksExec(sql); }
};

// 100 000 files outside the sync folder, each with one queued write.
void FillQueue(Link& l)
{
    // Only the queue is emptied. The filter rows of an earlier call stay, and "or ignore" passes
    // over them when they are inserted again, so this can be called once per iteration.
    l.exec("delete from cache");
    // The eight selected values go into filter's columns by position. Row i = 2, for example, gets
    // hash 15838 and the path ending in file2.txt; multiples of one number keep the hashes
    // distinct.
    l.exec("with recursive n(i) as (select 1 union all select i+1 from n where i<" + std::to_string(kEntries) +
           ") insert or ignore into filter select i * 7919, 'C:\\Users\\ann\\Documents\\projects\\file' || i || '.txt', "
           "132000000000000000 + i, 0, 2, 0, 4096, 0 from n");
    // This queues every row of filter, so the queue holds exactly kEntries only if filter had no
    // other rows.
    l.exec("insert into cache (op, hash) select 8, hash from filter order by rowid");
}

// Returns rows per second over a connection of its own. Opening and closing the file are outside
// the timed span; preparing, stepping and finalizing the statement are inside.
double RawSelect(const std::string& file)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    auto t0 = Clock::now();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare16_v2(db,
                         u"select \"index\", \"op\", filter.* \t\t\t\t\t\t\t\t\t  from cache left join filter on "
                         u"filter.hash=cache.hash",
                         -1, &st, nullptr);
    long long sink = 0;
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        // Ten columns: index and op from cache, then the eight of filter. Each is read because
        // SQLite decodes a cell only on request, and text is asked for as UTF-16 so any conversion
        // is paid for here too.
        for (int c = 0; c < 10; ++c) {
            if (sqlite3_column_type(st, c) == SQLITE_TEXT)
                sink += sqlite3_column_bytes16(st, c) + (sqlite3_column_text16(st, c) != nullptr);
            else
                sink += sqlite3_column_int64(st, c);
        }
        ++rows;
    }
    sqlite3_finalize(st);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    sqlite3_close(db);
    benchmark::DoNotOptimize(sink);
    return rows / seconds;
}

// The same select through the service's Database, which copies every cell
// into one result block: how much of get_data is the result's growth.
double DatabaseSelect()
{
    auto t0 = Clock::now();
    int count = 0;
    ResultRows* rows = tasksDb->Query(TEXT("select \"index\", \"op\", filter.* \t\t\t\t\t\t\t\t\t  from cache left join "
                                           "filter on filter.hash=cache.hash"),
                                      &count);
    // The block is freed before the clock is read, so its release counts towards the time.
    Database::FreeRows(rows);
    return count / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Measures three ways of reading one queue in turn, so all see the same rows. The queue is filled
// once, and the count check in each iteration holds only while get_data leaves the entries in
// place.
void BM_GetData(benchmark::State& state)
{
    Link l;
    FillQueue(l);
    double raw = 0, service = 0, database = 0;
    for (auto _ : state) {
        raw += RawSelect(l.tasksFile);
        database += DatabaseSelect();
        auto t0 = Clock::now();
        if (l.ask("get_data") != "data_recnb=" + std::to_string(kEntries)) std::abort();
        std::string line;
        // The header announced kEntries lines. All of them must be consumed, or the next
        // iteration's ask would read a leftover line as its header.
        for (int i = 0; i < kEntries; ++i)
            if (!l.peer.readLine(line)) std::abort();
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds);
        service += kEntries / seconds;
    }
    double n = static_cast<double>(state.iterations());
    state.counters["lines_per_s"] = service / n;
    state.counters["raw_rows_per_s"] = raw / n;
    state.counters["database_rows_per_s"] = database / n;
    // Both are sums of per-iteration rates over the same iterations, so the count cancels out and
    // this is the ratio of the two averages.
    state.counters["ratio_to_raw"] = service / raw;
}
BENCHMARK(BM_GetData)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LastProcessedIndex(benchmark::State& state)
{
    Link l;
    double rate = 0;
    for (auto _ : state) {
        FillQueue(l);
        // The index is looked up after each refill, so nothing is assumed about where numbering
        // resumes once the earlier entries are deleted.
        std::string last = l.journal.tasks("select max(\"index\") from cache")[0][0];
        auto t0 = Clock::now();
        if (l.ask("last_processed_index " + last) != "ok") std::abort();
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds);
        rate += kEntries / seconds;
    }
    state.counters["entries_per_s"] = rate / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LastProcessedIndex)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// 10 000 files in a binary tree of folders ten deep below D:\Sync, all
// unsynchronised, files on disk; the engine reports every one synchronised.
std::string TreePath(int i)
{
    std::string p = "D:\\Sync";
    // The low ten bits choose the folder, one bit per level with the lowest at the top. For i = 5
    // (binary 101) the path starts D:\Sync\d0b\d1a\d2b and has "a" from there down; i = 1029 lands
    // in the same folder.
    int leaf = i % (1 << kDepth);
    for (int d = 0; d < kDepth; ++d) p += "\\d" + std::to_string(d) + ((leaf >> d) & 1 ? "b" : "a");
    return p + "\\f" + std::to_string(i) + ".txt";
}

void FillTree(Link& l)
{
    sqlite3* db = nullptr;
    sqlite3_open(l.tasksFile.c_str(), &db);
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "insert or ignore into filter (hash, path, flags, state) values (?, ?, ?, 1)", -1, &st,
                       nullptr);
    for (int i = 0; i < kFiles; ++i) {
        std::string path = TreePath(i);
        // "D:\Sync" is seven characters, so searching from 8 skips the separator behind it and the
        // sync folder gets no row. Each pass cuts one level deeper; the last finds no separator
        // and takes the full path, making eleven inserts per file.
        for (size_t cut = path.find('\\', 8); ; cut = path.find('\\', cut + 1)) {
            std::string part = cut == std::string::npos ? path : path.substr(0, cut);
            sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(enginetest::hashOf(part)));
            sqlite3_bind_text(st, 2, part.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 3, cut == std::string::npos ? 0x4000 : 0x6000);
            // Folders shared with earlier files come round again here, and "or ignore" lets those
            // inserts pass.
            sqlite3_step(st);
            sqlite3_reset(st);
            if (cut == std::string::npos) break;
        }
        // The first 1024 files visit each leaf folder once, so later files find theirs already
        // made.
        if (i < (1 << kDepth)) l.journal.makeDir(path.substr(0, path.rfind('\\')));
        std::FILE* f = std::fopen(l.journal.host(path).c_str(), "w");
        if (f) std::fclose(f);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void BM_SyncStateDeepTree(benchmark::State& state)
{
    Link l;
    FillTree(l);
    std::string commands;
    // The commands are joined beforehand and sent in one go, so building paths is not timed and no
    // command waits for the previous answer.
    for (int i = 0; i < kFiles; ++i) commands += "sync_state 2 " + TreePath(i) + "\n";
    double rate = 0;
    for (auto _ : state) {
        // Puts back the starting state and clears the queue, so the second iteration has the same
        // work as the first.
        l.exec("update filter set state=1");
        l.exec("delete from cache");
        auto t0 = Clock::now();
        if (!l.peer.send(commands)) std::abort();
        std::string line;
        for (int i = 0; i < kFiles; ++i)
            if (!l.peer.readLine(line, 600000) || line != "ok") std::abort();
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds);
        rate += kFiles / seconds;
    }
    state.counters["commands_per_s"] = rate / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SyncStateDeepTree)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
