// engine-sim against a peer that plays the service, in a private network
// namespace on the engine's real endpoint.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "probe_machine.h"
#include "netns.h"

namespace fs = std::filesystem;
using lt::ReadFile;

namespace {

// A line-based TCP client with bounded reads.
class Peer {
public:
    ~Peer()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    // Connects to 127.0.0.1:9560, retrying while engine-sim starts listening.
    bool connect()
    {
        // The engine was only just spawned, so a refused connection is expected at first; tries go
        // on every 20 ms for up to 20 seconds.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(9560);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
            ::close(fd_);
            // Each try uses a new socket. The -1 marks this one as closed, so the destructor does
            // not close the number again.
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool send(const std::string& line)
    {
        std::string out = line + "\n";
        // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a
        // SIGPIPE that would end the test program. A partial send counts as failure too.
        return ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    }
    // Returns the next line without its newline, or nullopt on timeout, error or end of
    // connection. One recv may bring several lines: after "a\nb\n" this call returns "a" and "b\n"
    // waits in buf_ for the next, which then needs no socket.
    std::optional<std::string> read()
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (true) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the check of the time left
            // ends the loop.
            if (::poll(&p, 1, left) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    void close()
    {
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::string buf_;
};

// Runs one engine-sim process per test, with its log in a temporary folder, while Peer objects
// play the other side. SetUp enters a new network namespace each time, and the spawned process
// inherits it, so the fixed port is free for every test. Start comes first, then Identify; Exited
// is for runs with --once, and TearDown kills whatever still runs.
class EngineSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!nstest::EnterPrivateNetwork()) GTEST_SKIP() << "needs root for a private network namespace";
        std::string tmpl = (fs::temp_directory_path() / "tw-engine-sim-XXXXXX").string();
        // mkdtemp writes the final name over the X characters in tmpl itself, so the path is
        // copied to dir only afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        dirGone.emplace(dir);
        log = dir + "/engine.log";
    }
    void TearDown() override
    {
        // Exited sets pid to 0 once it has reaped the process, so this cannot signal a number that
        // the system has given to another process since.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // Comes after the kill, because the process keeps its log in this folder.
        dirGone.reset();
    }

    void Start(std::vector<std::string> args)
    {
        const char* bin = std::getenv("TW_BUILD_BIN");
        args.insert(args.begin(), std::string(bin ? bin : ".") + "/engine-sim");
        args.push_back("--log");
        args.push_back(log);
        std::vector<char*> argv;
        // argv points into the strings of args, so args must be complete before this loop; a later
        // push_back could move them.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    }

    // Waits (bounded) for engine-sim to end by itself; true with exit code 0.
    bool Exited()
    {
        // 2000 rounds of 10 ms give about 20 seconds. On timeout pid stays set, and TearDown ends
        // the process.
        for (int i = 0; i < 2000; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = 0;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Connects as the service and sends the opening line.
    void Identify(Peer& service, const std::string& greeting = "connect ok")
    {
        // A failed ASSERT only leaves this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(service.connect());
        ASSERT_TRUE(service.send("isdriver version=1.5"));
        EXPECT_EQ(service.read(), greeting);
    }

    // The log without its event lines.
    std::vector<std::string> Traffic()
    {
        std::vector<std::string> out;
        std::istringstream in(ReadFile(log));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("# ", 0) != 0) out.push_back(line);
        return out;
    }

    std::string dir, log;
    std::optional<twtest::FolderGuard> dirGone;  // also when the test is killed
    pid_t pid = 0;
};

}  // namespace

TEST_F(EngineSim, PlaysAScriptAndLogsEveryReplyInOrder)
{
    // The temporary stream is closed at the end of the statement, so the script is complete on
    // disk before engine-sim starts.
    std::ofstream(dir + "/script") << "# a comment, then the commands\n"
                                      "get_volumes\n"
                                      "set_filters 2 flush\n"
                                      "C:\\Windows\tfalse\n"
                                      "C:\\Temp\n"
                                      "backup_set 1\n"
                                      "@send 123\tmaybe\n"
                                      "123\tfalse\n"
                                      "get_status\n";
    Start({"--script", dir + "/script", "--once"});
    Peer service;
    ASSERT_NO_FATAL_FAILURE(Identify(service));

    // Play the service's side of each command.
    std::vector<std::string> received;
    // Counts the list items still due. While it is above 0 a line is taken as an item, otherwise
    // as a command.
    int listLeft = 0;
    // Eight script lines reach the wire, and three fences make 11. The expected log below has only
    // the eight.
    while (received.size() < 11) {  // the script's lines and three fences
        auto line = service.read();
        ASSERT_TRUE(line) << "after " << received.size() << " lines";
        received.push_back(*line);
        const std::string& l = *line;
        if (listLeft > 0) {
            if (l.find("maybe") != std::string::npos) continue;  // a void item: not counted
            // The whole list gets one ok, after its last counted item. For backup_set 1,
            // "123\tmaybe" leaves the count at 1 and "123\tfalse" brings it to 0.
            if (--listLeft == 0) service.send("ok");
        } else if (l == "get_status") {
            service.send("status no driver");
        } else if (l == "get_volumes") {
            service.send("volumes_recnb=1");
            service.send("fixed attached \t\\device\\harddiskvolume3\tC:");
        } else if (l.rfind("set_filters ", 0) == 0) {
            // set_filters is answered twice, here for the command and again after its second item;
            // backup_set gets only the answer after its list.
            service.send("ok");
            listLeft = 2;
        } else if (l.rfind("backup_set ", 0) == 0) {
            listLeft = 1;
        }
    }
    service.send("quit");
    service.close();
    ASSERT_TRUE(Exited());

    // The first ok is sent right after set_filters, yet both stand behind the two items here: the
    // items go out before the reply is logged. The "@send " prefix is not part of what is sent.
    std::vector<std::string> expected = {
        "< isdriver version=1.5",
        "> connect ok",
        "> get_volumes",
        "< volumes_recnb=1",
        "< fixed attached \t\\device\\harddiskvolume3\tC:",
        "> set_filters 2 flush",
        "> C:\\Windows\tfalse",
        "> C:\\Temp",
        "< ok",
        "< ok",
        "> backup_set 1",
        "> 123\tmaybe",
        "> 123\tfalse",
        "< ok",
        "> get_status",
        "< status no driver",
        "< quit",
    };
    EXPECT_EQ(Traffic(), expected);
}

TEST_F(EngineSim, BackupModeAcknowledgesAndReportsFilesInsideTheSyncFolder)
{
    Start({"--backup", "--sync-folder", "C:\\Sync", "--ifolder-file", dir + "/ifolder.db", "--poll-ms", "20", "--once"});
    Peer service;
    ASSERT_NO_FATAL_FAILURE(Identify(service));
    EXPECT_EQ(ReadFile(dir + "/ifolder.db"), "C:\\Sync");  // written before it listens

    EXPECT_EQ(service.read(), "get_data");
    // The count must match the records that follow, including the nop with its empty path. Of
    // these six only a.txt leads to a sync_state: b.txt lies outside the folder, and the directory
    // and the deletion are not reported.
    service.send("data_recnb=6");
    service.send("5\t111\twrite\tnew refresh\t1\t0\t2\t0\tC:\\Sync\\a.txt");
    service.send("6\t222\tcreate\tdir refresh\t1\t0\t2\t0\tC:\\Sync\\sub");
    service.send("7\t333\twrite\tnew\t1\t0\t2\t0\tC:\\Other\\b.txt");
    service.send("8\t444\tdelete\trefresh\t1\t0\t2\t0\tC:\\sync\\gone.txt");
    service.send("9\t0\tnop\t\t0\t0\t0\t0\t");
    service.send("10\t111\twrite\tnew refresh\t2\t0\t2\t0\tC:\\Sync\\a.txt");
    // The index of the last record acknowledges the whole batch, also the records that lead to no
    // report.
    EXPECT_EQ(service.read(), "last_processed_index 10");
    service.send("ok");
    EXPECT_EQ(service.read(), "sync_state 2 C:\\Sync\\a.txt");  // once, though queued twice
    service.send("ok");
    EXPECT_EQ(service.read(), "get_data");  // the next poll
    service.send("data_recnb=0");
    EXPECT_EQ(service.read(), "get_data");  // nothing to acknowledge: polls on
    // Sent in place of a data_recnb line, this also ends the run, and the exit code is still 0.
    service.send("fail quit");
    service.close();
    EXPECT_TRUE(Exited());
}

TEST_F(EngineSim, BackupModeWithoutAFolderFollowsTheRefreshFlag)
{
    // Without --sync-folder the path does not matter: index 3 carries "refresh" and is reported,
    // index 4 has only "new" and is not, though the acknowledgement covers both.
    Start({"--backup", "--poll-ms", "20", "--once"});
    Peer service;
    ASSERT_NO_FATAL_FAILURE(Identify(service));
    EXPECT_EQ(service.read(), "get_data");
    service.send("data_recnb=2");
    service.send("3\t111\twrite\tnew refresh\t1\t0\t2\t0\tD:\\Any\\a.txt");
    service.send("4\t333\twrite\tnew\t1\t0\t2\t0\tD:\\Other\\b.txt");
    EXPECT_EQ(service.read(), "last_processed_index 4");
    service.send("ok");
    EXPECT_EQ(service.read(), "sync_state 2 D:\\Any\\a.txt");
    service.send("ok");
    EXPECT_EQ(service.read(), "get_data");
    // No quit is sent here: with --once, losing the connection is also a normal end with exit code
    // 0.
    service.close();
    EXPECT_TRUE(Exited());
}

TEST_F(EngineSim, AnotherGreetingAndATrayConnection)
{
    std::ofstream(dir + "/tray") << "backupstarted\nrefresh\tC:\\Sync\\a.txt\n";
    Start({"--greeting", "connect no", "--tray-script", dir + "/tray"});
    Peer service;
    ASSERT_NO_FATAL_FAILURE(Identify(service, "connect no"));

    // It uses the same port as the service but opens with another line, and gets the tray script's
    // lines instead of a greeting.
    Peer tray;  // served at the same time
    ASSERT_TRUE(tray.connect());
    ASSERT_TRUE(tray.send("qbubrqje"));
    EXPECT_EQ(tray.read(), "backupstarted");
    EXPECT_EQ(tray.read(), "refresh\tC:\\Sync\\a.txt");
    ASSERT_TRUE(tray.send("PING"));
    service.close();
    tray.close();
    // Without --once engine-sim serves on; its log has the tray's lines.
    ASSERT_TRUE([&] {
        // The log is written by another process, so the line may come after the sockets are
        // closed; the wait is up to about 20 seconds. PING is the last line the tray sends, so the
        // lines checked below are in the log by then.
        for (int i = 0; i < 2000; ++i) {
            if (ReadFile(log).find("tray< PING") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }());
    std::string text = ReadFile(log);
    EXPECT_NE(text.find("tray< qbubrqje\n"), std::string::npos);
    EXPECT_NE(text.find("tray> backupstarted\n"), std::string::npos);
}

TEST_F(EngineSim, RejectsBadOptions)
{
    const char* bin = std::getenv("TW_BUILD_BIN");
    std::string exe = std::string(bin ? bin : ".") + "/engine-sim";
    // An address without a port, port 0, an unknown option and a script that does not exist must
    // each end the program with exit code 2.
    for (std::vector<std::string> args : {std::vector<std::string>{"--listen", "127.0.0.1"},
                                          std::vector<std::string>{"--listen", "127.0.0.1:0"},
                                          std::vector<std::string>{"--bogus"},
                                          std::vector<std::string>{"--script", dir + "/missing"}}) {
        // args is a copy for this round. With the program's path in front, args[1] is the option
        // that the failure message names.
        args.insert(args.begin(), exe);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t p = 0;
        ASSERT_EQ(posix_spawn(&p, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        int status = 0;
        ::waitpid(p, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args[1];
    }
}
