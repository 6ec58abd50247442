// keelhost as the service control manager runs it: a provisioned machine, a
// real svcmgr, the real keelhost.exe in the install folder and real journal
// files.
#include <gtest/gtest.h>

#include <windows.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_machine.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using twtest::TestMachine;

namespace {

// The number of journal databases the process has open.
int OpenJournals(pid_t pid)
{
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = fs::read_symlink(e.path(), ec).string();
        if (target.ends_with("/common.sqlite") || target.ends_with("/tasks.sqlite")) ++n;
    }
    return n;
}

bool WaitOpenJournals(pid_t pid, int count)
{
    for (int i = 0; i < 200; ++i) {
        if (OpenJournals(pid) >= count) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

int TableCount(const std::string& file)
{
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        sqlite3_exec(db, "select count(*) from sqlite_master where type='table'",
                     [](void* p, int, char** v, char**) { *static_cast<int*>(p) = std::atoi(v[0]); return 0; }, &n,
                     nullptr);
    sqlite3_close(db);
    return n;
}

class KeelhostService : public ::testing::Test {
protected:
    void Start(TestMachine& m)
    {
        m.startSvcmgr();
        m.createKeelhost();
        auto r = m.tool("sc", {"start", "keelhost"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        ASSERT_TRUE(m.waitState("keelhost", "RUNNING")) << m.tool("sc", {"query", "keelhost"}).out;
    }
    void Stop(TestMachine& m)
    {
        auto r = m.tool("sc", {"stop", "keelhost"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        ASSERT_TRUE(m.waitState("keelhost", "STOPPED")) << m.tool("sc", {"query", "keelhost"}).out;
    }
};

TEST_F(KeelhostService, RunsWithBothJournalsAndStopsWithCompressedCopies)
{
    TestMachine m;
    Start(m);
    pid_t pid = m.keelhostPid();
    ASSERT_NE(pid, 0);
    EXPECT_TRUE(WaitOpenJournals(pid, 2));
    Stop(m);

    for (const char* name : {"common.sqlite", "tasks.sqlite"}) {
        const std::string db = m.databaseDir() + "/" + name;
        EXPECT_TRUE(twtest::IntegrityOk(db)) << name;
        ASSERT_TRUE(fs::exists(db + ".gz")) << name;
        EXPECT_GT(fs::file_size(db + ".gz"), 0u) << name;
    }
}

TEST_F(KeelhostService, WithoutTheRegistryKeyRunsIdleAndStopsCleanly)
{
    TestMachine m({"--no-command"});
    Start(m);
    pid_t pid = m.keelhostPid();
    ASSERT_NE(pid, 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(OpenJournals(pid), 0);
    Stop(m);
    EXPECT_FALSE(fs::exists(m.databaseDir() + "/tasks.sqlite.gz"));
    EXPECT_FALSE(fs::exists(m.databaseDir() + "/common.sqlite.gz"));
    EXPECT_NE(m.tool("sc", {"query", "keelhost"}).out.find("WIN32_EXIT_CODE    : 0"), std::string::npos);
}

TEST_F(KeelhostService, KillNineLeavesBothJournalsIntact)
{
    TestMachine m;
    Start(m);
    pid_t pid = m.keelhostPid();
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(WaitOpenJournals(pid, 2));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(m.waitState("keelhost", "STOPPED"));
    for (const char* name : {"common.sqlite", "tasks.sqlite"})
        EXPECT_TRUE(twtest::IntegrityOk(m.databaseDir() + "/" + name)) << name;
}

TEST_F(KeelhostService, DamagedJournalIsReplacedByItsCopyAtTheNextStart)
{
    TestMachine m;
    Start(m);
    Stop(m);
    const std::string tasks = m.databaseDir() + "/tasks.sqlite";
    const int tables = TableCount(tasks);
    ASSERT_GT(tables, 0);
    {
        // Keep the header, wreck the pages after it.
        std::fstream f(tasks, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        std::string junk(8000, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    ASSERT_FALSE(twtest::IntegrityOk(tasks));

    ASSERT_EQ(m.tool("sc", {"start", "keelhost"}).exitCode, 0);
    ASSERT_TRUE(m.waitState("keelhost", "RUNNING"));
    Stop(m);
    EXPECT_TRUE(twtest::IntegrityOk(tasks));
    EXPECT_EQ(TableCount(tasks), tables);
}

// The controls keelhost told the service control manager it accepts.
DWORD AcceptedControls(const TestMachine& m)
{
    m.pointLayer();
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, u"keelhost", SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status = {};
    EXPECT_TRUE(service && QueryServiceStatus(service, &status));
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return status.dwControlsAccepted;
}

// keelhost accepts pre-shutdown from Windows Vista's generation on; svcmgr
// stopping sends it to a service that accepts it and shutdown otherwise.
// Either way keelhost stops cleanly.
TEST_F(KeelhostService, StopsCleanlyWhenTheMachineShutsDown)
{
    for (const char* version : {"6.1", "5.1"}) {
        SCOPED_TRACE(version);
        TestMachine m;
        m.writeSetting("os.version", version);
        Start(m);
        const DWORD base = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE;
        EXPECT_EQ(AcceptedControls(m), version[0] == '6' ? base | SERVICE_ACCEPT_PRESHUTDOWN : base);
        ASSERT_TRUE(WaitOpenJournals(m.keelhostPid(), 2));
        m.stopSvcmgr();
        EXPECT_EQ(m.keelhostPid(), 0);
        EXPECT_TRUE(fs::exists(m.databaseDir() + "/tasks.sqlite.gz"));
        EXPECT_TRUE(fs::exists(m.databaseDir() + "/common.sqlite.gz"));
    }
}

// The diagnostic build runs the same startup by hand and says in its log why
// it stays idle; Ctrl+C ends it through the same shutdown.
TEST(KeelhostProcess, DiagnosticBuildLogsWhyItStaysIdleAndStopsOnCtrlC)
{
    TestMachine m({"--no-command"});
    const std::string exe = m.installDir() + "/keelhost-diag.exe";
    fs::copy_file(twtest::BuildBin("keelhost-diag.exe"), exe);

    // No desktop: its "Waiting..." box cannot show, so nothing waits for a click.
    std::vector<std::string> env;
    for (std::string& e : twtest::ChildEnvironment(m.dir()))
        if (e.rfind("DISPLAY=", 0) != 0) env.push_back(std::move(e));
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        execve(exe.c_str(), argv, envp.data());
        _exit(127);
    }
    const fs::path logs = m.installDir() + "/logs";
    std::string text;
    for (int i = 0; i < 200 && text.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(logs, ec)) {
            std::ifstream in(e.path(), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (size_t k = 0; k + 1 < bytes.size(); k += 2)  // UTF-16LE, ASCII text here
                if (bytes[k + 1] == 0) text.push_back(bytes[k]);
        }
        if (text.find("\r\n") == std::string::npos) text.clear();
    }
    EXPECT_NE(text.find("TallyFlt: can not find java start command in registry, GetLastError is 2"), std::string::npos)
        << text;
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(KeelhostProcess, StartedByHandWithoutASwitchExitsAtOnceWithZero)
{
    TestMachine m;
    auto r = m.run({m.installDir() + "/keelhost.exe"}, 10s);
    EXPECT_EQ(r.exitCode, 0) << r.out;
}

}  // namespace
