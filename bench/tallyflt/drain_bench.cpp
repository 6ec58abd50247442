// Drain: records per second taken from the driver's queue by CMD_GET_RECORDS
// in 16384-byte replies (the service's buffer size). The records of each
// round are queued by a producer thread of their own, as file operations on
// other threads queue them, and every way below reads them from there:
//   dequeue      GetRecords straight into the buffer, no port: the queue's own cost;
//   socket       FilterSendMessage through the port's socket, as the service drains it;
//   round trips  a bare seqpacket socket pair and a thread answering each
//                request of the port's size with a reply of the port's size,
//                nothing else: the physical limit of the socket way. Twice:
//                both ends blocking in recv, and both ends looking for the
//                packet for 40 us before they block, as the port's ends wait;
//   dequeuing    the bare pair answering with GetRecords into its reply: what
//                the port would reach if our port layer cost nothing.
// Every round checks that each queued record came out once, in order; a
// repetition that fails is named at the end and the bench exits 1. The
// repetitions of all ways are interleaved at random, so a change of the
// machine's load during the run falls on all of them alike. Prints the rates
// and the socket way against the faster bare round trips, which is the
// target's baseline, and against the dequeuing pair.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <fltuser.h>

#include "scratch_driver.h"
#include "spread.h"

namespace {

constexpr int kRecords = 4000;     // below the default limit of 5000
constexpr ULONG kNameBytes = 120;  // \Device\HarddiskVolume1\Users\...: a typical path
constexpr ULONG kReplySize = 16384;

void TheMachine()
{
    static tallytest::ScratchDriver driver;
}

ULONG g_nextSequence = 1;  // the sequence number the next drained record must carry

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

alignas(8) UCHAR g_reply[kReplySize];
const PORT_COMMAND kGetRecords = {CMD_GET_RECORDS, 0};

// Counts the records of one reply and checks their order; false on a gap.
bool Check(ULONG bytes, int64_t& records)
{
    for (ULONG at = 0; at + sizeof(LOG_RECORD) <= bytes;) {
        LOG_RECORD r;
        std::memcpy(&r, g_reply + at, sizeof(r));
        if (r.Length < LOG_RECORD_MIN_LENGTH || r.SequenceNumber != g_nextSequence++)
            return false;
        ++records;
        at += r.Length;
    }
    return true;
}

// Fills the queue (untimed), then drains it with `reply` (one
// CMD_GET_RECORDS into a 16384-byte buffer, giving the bytes it returned)
// until every record of the round has come. (Asking the empty queue once
// more would time the driver's wait for the next record, up to 25 ms; a
// reply that comes back empty before the end ends the round as a loss.)
template <class OneReply>
void DrainRounds(benchmark::State& state, OneReply reply)
{
    int64_t records = 0, wanted = 0;
    bool inOrder = true;
    for (auto _ : state) {
        state.PauseTiming();
        std::thread(Fill).join();
        wanted += kRecords;
        state.ResumeTiming();
        while (records < wanted) {
            ULONG got = reply();
            if (got == 0)
                break;
            inOrder = Check(got, records) && inOrder;
        }
    }
    if (TallyData.RecordsAllocated != 0 || records != wanted || !inOrder)
        state.SkipWithError("records lost, repeated or left in the queue");
    state.counters["lost"] = static_cast<double>(wanted - records);
    state.SetItemsProcessed(records);
}

void BM_Dequeue(benchmark::State& state)
{
    TheMachine();
    DrainRounds(state, [] {
        ULONG got = 0;
        return GetRecords(g_reply, kReplySize, &got) == STATUS_SUCCESS ? got : 0u;
    });
}

void BM_DrainThroughSocket(benchmark::State& state)
{
    TheMachine();
    tw::flt::disconnectPort(TALLY_PORT_NAME);  // the port takes one client
    // The previous repetition's disconnect notice may still be on its way.
    HANDLE port = nullptr;
    HRESULT hr = E_FAIL;
    for (int i = 0; i < 500 && FAILED(hr = FilterConnectCommunicationPort(TALLY_PORT_NAME, 0, nullptr, 0, nullptr, &port)); ++i)
        usleep(10000);
    if (FAILED(hr)) {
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

// recvmsg as the port waits for a packet: a look without blocking for 40 us
// first, then a blocking receive, so the bare way uses the same wait.
ssize_t RecvSoon(int fd, msghdr& m)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(40);
    do {
        ssize_t got = recvmsg(fd, &m, MSG_DONTWAIT);
        if (got >= 0 || errno != EAGAIN)
            return got;
    } while (std::chrono::steady_clock::now() < until);
    return recvmsg(fd, &m, 0);
}

ssize_t RecvSoon(int fd, void* buf, size_t n)
{
    iovec iov{buf, n};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    return RecvSoon(fd, m);
}

ssize_t RecvBlocking(int fd, void* buf, size_t n)
{
    return recv(fd, buf, n, 0);
}

// The port's packets without the port: a 32-byte request (header and
// command) answered with a 16-byte header and a full reply, both ends
// waiting with `Recv`.
template <ssize_t (*Recv)(int, void*, size_t)>
void BareRoundTrips(benchmark::State& state)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread server([fd = sv[1]] {
        std::vector<UCHAR> reply(16 + kReplySize, 0x5A);
        UCHAR request[64];
        while (Recv(fd, request, sizeof(request)) > 0)
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
                break;
        close(fd);
    });
    const ULONG perReply = kReplySize / LogRecordLengthFor(kNameBytes);
    std::vector<UCHAR> request(32, 0);
    std::vector<UCHAR> in(16 + kReplySize);
    int64_t records = 0;
    for (auto _ : state) {
        // As many replies as a queue of kRecords takes.
        for (int left = kRecords; left > 0; left -= static_cast<int>(perReply)) {
            if (send(sv[0], request.data(), request.size(), MSG_NOSIGNAL) != 32 ||
                Recv(sv[0], in.data(), in.size()) <= 0) {
                state.SkipWithError("round trip failed");
                break;
            }
            benchmark::DoNotOptimize(in.data());
        }
        records += kRecords;
    }
    shutdown(sv[0], SHUT_RDWR);
    close(sv[0]);
    server.join();
    state.SetItemsProcessed(records);
}

void BM_BareRoundTripsBlocking(benchmark::State& state)
{
    BareRoundTrips<RecvBlocking>(state);
}

void BM_BareRoundTripsSpinning(benchmark::State& state)
{
    BareRoundTrips<RecvSoon>(state);
}

// The bare socket pair with the driver's queue on the answering thread: each
// request is answered with a 16-byte header and what GetRecords gives, and
// the records land straight in the caller's buffer, as through the port.
void BM_BareRoundTripsDequeuing(benchmark::State& state)
{
    TheMachine();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread server([fd = sv[1]] {
        alignas(16) static UCHAR reply[16 + kReplySize];
        UCHAR request[64];
        while (RecvSoon(fd, request, sizeof(request)) > 0) {
            ULONG got = 0;
            GetRecords(reply + 16, kReplySize, &got);
            std::memcpy(reply, &got, sizeof(got));
            if (send(fd, reply, 16 + got, MSG_NOSIGNAL) != static_cast<ssize_t>(16 + got))
                break;
        }
        close(fd);
    });
    const std::vector<UCHAR> request(32, 0);
    DrainRounds(state, [&] {
        if (send(sv[0], request.data(), request.size(), MSG_NOSIGNAL) != 32)
            return 0u;
        UCHAR header[16];
        iovec iov[2] = {{header, sizeof(header)}, {g_reply, kReplySize}};
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = 2;
        if (RecvSoon(sv[0], m) < static_cast<ssize_t>(sizeof(header)))
            return 0u;
        ULONG got = 0;
        std::memcpy(&got, header, sizeof(got));
        return got;
    });
    shutdown(sv[0], SHUT_RDWR);
    close(sv[0]);
    server.join();
}

// One of the driver's traces with the debug-print filter off, as the driver
// makes several per changed file: the work it should cost is a flag test.
void BM_TraceWhileOff(benchmark::State& state)
{
    TheMachine();
    ULONG n = 0;
    for (auto _ : state)
        TALLY_TRACE(TRACE_RECORDS, "ZIVod: Allocated record seq #%u \n", ++n);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceWhileOff)->Repetitions(3);

BENCHMARK(BM_Dequeue)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DrainThroughSocket)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_BareRoundTripsDequeuing)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_BareRoundTripsBlocking)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_BareRoundTripsSpinning)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(5);

// Keeps the rate of every repetition so the spread can be printed.
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> rates;
    std::map<std::string, int> failed;  // repetitions that lost records or could not run
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.error_occurred)
                ++failed[run.run_name.function_name];
            auto it = run.counters.find("items_per_second");
            if (run.run_type == Run::RT_Iteration && it != run.counters.end())
                rates[run.run_name.function_name].push_back(it->second);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

using benchspread::Spread;
using benchspread::SpreadOf;

}  // namespace

int main(int argc, char** argv)
{
    // Interleaved unless the command line says otherwise (a later flag wins).
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    Spread dequeue = SpreadOf(reporter.rates["BM_Dequeue"]);
    Spread socket = SpreadOf(reporter.rates["BM_DrainThroughSocket"]);
    Spread blocking = SpreadOf(reporter.rates["BM_BareRoundTripsBlocking"]);
    Spread spinning = SpreadOf(reporter.rates["BM_BareRoundTripsSpinning"]);
    Spread dequeuing = SpreadOf(reporter.rates["BM_BareRoundTripsDequeuing"]);
    auto line = [](const char* what, const Spread& s) {
        std::printf("%-28s min %10.0f  median %10.0f  max %10.0f records/s\n", what, s.min, s.median, s.max);
    };
    line("dequeue, no port", dequeue);
    line("through the port's socket", socket);
    line("bare round trips, blocking", blocking);
    line("bare round trips, spinning", spinning);
    line("bare pair, dequeuing", dequeuing);
    Spread trace = SpreadOf(reporter.rates["BM_TraceWhileOff"]);
    if (trace.median > 0)
        std::printf("a trace while debug output is off: min %.1f  median %.1f  max %.1f ns\n", 1e9 / trace.max,
                    1e9 / trace.median, 1e9 / trace.min);
    // The target's baseline is the faster of the two bare ways: whichever
    // wait this machine rewards, the port could have had it too. A way that
    // failed has no rates and shows as 0.
    if (blocking.median > 0 || spinning.median > 0) {
        const bool spinningFaster = spinning.median >= blocking.median;
        const Spread& bare = spinningFaster ? spinning : blocking;
        const double ratio = socket.median / bare.median;
        std::printf("socket drain / bare round trips, %s, the faster (medians): %.2f, %s the target of 0.5\n",
                    spinningFaster ? "spinning" : "blocking", ratio, ratio >= 0.5 ? "meets" : "BELOW");
        const Spread& other = spinningFaster ? blocking : spinning;
        if (other.median > 0)
            std::printf("socket drain / bare round trips, %s (medians): %.2f\n", spinningFaster ? "blocking" : "spinning",
                        socket.median / other.median);
    }
    if (dequeuing.median > 0)
        std::printf("socket drain / bare pair dequeuing (medians): %.2f (1: the port layer costs nothing)\n",
                    socket.median / dequeuing.median);
    // A repetition that failed leaves no rate, so the medians above speak
    // only of the others: it is said here, and the run counts as failed.
    for (const auto& [what, count] : reporter.failed)
        std::printf("FAILED: %d repetition(s) of %s\n", count, what.c_str());
    benchmark::Shutdown();
    return reporter.failed.empty() ? 0 : 1;
}
