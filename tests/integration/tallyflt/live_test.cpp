// tallyflt as svcmgr runs it: loaded with fltmc, attached to C:, fed by the
// live (fanotify) source while shells create, write, rename and delete files;
// tallydrain, a real client of the port, must see one record per changed
// handle with the right operation, name and process.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>
#include <fltuser.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "tallywire.h"
#include "scratch_user.h"
#include "test_machine.h"

namespace {

using twtest::RunResult;
using twtest::TestMachine;

struct Line {
    unsigned seq = 0;
    std::string op;
    long pid = 0;
    unsigned flags = 0;
    std::string major;
    std::string name;
};

std::vector<Line> ParseDrain(const std::string& out)
{
    std::vector<Line> lines;
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
        if (text.rfind("seq=", 0) != 0)
            continue;
        Line l;
        std::istringstream fields(text);
        std::string field;
        while (std::getline(fields, field, '\t')) {
            auto eq = field.find('=');
            std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            if (key == "seq") l.seq = std::stoul(value);
            if (key == "op") l.op = value;
            if (key == "pid") l.pid = std::stol(value);
            if (key == "flags") l.flags = std::stoul(value, nullptr, 16);
            if (key == "major") l.major = value;
            if (key == "name") l.name = value;
        }
        lines.push_back(l);
    }
    return lines;
}

bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Runs a shell script as a process of its own and gives its pid; a command
// run with exec keeps that pid.
pid_t Shell(const std::string& script)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script;
    return pid;
}

class TallyLiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the live source and the port need root";
        int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME, O_RDONLY);
        if (fd < 0)
            GTEST_SKIP() << "fanotify is not permitted here";
        close(fd);
        machine_ = std::make_unique<TestMachine>();
        // Everyone may reach the machine folder, so a refused connection is
        // the port's own check and not a closed folder.
        chmod(machine_->dir().c_str(), 0755);
        work_ = machine_->host("drive_c/work");
        std::filesystem::create_directories(work_);
        machine_->startSvcmgr();
        RunResult created = machine_->tool(
            "sc", {"create", "tallyflt", "binPath=", "C:\\Program Files\\Tidewell\\tallyflt.sys", "type=", "filesys",
                   "start=", "demand"});
        ASSERT_EQ(created.exitCode, 0) << created.out;
    }

    void TearDown() override
    {
        if (machine_)
            machine_->tool("fltmc", {"unload", "tallyflt"});
        machine_.reset();
    }

    void Load()
    {
        RunResult load = machine_->tool("fltmc", {"load", "tallyflt"});
        ASSERT_EQ(load.exitCode, 0) << load.out;
        RunResult instances = machine_->tool("fltmc", {"instances"});
        if (instances.out.find("C:") == std::string::npos) {
            RunResult attach = machine_->tool("fltmc", {"attach", "tallyflt", "C:"});
            ASSERT_EQ(attach.exitCode, 0) << attach.out;
        }
    }

    std::vector<Line> Drain(int count)
    {
        RunResult r = machine_->tool("tallydrain", {"--count", std::to_string(count), "--timeout-ms", "20000"});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        return ParseDrain(r.out);
    }

    // Waits (at most 20 s) until the machine's debug log holds the texts
    // `times` times in all.
    bool WaitForTrace(const std::vector<std::string>& texts, int times)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream log(machine_->host("debug.log"));
            std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            int found = 0;
            for (const std::string& text : texts)
                for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
                    ++found;
            if (found >= times)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::unique_ptr<TestMachine> machine_;
    std::string work_;
};

TEST_F(TallyLiveTest, ShellChangesArriveAsOneRecordPerChangedHandle)
{
    Load();
    const std::string w = work_ + "/";
    struct Want {
        const char* op;
        const char* name;
        const char* major;
    };
    struct Step {
        std::string script;
        std::vector<Want> records;  // all made by the step's process
    } steps[] = {
        {"echo hello > '" + w + "a.txt'", {{"written", "\\work\\a.txt", "0x12"}}},
        {"exec mv '" + w + "a.txt' '" + w + "b.txt'",
         {{"deleted", "\\work\\a.txt", "0x06"},    // the old name, at the rename
          {"created", "\\work\\b.txt", "0x12"}}},  // the new name, at cleanup
        {"exec rm '" + w + "b.txt'", {{"deleted", "\\work\\b.txt", "0x12"}}},
        {": > '" + w + "empty.txt'", {{"created", "\\work\\empty.txt", "0x12"}}},
        {"echo more >> '" + w + "empty.txt'", {{"written", "\\work\\empty.txt", "0x12"}}},
        // ':' is an ordinary character of a name here, not a stream.
        {"echo x > '" + w + "notes:2024.txt'", {{"written", "\\work\\notes:2024.txt", "0x12"}}},
    };
    unsigned sequence = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.script);
        pid_t pid = Shell(step.script);
        // Each step's records are in before the next step runs, so the live
        // source never sees a file that has already moved on.
        auto lines = Drain(static_cast<int>(step.records.size()));
        std::string got;
        for (const auto& l : lines)
            got += l.op + " " + l.name + " pid " + std::to_string(l.pid) + "\n";
        ASSERT_EQ(lines.size(), step.records.size()) << got;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].seq, ++sequence);
            EXPECT_EQ(lines[i].op, step.records[i].op);
            EXPECT_EQ(lines[i].pid, pid);
            EXPECT_EQ(lines[i].major, step.records[i].major);
            EXPECT_EQ(lines[i].name.rfind("\\Device\\HarddiskVolume", 0), 0u) << lines[i].name;
            EXPECT_TRUE(EndsWith(lines[i].name, step.records[i].name)) << lines[i].name;
            EXPECT_EQ(lines[i].flags, 0u);
        }
    }
}

TEST_F(TallyLiveTest, OneClientAtATimeAndOnlyRoot)
{
    Load();
    machine_->pointLayer();
    HANDLE first = nullptr;
    ASSERT_EQ(FilterConnectCommunicationPort(u"\\ZIVodPort", 0, nullptr, 0, nullptr, &first), S_OK);

    // A second client is refused while the first is connected.
    RunResult second = machine_->tool("tallydrain", {});
    EXPECT_EQ(second.exitCode, 1) << second.out;
    HANDLE again = nullptr;
    EXPECT_TRUE(FAILED(FilterConnectCommunicationPort(u"\\ZIVodPort", 0, nullptr, 0, nullptr, &again)));

    // What happens while nobody drains waits for the next client. The port
    // lets go of a closed connection on its own thread, so the next one may
    // have to ask more than once.
    pid_t writer = Shell("echo x > '" + work_ + "/waiting.txt'");
    CloseHandle(first);
    HANDLE next = nullptr;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (FAILED(FilterConnectCommunicationPort(u"\\ZIVodPort", 0, nullptr, 0, nullptr, &next)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(next, nullptr);
    alignas(8) UCHAR reply[16384];
    PORT_COMMAND command = {CMD_GET_RECORDS, 0};
    DWORD bytes = 0;
    HRESULT hr = E_FAIL;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {  // the live source may still be on its way with the change
        hr = FilterSendMessage(next, &command, sizeof(command), reply, sizeof(reply), &bytes);
        if (hr != S_OK)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (hr != S_OK && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(hr, S_OK);
    LOG_RECORD record;
    ASSERT_GE(bytes, sizeof(record));
    std::memcpy(&record, reply, sizeof(record));
    EXPECT_EQ(bytes, record.Length);
    EXPECT_EQ(record.FileOp, FILE_OP_WRITTEN);
    EXPECT_EQ(record.ProcessId, static_cast<ULONGLONG>(writer));
    std::u16string name(reinterpret_cast<const char16_t*>(reply + LOG_RECORD_NAME_OFFSET));
    EXPECT_TRUE(name.ends_with(u"\\work\\waiting.txt"));
    CloseHandle(next);

    // Anyone but root is refused by the port itself.
    twtest::ScratchUser user;
    twtest::SplitResult refused =
        twtest::RunSplit(twtest::BuildBin("tallydrain"), {"tallydrain"}, machine_->dir(), user.uid());
    EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
    EXPECT_NE((refused.out + refused.err).find("0x80070005"), std::string::npos) << refused.out << refused.err;
}

TEST_F(TallyLiveTest, MaxRecordsFromTheServiceKeyLimitsTheQueue)
{
    RunResult set = machine_->tool("reg", {"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\tallyflt", "/v",
                                           "MaxRecords", "/t", "REG_DWORD", "/d", "2", "/f"});
    ASSERT_EQ(set.exitCode, 0) << set.out;
    machine_->writeSetting("debugprint", "1");  // the driver's traces tell when it has seen every change
    Load();
    // Each change is handled before the next is made: the live source
    // handles different files on several threads, so changes in flight
    // together could meet the limit in any order. The first two find a
    // pool record, the third, fourth and fifth the limit reached; draining
    // before the driver has seen them all would make room for them.
    for (int i = 0; i < 5; ++i) {
        Shell("echo x > '" + work_ + "/f" + std::to_string(i) + "'");
        ASSERT_TRUE(WaitForTrace({"ZIVod: Records allocated:", "ZIVod: Maximum records limit reached"}, i + 1));
    }
    // Two pool records, the third in the static record, the rest lost.
    auto lines = Drain(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].flags, 0u);
    EXPECT_EQ(lines[1].flags, 0u);
    EXPECT_EQ(lines[2].flags, 0xA0000000u);  // static, limit reached
    EXPECT_EQ(lines[2].seq, 3u);
    EXPECT_TRUE(EndsWith(lines[2].name, "\\work\\f2"));
}

// A port client that asks for small replies with a pause between them, far
// slower than a shell makes a burst of files: the live source keeps pace
// with a client that keeps asking, so a burst many times MaxRecords comes
// through whole; a client that stops asking is not waited for, and the
// driver meets its limit as on Windows.
class TallyPaceTest : public TallyLiveTest {
protected:
    static constexpr int kMaxRecords = 300;
    static constexpr int kBurst = 10 * kMaxRecords;

    struct Drained {
        int written = 0;           // records of the burst's files
        unsigned staticFlags = 0;  // flags of a static record, or 0
    };

    void Start(bool traces)
    {
        RunResult set = machine_->tool("reg", {"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\tallyflt", "/v",
                                               "MaxRecords", "/t", "REG_DWORD", "/d", std::to_string(kMaxRecords),
                                               "/f"});
        ASSERT_EQ(set.exitCode, 0) << set.out;
        if (traces)
            machine_->writeSetting("debugprint", "1");
        Load();
        machine_->pointLayer();
        ASSERT_EQ(FilterConnectCommunicationPort(u"\\ZIVodPort", 0, nullptr, 0, nullptr, &port_), S_OK);
        std::filesystem::create_directories(work_ + "/burst");
    }

    void TearDown() override
    {
        if (port_)
            CloseHandle(port_);
        TallyLiveTest::TearDown();
    }

    // Asks for replies of `replyBytes` every `pauseMs` until the burst's
    // records came or nothing came for two seconds; from a raised thread, as
    // the service's fetch thread.
    Drained Drain(size_t replyBytes, int pauseMs)
    {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        Drained d;
        std::vector<UCHAR> reply(replyBytes + 8);
        UCHAR* aligned = reply.data() + (8 - reinterpret_cast<uintptr_t>(reply.data()) % 8) % 8;
        PORT_COMMAND command = {CMD_GET_RECORDS, 0};
        auto quietSince = std::chrono::steady_clock::now();
        while (d.written < kBurst && std::chrono::steady_clock::now() - quietSince < std::chrono::seconds(2)) {
            DWORD bytes = 0;
            HRESULT hr =
                FilterSendMessage(port_, &command, sizeof(command), aligned, static_cast<DWORD>(replyBytes), &bytes);
            if (hr == S_OK && bytes > 0) {
                quietSince = std::chrono::steady_clock::now();
                LogRecordWalk walk(aligned, bytes);
                LogRecordWalk::Item record;
                while (walk.Next(&record)) {
                    if (record.fixed.RecordType & RECORD_FLAG_STATIC)
                        d.staticFlags = record.fixed.RecordType;
                    std::u16string name(record.textBytes / 2, u'\0');  // the text need not be aligned
                    std::memcpy(name.data(), record.text, name.size() * 2);
                    if (record.fixed.FileOp == FILE_OP_WRITTEN && name.find(u"\\work\\burst\\") != std::u16string::npos)
                        ++d.written;
                }
            }
            if (pauseMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
        return d;
    }

    // The burst's files made, written and closed by one process.
    void Burst()
    {
        Shell("cd '" + work_ + "/burst' && i=0; while [ $i -lt " + std::to_string(kBurst) +
              " ]; do echo x > f$i; i=$((i+1)); done");
    }

    HANDLE port_ = nullptr;
};

TEST_F(TallyPaceTest, ABurstLargerThanTheLimitReachesAClientThatKeepsAsking)
{
    ASSERT_NO_FATAL_FAILURE(Start(false));
    // Some seven records a reply, about one reply a millisecond.
    std::thread writer([&] { Burst(); });
    Drained d = Drain(1024, 1);
    writer.join();
    EXPECT_EQ(d.written, kBurst);
    EXPECT_EQ(d.staticFlags, 0u);
}

TEST_F(TallyPaceTest, AClientThatStopsAskingMeetsTheLimit)
{
    ASSERT_NO_FATAL_FAILURE(Start(true));  // the driver's traces tell when it has met its limit
    Burst();
    ASSERT_TRUE(WaitForTrace({"ZIVod: Maximum records limit reached"}, 1));
    Drained d = Drain(16384, 0);
    EXPECT_LT(d.written, kBurst);
    EXPECT_EQ(d.staticFlags & (RECORD_FLAG_STATIC | RECORD_FLAG_LIMIT_REACHED),
              RECORD_FLAG_STATIC | RECORD_FLAG_LIMIT_REACHED);
}

}  // namespace
