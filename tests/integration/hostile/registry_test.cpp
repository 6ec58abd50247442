// The machine registry against an ordinary user who holds its files open: no
// reader can hold root's writes back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "hostile_support.h"
#include "scratch_user.h"
#include "test_machine.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using twtest::RunResult;
using twtest::ScratchUser;
using twtest::TestMachine;

namespace {

// Every registry file of the machine folder the user can open for reading.
std::vector<std::string> ReadableRegistryFiles(const std::string& machine)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(machine)) {
        std::string name = e.path().filename();
        if (name.rfind("registry", 0) != 0 || e.path().extension() != ".sqlite") continue;
        int fd = ::open(e.path().c_str(), O_RDONLY);
        if (fd < 0) continue;
        ::close(fd);
        out.push_back(e.path());
    }
    return out;
}

class HostileRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make an ordinary account";
    }
};

TEST_F(HostileRegistry, AReaderHoldsNoWriteBack)
{
    ScratchUser user;
    TestMachine m;
    m.pointLayer();  // the user's reg below runs on it
    ASSERT_EQ(m.tool("reg", {"add", "HKLM\\SOFTWARE\\Hostile", "/v", "n", "/d", "0", "/f"}).exitCode, 0);

    struct Hold {
        const char* what;
        std::function<bool(const std::string&)> take;  // as the user, on one file; true when taken
    };
    std::vector<sqlite3*> held;
    const std::vector<Hold> holds = {
        {"a read transaction left open",
         [&](const std::string& file) {
             sqlite3* db = nullptr;
             if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return false;
             held.push_back(db);
             sqlite3_stmt* q = nullptr;
             bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
                       sqlite3_prepare_v2(db, "SELECT count(*) FROM keys", -1, &q, nullptr) == SQLITE_OK &&
                       sqlite3_step(q) == SQLITE_ROW;
             return ok;  // the statement stays unfinished, the transaction open
         }},
        {"a read lock over the whole file",
         [&](const std::string& file) {
             int fd = ::open(file.c_str(), O_RDONLY);
             struct flock l {};
             l.l_type = F_RDLCK;
             l.l_whence = SEEK_SET;
             return fd >= 0 && ::fcntl(fd, F_SETLK, &l) == 0;
         }},
    };
    int round = 0;
    for (const Hold& h : holds) {
        SCOPED_TRACE(h.what);
        hostile::Report report;
        pid_t holder = user.spawn([&] {
            long long taken = 0;
            for (const std::string& file : ReadableRegistryFiles(m.dir())) taken += h.take(file);
            report.put(taken);
            pause();
            return 0;
        });
        EXPECT_GE(report.take(), 1) << "the user holds nothing";
        // Root writes and reads meanwhile, as at any other time.
        std::string value = std::to_string(++round);
        auto t0 = std::chrono::steady_clock::now();
        RunResult add = m.tool("reg", {"add", "HKLM\\SOFTWARE\\Hostile", "/v", "n", "/d", value, "/f"}, 30s);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        std::printf("[ registry ] %s: root's reg add took %lld ms\n", h.what, static_cast<long long>(ms));
        EXPECT_EQ(add.exitCode, 0) << add.out;
        RunResult query = m.tool("reg", {"query", "HKLM\\SOFTWARE\\Hostile", "/v", "n"}, 30s);
        EXPECT_NE(query.out.find("REG_SZ    " + value), std::string::npos) << query.out;
        // And the user's next read sees the change.
        twtest::SplitResult seen = twtest::RunSplit(twtest::BuildBin("reg"),
                                                    {"reg", "query", "HKLM\\SOFTWARE\\Hostile", "/v", "n"}, m.dir(),
                                                    user.uid());
        EXPECT_NE(seen.out.find("REG_SZ    " + value), std::string::npos) << seen.out << seen.err;
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
}

}  // namespace
