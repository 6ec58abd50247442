// Root's service and registry calls while an ordinary user attacks, against
// the same calls on the same machine with nobody attacking. A ratio near 1
// means the attack costs root nothing; the counters say what the user got.
// Needs root (it makes an account and a machine of its own).
#include <benchmark/benchmark.h>

#include <windows.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "scratch_user.h"
#include "test_machine.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes a copy because it sorts. With an even number of samples it returns the upper of the two
// middle ones, so 300 samples give index 150; an empty list gives 0.
double MedianMicros(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Times each call separately, so that a median can be taken and a few slow calls do not shift the
// result. The operation must return true: a failure ends the run, since a call that fails early
// would pass for a fast one.
template <class Op>
std::vector<double> Time(int n, Op op)
{
    std::vector<double> us;
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        if (!op()) std::abort();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us;
}

// One complete query as a client makes it, from opening the manager to closing both handles.
// Whatever was opened is closed even if a later step fails.
bool QueryService()
{
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = m ? OpenServiceW(m, u"keelhost", SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS st{};
    bool ok = s && QueryServiceStatus(s, &st);
    if (s) CloseServiceHandle(s);
    if (m) CloseServiceHandle(m);
    return ok;
}

// Reads one number from the process's status file. For "Threads:" followed by a tab and 12, the
// text after the colon goes to stoll, which skips the tab and gives 12. Matching the colon too
// keeps a longer field name from matching. The result is -1 if the process or the field is not
// there.
long long StatusField(pid_t pid, const char* field)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(std::string(field) + ":", 0) == 0) return std::stoll(line.substr(std::strlen(field) + 1));
    return -1;
}

// The account and the machine shared by both benchmarks. The service manager is started before
// keelhost is created, and both come before any call to QueryService, which opens keelhost.
struct Machine {
    twtest::ScratchUser user;
    twtest::TestMachine machine;
    Machine()
    {
        machine.startSvcmgr();
        machine.createKeelhost();
        machine.pointLayer();
    }
};

// Made on first use and deleted by main. The pointer is not cleared then, so M() must not be
// called after that.
Machine& M()
{
    static Machine* m = new Machine();
    return *m;
}

// The user opens as many connections to svcmgr's socket as it can (up to
// 20 000), again and again, and reports how many are open at each round.
void BM_RootQueryDuringConnectionFlood(benchmark::State& state)
{
    Machine& m = M();
    const std::string socketPath = m.machine.host("run/svcmgr.sock");
    const pid_t svcmgr = pid_t(std::atoll(twtest::ReadFile(m.machine.host("run/svcmgr.lock")).c_str()));
    double quiet = 0, flooded = 0;
    long long held = 0, threads = 0, fds = 0;
    for (auto _ : state) {
        // The quiet figure is taken in the same iteration, just before the flood begins, so both
        // figures come from the same machine state.
        quiet = MedianMicros(Time(300, QueryService));
        int report[2];
        if (pipe(report) != 0) std::abort();
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        rlimit raised = lim;
        // The child inherits this limit, so it is raised before the spawn and put back in the
        // parent right after. A hard limit below 24000 caps it: with 4096, the user can hold fewer
        // than 4096 connections.
        raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, 24000);
        setrlimit(RLIMIT_NOFILE, &raised);
        pid_t flooder = m.user.spawn([&]() -> int {
            std::vector<int> open;
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
            for (;;) {
                // The second condition bounds the attempts, so a round ends and reports even if
                // svcmgr turns every connection away. The sockets do not block, so a full backlog
                // makes connect fail at once.
                for (int i = 0; open.size() < 20000 && i < 20000; ++i) {
                    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                    if (fd < 0) break;
                    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) open.push_back(fd);
                    else ::close(fd);
                }
                // Those svcmgr closed are let go, to be tried again.
                std::vector<int> still;
                for (int fd : open) {
                    pollfd p{fd, POLLIN | POLLRDHUP, 0};
                    // With a zero timeout, poll returns 0 when nothing has happened on the socket,
                    // which means it is still held. Input, a hangup or an error gives another
                    // result, and the socket is closed.
                    if (::poll(&p, 1, 0) == 0) still.push_back(fd);
                    else ::close(fd);
                }
                open.swap(still);
                long long n = static_cast<long long>(open.size());
                (void)!::write(report[1], &n, sizeof n);
            }
        });
        setrlimit(RLIMIT_NOFILE, &lim);
        long long n = 0;
        // Each read blocks until the user finishes a round, so timing starts only after five
        // rounds of connecting.
        for (int round = 0; round < 5; ++round) (void)!::read(report[0], &n, sizeof n);
        flooded = MedianMicros(Time(300, QueryService));
        (void)!::read(report[0], &n, sizeof n);
        held = n;
        // Threads and descriptors are counted before the flooder is killed, while its connections
        // still weigh on svcmgr.
        threads = StatusField(svcmgr, "Threads");
        fds = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(svcmgr) + "/fd");
             it != std::filesystem::directory_iterator(); ++it)
            ++fds;
        // The flooder's loop has no end, so it has to be killed; the kernel then closes its
        // sockets.
        kill(flooder, SIGKILL);
        waitpid(flooder, nullptr, 0);
        close(report[0]);
        close(report[1]);
        // The time handed over is the median of a single query, not of the whole iteration: 250
        // microseconds are passed as 0.00025 seconds.
        state.SetIterationTime(flooded / 1e6);
    }
    state.counters["quiet_us"] = quiet;
    state.counters["flooded_us"] = flooded;
    state.counters["ratio_to_quiet"] = flooded / quiet;
    state.counters["user_connections_held"] = static_cast<double>(held);
    state.counters["svcmgr_threads"] = static_cast<double>(threads);
    state.counters["svcmgr_fds"] = static_cast<double>(fds);
}
BENCHMARK(BM_RootQueryDuringConnectionFlood)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

// The user holds a read transaction open on every registry file it can open;
// root writes a value meanwhile.
void BM_RootRegistryWriteDuringReadTransaction(benchmark::State& state)
{
    Machine& m = M();
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Bench", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
        std::abort();
    DWORD v = 0;
    auto write = [&] {
        // The value changes with each call, so each write has something new to store.
        ++v;
        return RegSetValueExW(k, u"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) == ERROR_SUCCESS;
    };
    double quiet = 0, held = 0;
    long long files = 0;
    for (auto _ : state) {
        quiet = MedianMicros(Time(100, write));
        int report[2];
        if (pipe(report) != 0) std::abort();
        pid_t holder = m.user.spawn([&] {
            long long taken = 0;
            for (const auto& e : std::filesystem::directory_iterator(m.machine.dir())) {
                std::string name = e.path().filename();
                // Takes only names that start with "registry" and end in .sqlite. A companion such
                // as registry.sqlite-wal has the extension .sqlite-wal and is passed over.
                if (name.rfind("registry", 0) != 0 || e.path().extension() != ".sqlite") continue;
                sqlite3* db = nullptr;
                sqlite3_stmt* q = nullptr;
                // A plain BEGIN takes no lock in SQLite; the read transaction starts with the
                // first step that reads. The statement is neither reset nor finalized and the
                // database stays open, so the transaction lasts. A file counts only if all four
                // calls succeed.
                if (sqlite3_open_v2(e.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
                    sqlite3_prepare_v2(db, "SELECT count(*) FROM keys", -1, &q, nullptr) == SQLITE_OK &&
                    sqlite3_step(q) == SQLITE_ROW)
                    ++taken;
            }
            (void)!::write(report[1], &taken, sizeof taken);
            // The transactions live as long as this process, so it sleeps until it is killed.
            pause();
            return 0;
        });
        (void)!::read(report[0], &files, sizeof files);
        // The read above blocks until the user has reported, so these writes run with the
        // transactions already open.
        held = MedianMicros(Time(100, write));
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        close(report[0]);
        close(report[1]);
        state.SetIterationTime(held / 1e6);
    }
    RegCloseKey(k);
    state.counters["quiet_us"] = quiet;
    state.counters["during_read_transaction_us"] = held;
    state.counters["ratio_to_quiet"] = held / quiet;
    // Read the ratio together with this count: at 0 the user held no file, and the ratio says
    // nothing about read transactions.
    state.counters["files_the_user_holds"] = static_cast<double>(files);
}
BENCHMARK(BM_RootRegistryWriteDuringReadTransaction)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "hostile_bench: needs root (it makes an account and a machine)\n");
        return 1;
    }
    // The machine's programs come from the build's bin folder, beside bench/.
    if (!std::getenv("TW_BUILD_BIN")) {
        // From build/bench/hostile_bench, for example, the two parent steps lead to build, and the
        // result is build/bin. This has to happen before the first call to M(), which starts the
        // machine's programs.
        std::string bin = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
        setenv("TW_BUILD_BIN", bin.c_str(), 1);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Deleting it here runs the destructors of the machine and then the account. If a filter left
    // out both benchmarks, this call first creates them.
    delete &M();
    benchmark::Shutdown();
    return 0;
}
