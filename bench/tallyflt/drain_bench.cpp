// Drain: records per second delivered through the driver's port by
// CMD_GET_RECORDS in 16384-byte replies (the service's buffer size), against a
// plain memcpy of the same bytes in replies of the same size, in one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <windows.h>
#include <fltuser.h>

#include "scratch_driver.h"

namespace {

constexpr int kRecords = 4000;      // below the default limit of 5000
constexpr ULONG kNameBytes = 120;   // \Device\HarddiskVolume1\Users\...: a typical path
constexpr ULONG kReplySize = 16384;

void TheMachine()
{
    static tallytest::ScratchDriver driver;
}

void Fill()
{
    static std::u16string text(kNameBytes / 2, u'x');
    UNICODE_STRING name = {kNameBytes, kNameBytes, text.data()};
    for (int i = 0; i < kRecords; ++i) {
        PRECORD_BUFFER b = NewRecord();
        if (!b)
            abort();
        SetRecordName(b, &name);
        b->Record.NameLength = kNameBytes;
        QueueRecord(b);
    }
}

// Fills the queue (untimed), then drains it with `reply` (one
// CMD_GET_RECORDS into a 16384-byte buffer, giving the bytes it returned)
// until it comes back empty.
template <class OneReply>
void DrainRounds(benchmark::State& state, OneReply reply)
{
    int64_t records = 0, bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Fill();
        state.ResumeTiming();
        while (ULONG got = reply())
            bytes += got;
        records += kRecords;
    }
    if (TallyData.RecordsAllocated != 0)
        state.SkipWithError("records left in the queue");
    state.SetItemsProcessed(records);
    state.SetBytesProcessed(bytes);
}

alignas(8) UCHAR g_reply[kReplySize];
const PORT_COMMAND kGetRecords = {CMD_GET_RECORDS, 0};

void BM_DrainThroughPort(benchmark::State& state)
{
    TheMachine();
    DrainRounds(state, [] {
        auto r = tw::flt::sendToPort(TALLY_PORT_NAME, &kGetRecords, sizeof(kGetRecords), g_reply, kReplySize);
        benchmark::DoNotOptimize(g_reply);
        return r.status == STATUS_SUCCESS ? r.bytes : 0u;
    });
}

// The same through the port's socket, as the service reaches it.
void BM_DrainThroughSocket(benchmark::State& state)
{
    TheMachine();
    tw::flt::disconnectPort(TALLY_PORT_NAME);  // the port takes one client
    HANDLE port = nullptr;
    if (FAILED(FilterConnectCommunicationPort(TALLY_PORT_NAME, 0, nullptr, 0, nullptr, &port))) {
        state.SkipWithError("cannot connect to the port's socket");
        return;
    }
    DrainRounds(state, [port] {
        PORT_COMMAND command = kGetRecords;
        DWORD got = 0;
        HRESULT hr = FilterSendMessage(port, &command, sizeof(command), g_reply, kReplySize, &got);
        return SUCCEEDED(hr) ? static_cast<ULONG>(got) : 0u;
    });
    CloseHandle(port);
}

void BM_MemcpySameBytes(benchmark::State& state)
{
    const ULONG length = LogRecordLengthFor(kNameBytes);
    std::vector<UCHAR> source(static_cast<size_t>(length) * kRecords, 0x5A);
    UCHAR* reply = g_reply;
    int64_t records = 0, bytes = 0;
    for (auto _ : state) {
        size_t at = 0;
        while (at < source.size()) {
            // As many whole records as a reply holds, copied one by one.
            ULONG used = 0;
            while (at < source.size() && used + length <= kReplySize) {
                std::memcpy(reply + used, source.data() + at, length);
                used += length;
                at += length;
            }
            benchmark::DoNotOptimize(reply);
            benchmark::ClobberMemory();
            bytes += used;
        }
        records += kRecords;
    }
    state.SetItemsProcessed(records);
    state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_DrainThroughPort)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_DrainThroughSocket)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// Keeps the rates so the ratio can be printed after the run.
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end())
                rates[run.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double drain = 0, socket = 0, copy = 0;
    for (const auto& [name, rate] : reporter.rates) {
        if (name.find("BM_DrainThroughPort") == 0)
            drain = rate;
        if (name.find("BM_DrainThroughSocket") == 0)
            socket = rate;
        if (name.find("BM_MemcpySameBytes") == 0)
            copy = rate;
    }
    if (drain > 0 && socket > 0 && copy > 0)
        std::printf("drain records/s: in process %.0f (%.1fx memcpy), through the socket %.0f (%.1fx memcpy), "
                    "memcpy %.0f\n",
                    drain, copy / drain, socket, copy / socket, copy);
    benchmark::Shutdown();
    return 0;
}
