// The engine launcher and exec.in with the real keelhost under the real
// svcmgr on a provisioned machine. The engine stand-in listens on the engine's
// fixed port, so each test runs in a network namespace of its own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include "tw/process.h"
#include "probe_machine.h"
#include "../engine-sim/netns.h"
#include "Launcher.h"
#include "test_machine.h"
#include "tw/text.h"

namespace fs = std::filesystem;
using lt::ReadFile;
using lt::ReadProbe;
using lt::WaitUntil;
using twtest::TestMachine;

namespace {

// The first process with this image name whose parent is `parent`, or 0.
DWORD ChildNamed(DWORD parent, const std::u16string& image)
{
    DWORD found = 0;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e = {};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more && !found; more = Process32NextW(snap, &e))
        if (e.th32ParentProcessID == parent && std::u16string(e.szExeFile) == image) found = e.th32ProcessID;
    CloseHandle(snap);
    return found;
}

bool Ends(DWORD pid)
{
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return true;
    bool ended = WaitForSingleObject(h, 30000) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

class LauncherService : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!nstest::EnterPrivateNetwork()) GTEST_SKIP() << "needs root (service, network namespace)";
    }

    // A machine whose engine command logs to `engineLog`.
    std::unique_ptr<TestMachine> Machine()
    {
        std::string tmp = (fs::temp_directory_path() / "tw-launcher-out-XXXXXX").string();
        if (!::mkdtemp(tmp.data())) return nullptr;
        out = tmp;
        ::chmod(out.c_str(), 01777);  // the console user writes here too
        engineLog = out + "/engine.log";
        auto m = std::make_unique<TestMachine>(std::vector<std::string>{
            "--command", "\"C:\\Program Files\\Tidewell\\engine-sim.exe\" --log " + engineLog});
        ::chmod(m->dir().c_str(), 0755);
        m->pointLayer();  // this process's layer looks at the same machine
        const char* bin = std::getenv("TW_BUILD_BIN");
        std::string probe = m->installDir() + "/itprobe.exe";  // a name no parallel test uses
        fs::copy_file(std::string(bin ? bin : ".") + "/launcher-probe", probe);
        ::chmod(probe.c_str(), 0755);
        return m;
    }

    void Start(TestMachine& m)
    {
        if (!svcmgr) {
            m.startSvcmgr();
            m.createKeelhost();
            svcmgr = true;
        }
        auto r = m.tool("sc", {"start", "keelhost"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        ASSERT_TRUE(m.waitState("keelhost", "RUNNING")) << m.tool("sc", {"query", "keelhost"}).out;
        keelhost = static_cast<DWORD>(m.keelhostPid());
        ASSERT_NE(keelhost, 0u);
    }
    void Stop(TestMachine& m)
    {
        auto r = m.tool("sc", {"stop", "keelhost"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        ASSERT_TRUE(m.waitState("keelhost", "STOPPED")) << m.tool("sc", {"query", "keelhost"}).out;
    }
    void TearDown() override
    {
        for (DWORD pid : leftovers) ::kill(static_cast<pid_t>(pid), SIGKILL);
        std::error_code ec;
        if (!out.empty()) fs::remove_all(out, ec);
    }

    std::string out, engineLog;
    bool svcmgr = false;
    DWORD keelhost = 0;
    std::vector<DWORD> leftovers;
};

}  // namespace

TEST_F(LauncherService, EngineStartsHiddenFromTheCommandAndEndsAtStop)
{
    auto m = Machine();
    ASSERT_TRUE(m);
    Start(*m);
    DWORD engine = 0;
    ASSERT_TRUE(WaitUntil([&] { return (engine = ChildNamed(keelhost, u"engine-sim.exe")) != 0; }));
    auto rec = tw::proc::readRecord(static_cast<pid_t>(engine));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->show, SW_HIDE);
    EXPECT_EQ(rec->flags, static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_PROCESS_GROUP));
    EXPECT_EQ(rec->session, 0u);  // the service's session and account
    EXPECT_EQ(rec->user, "root");
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(engineLog).find("listening on 127.0.0.1:9560") != std::string::npos; }));
    // The side files of the same startup.
    EXPECT_EQ(ReadFile(m->installDir() + "/settings/drives.properties"), "c:\\\r\n");
    EXPECT_TRUE(fs::exists(m->installDir() + "/settings/file_descriptions.txt"));

    Stop(*m);
    EXPECT_TRUE(Ends(engine));
}

TEST_F(LauncherService, NoLaunchMarkerSkipsOneStart)
{
    auto m = Machine();
    ASSERT_TRUE(m);
    std::string marker = m->installDir() + "/settings/onlineengine.nolaunch";
    std::ofstream(marker).put('x');
    Start(*m);
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(marker); }));
    // The marker goes at the launch step: the engine would have started by then.
    EXPECT_EQ(ChildNamed(keelhost, u"engine-sim.exe"), 0u);
    Stop(*m);

    Start(*m);
    DWORD engine = 0;
    EXPECT_TRUE(WaitUntil([&] { return (engine = ChildNamed(keelhost, u"engine-sim.exe")) != 0; }));
    Stop(*m);
    if (engine) {
        EXPECT_TRUE(Ends(engine));
    }
}

TEST_F(LauncherService, WaitMarkerIsConsumedBeforeTheEngineStarts)
{
    auto m = Machine();
    ASSERT_TRUE(m);
    std::string marker = m->installDir() + "/settings/onlineengine.wait";
    fs::create_directories(marker);  // a folder of that name counts too
    Start(*m);
    DWORD engine = 0;
    ASSERT_TRUE(WaitUntil([&] { return (engine = ChildNamed(keelhost, u"engine-sim.exe")) != 0; }));
    EXPECT_FALSE(fs::exists(marker));
    Stop(*m);
    EXPECT_TRUE(Ends(engine));
}

TEST_F(LauncherService, ExecInRunsAsTheConsoleUserAtStartAndAtStop)
{
    auto m = Machine();
    ASSERT_TRUE(m);
    m->writeSetting("console.session", "1");
    m->writeSetting("console.user", "nobody");
    std::string execIn = m->installDir() + "/exec.in";
    std::ofstream(execIn) << "\"C:\\Program Files\\Tidewell\\itprobe.exe\" " << out << "/start --wait\r\n";
    Start(*m);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(out + "/start"); }));
    // The file goes once the command has started, which may be after the probe wrote.
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(execIn); }));
    auto p = ReadProbe(out + "/start");
    DWORD pid = static_cast<DWORD>(std::stoul(p["pid"]));
    leftovers.push_back(pid);
    EXPECT_EQ(p["uid"], "65534");
    EXPECT_EQ(p["USER"], "nobody");
    EXPECT_EQ(p["TW_MACHINE"], m->dir());
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(pid, &session));
    EXPECT_EQ(session, 1u);
    EXPECT_EQ(FindProcessInSession(TEXT("itprobe.exe"), 1), pid);
    // Not this probe in session 0; the engine probes of tests running beside
    // this one are there, since the lookup sees every process of the host.
    EXPECT_NE(FindProcessInSession(TEXT("itprobe.exe"), 0), pid);

    // A command left while the service runs is carried out when it stops.
    std::ofstream(execIn) << "\"C:\\Program Files\\Tidewell\\itprobe.exe\" " << out << "/stop --exit 0\n";
    Stop(*m);
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(out + "/stop"); }));
    EXPECT_FALSE(fs::exists(execIn));
    EXPECT_EQ(ReadProbe(out + "/stop")["uid"], "65534");
}
