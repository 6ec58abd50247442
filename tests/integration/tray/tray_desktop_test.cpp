// traylet on a real X desktop of its own (Xvfb, openbox, trayer), against the
// stand-in engine on 127.0.0.1:9560 in a private network: the link, the lines
// the engine sends, bad input, the icon's clicks, the quota marker, a second
// instance and a tray host that restarts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_machine.h"

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// A process this test started; ended by its id.
struct Child {
    pid_t pid = 0;
    void stop()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status;
            for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
        pid = 0;
    }
    bool running() const
    {
        int status;
        return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
    }
    // Waits for its end; the exit code, or -1.
    int wait(std::chrono::milliseconds limit)
    {
        int status = 0;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
};

Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log)
{
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.push_back(*e);
    for (const std::string& e : env) environment.push_back(e);
    std::vector<char*> a, en;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : environment) en.push_back(const_cast<char*>(s.c_str()));
    en.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    Child c;
    if (posix_spawnp(&c.pid, a[0], &fa, nullptr, a.data(), en.data()) != 0) c.pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    return c;
}

class TrayDesktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "the engine's fixed port needs a private network (root)";
        m = std::make_unique<twtest::TestMachine>();
        m->writeSetting("debugprint", "1");
        m->tool("reg", {"add", "HKLM\\Software\\WOW6432Node\\TWZaveduVoreva", "/v", "TrayletNotify", "/d", "0", "/f"});
        scratch = m->host("scratch");
        fs::create_directories(scratch);
        // Xvfb picks a free display and tells it through a pipe.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::string fd = std::to_string(fds[1]);
        std::vector<std::string> env;
        xvfb = Spawn({"Xvfb", "-displayfd", fd, "-screen", "0", "640x420x24", "-nolisten", "tcp"}, env,
                     scratch + "/xvfb.log");
        ::close(fds[1]);
        std::string number;
        char ch;
        while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number.push_back(ch);
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << twtest::ReadFile(scratch + "/xvfb.log");
        display = ":" + number;
        wm = Spawn({"openbox"}, {"DISPLAY=" + display}, scratch + "/openbox.log");
        StartTrayHost();
    }

    void TearDown() override
    {
        for (Child* c : {&second, &tray, &engine, &trayer, &wm, &xvfb}) c->stop();
    }

    void StartTrayHost()
    {
        trayer = Spawn({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "28",
                        "--SetDockType", "true", "--transparent", "false", "--tint", "0x404040"},
                       {"DISPLAY=" + display}, scratch + "/trayer.log");
    }

    void StartEngine(const std::string& script)
    {
        std::ofstream(scratch + "/tray.script") << script;
        engine = Spawn({twtest::BuildBin("engine-sim"), "--tray-script", scratch + "/tray.script", "--log",
                        EngineLog()},
                       {}, scratch + "/engine.out");
        ASSERT_TRUE(WaitUntil([&] { return Engine().find("listening") != std::string::npos; }));
    }

    Child StartTray(const std::vector<std::string>& words = {}, const std::string& log = "tray.log")
    {
        std::vector<std::string> argv = {TrayExe()};
        argv.insert(argv.end(), words.begin(), words.end());
        return Spawn(argv, {"DISPLAY=" + display, "TW_MACHINE=" + m->dir()}, scratch + "/" + log);
    }

    std::string TrayExe() const { return m->host("drive_c/Program Files/TidewellPlus/traylet.exe"); }
    std::string EngineLog() const { return scratch + "/engine.log"; }
    std::string Engine() const { return twtest::ReadFile(EngineLog()); }
    std::string Starts() const { return twtest::ReadFile(m->host("standins.log")); }
    int Count(const std::string& text, const std::string& what) const
    {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

    // xdotool on this desktop.
    void Xdo(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child c = Spawn(argv, {"DISPLAY=" + display}, scratch + "/xdotool.log");
        c.wait(5s);
    }

    // The colour of one pixel of the screen, as "r,g,b".
    std::string Pixel(int x, int y)
    {
        std::string file = scratch + "/pixel.txt";
        fs::remove(file);
        Child c = Spawn({"sh", "-c", "import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                                         " -depth 8 txt:- > '" + file + "'"},
                        {"DISPLAY=" + display}, scratch + "/import.log");
        c.wait(10s);
        std::string t = twtest::ReadFile(file);
        size_t open = t.find('(', t.find('\n'));
        size_t close = t.find(')', open);
        return open == std::string::npos ? std::string() : t.substr(open + 1, close - open - 1);
    }
    // The tray icon sits in the bottom-right corner: blue when idle.
    bool IconShowsIdle()
    {
        std::string p = Pixel(623, 406);  // left of the arrow, on the badge
        lastPixel = p;
        int r = 0, g = 0, b = 0;
        if (std::sscanf(p.c_str(), "%d,%d,%d", &r, &g, &b) != 3) return false;
        return b > 150 && r < 80;
    }

    std::unique_ptr<twtest::TestMachine> m;
    std::string scratch, display, lastPixel;
    Child xvfb, wm, trayer, engine, tray, second;
};

TEST_F(TrayDesktop, LinkIdentifiesKeepsAliveAndStartsTheBackupApplication)
{
    StartEngine("gotoresult:0\nISConsole:0\ngotoresult:0\r\nisconsole:1\n@expect PING\n");
    tray = StartTray();
    ASSERT_TRUE(WaitUntil([&] { return Engine().find("tray< PING") != std::string::npos; }, 15s))
        << Engine() << twtest::ReadFile(scratch + "/tray.log");
    std::string log = Engine();
    EXPECT_LT(log.find("tray< qbubrqje"), log.find("tray< PING"));
    // "gotoresult:0" and, in any case, "isconsole:0"; with a carriage return it is another line.
    ASSERT_TRUE(WaitUntil([&] { return Count(Starts(), "javaw.exe") == 2; })) << Starts();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Count(Starts(), "javaw.exe"), 2) << Starts();
    EXPECT_NE(Starts().find("javaw.exe cwd=C:\\Program Files\\TidewellPlus show=1 "
                            "args=-jar|C:\\Program Files\\TidewellPlus\\TWZaveduVoreva.jar\n"),
              std::string::npos)
        << Starts();
    EXPECT_TRUE(IconShowsIdle()) << lastPixel;
}

TEST_F(TrayDesktop, BadInputAndDroppedLinksNeverBringTheTrayDown)
{
    std::string longLine(200000, 'y');
    StartEngine("@raw display_mess\n@close\n@connection\n@raw \\x00\\x01\\xff\\n\n" + longLine +
                "\nbackupstarted\n@raw refresh C:\\Sync\\half\n@close\n@connection\n@expect PING\n");
    tray = StartTray();
    // Three connections: the tray reconnects after each drop, every 5 seconds or so.
    ASSERT_TRUE(WaitUntil([&] { return Count(Engine(), "tray< PING") >= 1 && Count(Engine(), "# tray connected") >= 3; },
                          30s))
        << Engine();
    EXPECT_TRUE(tray.running());
    EXPECT_EQ(Count(Engine(), "tray< qbubrqje"), Count(Engine(), "# tray connected"));
    // The half-sent refresh was never a line.
    EXPECT_EQ(twtest::ReadFile(m->host("debug.log")).find("[ZODUVI] Refresh"), std::string::npos);
}

TEST_F(TrayDesktop, IconClicksOpenTheConsoleAndTheMenu)
{
    StartEngine("");
    tray = StartTray();
    ASSERT_TRUE(WaitUntil([&] { return IconShowsIdle(); })) << "no icon in the tray";
    Xdo({"mousemove", "628", "406", "click", "--repeat", "2", "--delay", "80", "1"});
    ASSERT_TRUE(WaitUntil([&] { return Starts().find("args=--startScreen=console") != std::string::npos; }))
        << Starts();
    EXPECT_NE(Starts().find("TidewellPlus.exe cwd=C:\\Program Files\\TidewellPlus\\Console show=1"), std::string::npos);
    // A right click opens the menu at the cursor; its third item is "Backup Files".
    Xdo({"mousemove", "628", "406", "click", "3"});
    std::this_thread::sleep_for(700ms);
    Xdo({"key", "Down", "Down", "Down", "Return"});
    EXPECT_TRUE(WaitUntil([&] { return Starts().find("args=--startScreen=backup") != std::string::npos; }))
        << Starts();
}

TEST_F(TrayDesktop, QuotaMarkerOpensTheConsoleAndIsDeleted)
{
    std::string marker = m->host("drive_c/Program Files/TidewellPlus/settings/qe");
    std::ofstream(marker) << "";
    tray = StartTray();
    ASSERT_TRUE(WaitUntil([&] { return Starts().find("args=--startScreen=quota_exceeded") != std::string::npos; }, 12s))
        << Starts();
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(TrayDesktop, SecondInstanceEndsAtOnceUnlessEnablingTheRunValue)
{
    tray = StartTray();
    ASSERT_TRUE(WaitUntil([&] { return IconShowsIdle(); }));
    second = StartTray();
    EXPECT_EQ(second.wait(10s), 0);
    EXPECT_TRUE(tray.running());
    // "enablerun" on version 6: the elevated copy writes the value, "1" is printed, and the tray starts.
    second = StartTray({"enablerun"}, "enablerun.log");
    std::string out = scratch + "/enablerun.log";
    EXPECT_TRUE(WaitUntil([&] { return twtest::ReadFile(out).find("\n1") != std::string::npos; }, 15s)) << twtest::ReadFile(out);
    EXPECT_TRUE(second.running());
    auto run = m->tool("reg", {"query", "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run",
                               "/v", "Traylet"});
    EXPECT_NE(run.out.find("C:\\Program Files\\TidewellPlus\\traylet.exe"), std::string::npos) << run.out;
}

TEST_F(TrayDesktop, IconComesBackWhenTheTrayHostRestarts)
{
    tray = StartTray();
    ASSERT_TRUE(WaitUntil([&] { return IconShowsIdle(); }));
    trayer.stop();
    ASSERT_TRUE(WaitUntil([&] { return !IconShowsIdle(); }, 10s));
    StartTrayHost();
    EXPECT_TRUE(WaitUntil([&] { return IconShowsIdle(); }, 15s)) << "the icon was not added again";
}

TEST_F(TrayDesktop, WithoutAnEngineTheTrayKeepsTrying)
{
    tray = StartTray();
    ASSERT_TRUE(WaitUntil([&] { return IconShowsIdle(); }));
    std::this_thread::sleep_for(3s);
    StartEngine("");
    EXPECT_TRUE(WaitUntil([&] { return Engine().find("tray< qbubrqje") != std::string::npos; }, 12s)) << Engine();
    EXPECT_TRUE(tray.running());
}

}  // namespace
