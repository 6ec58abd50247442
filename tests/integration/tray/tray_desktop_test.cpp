// traylet on a real X desktop of its own (Xvfb, openbox, trayer), against the
// stand-in engine on 127.0.0.1:9560 in a private network: the link, the lines
// the engine sends, bad input, the icon's clicks, the quota marker, a second
// instance and a tray host that restarts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop.h"
#include "test_machine.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using twtest::Child;
using twtest::WaitUntil;

// Fixture for tests that drive the tray through its visible effects: pixels, the engine's log and
// the record of started programs. Scratch lies inside the machine's folder, so m has to outlive
// the desktop and the processes that write there.
class TrayDesktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "the engine's fixed port needs a private network (root)";
        m = std::make_unique<twtest::TestMachine>();
        // One test looks for a line that must be missing from debug.log, which would prove little
        // with tracing off.
        m->writeSetting("debugprint", "1");
        m->tool("reg", {"add", "HKLM\\Software\\WOW6432Node\\TWZaveduVoreva", "/v", "TrayletNotify", "/d", "0", "/f"});
        scratch = m->host("scratch");
        // The pixel and mouse coordinates in this file are fixed numbers for this 640 x 420
        // screen; another size would move the icon away from them.
        desktop = std::make_unique<twtest::Desktop>(scratch, 640, 420);
        ASSERT_TRUE(desktop->ok()) << twtest::ReadFile(scratch + "/xvfb.log");
        desktop->startTrayHost();
    }

    // Runs after a skipped or failed SetUp too, when desktop may still be null. The processes stop
    // first, while the X server they draw on still exists.
    void TearDown() override
    {
        for (Child* c : {&second, &tray, &engine}) c->stop();
        desktop.reset();
    }

    // Returns once the engine's log says it is listening, so a tray started afterwards finds the
    // port open. The temporary stream closes at the end of its statement, so the script is
    // complete before the engine reads it. A failed ASSERT leaves this helper, not the calling
    // test.
    void StartEngine(const std::string& script)
    {
        std::ofstream(scratch + "/tray.script") << script;
        engine = twtest::Spawn({twtest::BuildBin("engine-sim"), "--tray-script", scratch + "/tray.script", "--log",
                        EngineLog()},
                       {}, scratch + "/engine.out");
        ASSERT_TRUE(WaitUntil([&] { return Engine().find("listening") != std::string::npos; }));
    }

    Child StartTray(const std::vector<std::string>& words = {}, const std::string& log = "tray.log")
    {
        std::vector<std::string> argv = {TrayExe()};
        argv.insert(argv.end(), words.begin(), words.end());
        return desktop->spawn(argv, {"TW_MACHINE=" + m->dir()}, log);
    }

    std::string TrayExe() const { return m->host("drive_c/Program Files/TidewellPlus/traylet.exe"); }
    std::string EngineLog() const { return scratch + "/engine.log"; }
    std::string Engine() const { return twtest::ReadFile(EngineLog()); }
    std::string Starts() const { return twtest::ReadFile(m->host("standins.log")); }
    // Counts overlapping matches, since the search resumes one character after each hit: "aa" is
    // found twice in "aaa".
    int Count(const std::string& text, const std::string& what) const
    {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

    // The tray icon sits in the bottom-right corner: a blue badge when idle
    // (the pixel left of its white arrow).
    bool IconShowsIdle()
    {
        // Values are red, green, blue. The row is the middle of the 28-pixel taskbar: 420 - 14 =
        // 406.
        std::vector<int> p = desktop->pixel(623, 406);
        return p[2] > 150 && p[0] < 80;
    }
    // Green while a backup runs.
    bool IconShowsBackup()
    {
        // Blue below 120 here and above 150 for idle keep the two pictures apart; a value between
        // them counts as neither.
        std::vector<int> p = desktop->pixel(623, 406);
        return p[1] > 130 && p[0] < 80 && p[2] < 120;
    }

    std::unique_ptr<twtest::TestMachine> m;
    std::unique_ptr<twtest::Desktop> desktop;
    std::string scratch;
    Child engine, tray, second;
};

TEST_F(TrayDesktop, LinkIdentifiesKeepsAliveAndStartsTheBackupApplication)
{
    // Four lines but two starts: the third ends in a carriage return and the fourth carries 1
    // instead of 0.
    StartEngine("gotoresult:0\nISConsole:0\ngotoresult:0\r\nisconsole:1\n@expect PING\n");
    tray = StartTray();
    ASSERT_TRUE(WaitUntil([&] { return Engine().find("tray< PING") != std::string::npos; }, 15s))
        << Engine() << twtest::ReadFile(scratch + "/tray.log");
    std::string log = Engine();
    // A missing identification fails here too: find then gives npos, which is larger than the
    // position of the PING already seen.
    EXPECT_LT(log.find("tray< qbubrqje"), log.find("tray< PING"));
    // "gotoresult:0" and, in any case, "isconsole:0"; with a carriage return it is another line.
    ASSERT_TRUE(WaitUntil([&] { return Count(Starts(), "javaw.exe") == 2; })) << Starts();
    // The count has just reached two; the pause gives a wrong third start time to show up before
    // counting again.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Count(Starts(), "javaw.exe"), 2) << Starts();
    EXPECT_NE(Starts().find("javaw.exe cwd=C:\\Program Files\\TidewellPlus show=1 "
                            "args=-jar|C:\\Program Files\\TidewellPlus\\TWZaveduVoreva.jar\n"),
              std::string::npos)
        << Starts();
    EXPECT_TRUE(IconShowsIdle());
}

TEST_F(TrayDesktop, BadInputAndDroppedLinksNeverBringTheTrayDown)
{
    std::string longLine(200000, 'y');
    // Two closes make three connections. The first drops in the middle of a line, the second
    // brings control bytes, a 200000-character line and an unfinished refresh before it drops, and
    // the third has to reach a PING.
    StartEngine("@raw display_mess\n@close\n@connection\n@raw \\x00\\x01\\xff\\n\n" + longLine +
                "\nbackupstarted\n@raw refresh C:\\Sync\\half\n@close\n@connection\n@expect PING\n");
    tray = StartTray();
    // Three connections: the tray reconnects after each drop, every 5 seconds or so.
    ASSERT_TRUE(WaitUntil([&] { return Count(Engine(), "tray< PING") >= 1 && Count(Engine(), "# tray connected") >= 3; },
                          30s))
        << Engine();
    EXPECT_TRUE(tray.running());
    // One identification per connection, so a reconnected tray has to introduce itself again.
    EXPECT_EQ(Count(Engine(), "tray< qbubrqje"), Count(Engine(), "# tray connected"));
    // The half-sent refresh was never a line.
    EXPECT_EQ(twtest::ReadFile(m->host("debug.log")).find("[ZODUVI] Refresh"), std::string::npos);
}

TEST_F(TrayDesktop, IconClicksOpenTheConsoleAndTheMenu)
{
    StartEngine("");
    tray = StartTray();
    ASSERT_TRUE(WaitUntil([&] { return IconShowsIdle(); })) << "no icon in the tray";
    desktop->xdotool({"mousemove", "628", "406", "click", "--repeat", "2", "--delay", "80", "1"});
    ASSERT_TRUE(WaitUntil([&] { return Starts().find("args=--startScreen=console") != std::string::npos; }))
        << Starts();
    EXPECT_NE(Starts().find("TidewellPlus.exe cwd=C:\\Program Files\\TidewellPlus\\Console show=1"), std::string::npos);
    // A right click opens the menu at the cursor; its third item is "Backup Files".
    desktop->xdotool({"mousemove", "628", "406", "click", "3"});
    std::this_thread::sleep_for(700ms);
    // The first Down lands on the first item, so three of them reach the third.
    desktop->xdotool({"key", "Down", "Down", "Down", "Return"});
    EXPECT_TRUE(WaitUntil([&] { return Starts().find("args=--startScreen=backup") != std::string::npos; }))
        << Starts();
}

TEST_F(TrayDesktop, QuotaMarkerOpensTheConsoleAndIsDeleted)
{
    std::string marker = m->host("drive_c/Program Files/TidewellPlus/settings/qe");
    std::ofstream(marker) << "";
    // No engine runs in this test, so the marker has to work without a link.
    tray = StartTray();
    ASSERT_TRUE(WaitUntil([&] { return Starts().find("args=--startScreen=quota_exceeded") != std::string::npos; }, 12s))
        << Starts();
    // Checked without waiting: the marker must be gone by the time the console's start is
    // recorded.
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(TrayDesktop, SecondInstanceEndsAtOnceUnlessEnablingTheRunValue)
{
    tray = StartTray();
    // The first tray must be up before the second starts, or it would be open which of them counts
    // as the second instance.
    ASSERT_TRUE(WaitUntil([&] { return IconShowsIdle(); }));
    second = StartTray();
    EXPECT_EQ(second.wait(10s), 0);
    EXPECT_TRUE(tray.running());
    // "enablerun" on version 6: the elevated copy writes the value, "1" is printed, and the tray starts.
    second = StartTray({"enablerun"}, "enablerun.log");
    std::string out = scratch + "/enablerun.log";
    // The leading newline wants the 1 at the start of a later line, so a digit inside other output
    // does not match.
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
    desktop->stopTrayHost();
    // The icon must be seen to vanish first; otherwise the last wait could pass on the old
    // picture.
    ASSERT_TRUE(WaitUntil([&] { return !IconShowsIdle(); }, 10s));
    desktop->startTrayHost();
    EXPECT_TRUE(WaitUntil([&] { return IconShowsIdle(); }, 15s)) << "the icon was not added again";
}

TEST_F(TrayDesktop, WithoutAnEngineTheTrayKeepsTrying)
{
    tray = StartTray();
    ASSERT_TRUE(WaitUntil([&] { return IconShowsIdle(); }));
    std::this_thread::sleep_for(3s);
    StartEngine("");
    // With a retry about every 5 seconds, 12 seconds leave room for two attempts.
    EXPECT_TRUE(WaitUntil([&] { return Engine().find("tray< qbubrqje") != std::string::npos; }, 12s)) << Engine();
    EXPECT_TRUE(tray.running());
}

TEST_F(TrayDesktop, UpdateBalloonClickAsksForTheUpdateAndStartsTheBackupApplication)
{
    StartEngine("@sleep 6000\n[service]updateavailable\n@expect [TRAY]userRequiresUpdate\n");
    tray = StartTray();
    // In the engine's log "tray>" marks what was sent to the tray and "tray<" what came from it.
    ASSERT_TRUE(WaitUntil([&] { return Engine().find("tray> [service]updateavailable") != std::string::npos; }, 15s));
    // The balloon stands above the icon; a click on it.
    std::this_thread::sleep_for(1500ms);
    desktop->screenshot(scratch + "/balloon.png");
    desktop->xdotool({"mousemove", "560", "372", "click", "1"});
    EXPECT_TRUE(WaitUntil([&] { return Engine().find("tray< [TRAY]userRequiresUpdate") != std::string::npos; }))
        << Engine();
    EXPECT_TRUE(WaitUntil([&] {
        return Starts().find("args=-jar|C:\\Program Files\\TidewellPlus\\TWZaveduVoreva.jar|[TRAY]userRequiresUpdate") !=
               std::string::npos;
    })) << Starts();
}

TEST_F(TrayDesktop, AnimationOutlivesADroppedLinkUntilTheBackupFinishes)
{
    // The link drops right after the start notice, and the finish comes a second into the next
    // connection. That second is the window in which the green badge is checked after
    // reconnecting.
    StartEngine("@sleep 5500\nbackupstarted:\n@close\n@connection\n@sleep 1000\nbackupfinished:\n@expect PING\n");
    tray = StartTray();
    // While the backup runs the badge is green, through the reconnection.
    ASSERT_TRUE(WaitUntil([&] { return IconShowsBackup(); }, 15s));
    ASSERT_TRUE(WaitUntil([&] { return Count(Engine(), "# tray connected") >= 2; }, 15s)) << Engine();
    EXPECT_TRUE(IconShowsBackup());
    EXPECT_TRUE(WaitUntil([&] { return IconShowsIdle(); }, 15s)) << "the idle picture did not come back";
}

TEST_F(TrayDesktop, UpdateNoticeWindowSitsAboveTheTaskbarCorner)
{
    Child notice = desktop->spawn({twtest::BuildBin("notice-preview"), "20"}, {}, "notice.log");
    std::string geometry;
    bool placed = WaitUntil([&] {
        std::string file = scratch + "/geometry.txt";
        // Each try starts without the previous answer, so an old position cannot pass for a new
        // one.
        fs::remove(file);
        Child look = desktop->spawn(
            {"sh", "-c", "xdotool search --onlyvisible --name '^Tidewell Plus Update$' getwindowgeometry > " + file}, {},
            "geometry.log");
        look.wait(5s);
        look.stop();
        // Kept outside the lambda so that a failure shows the last position seen. The taskbar's
        // top is at 420 - 28 = 392, so a corner at 640,392 means a window 308 wide and 99 high.
        geometry = twtest::ReadFile(file);
        // The taskbar (trayer, 28 high) at the bottom right of 640 x 420: the window's corner meets its top right.
        return geometry.find("Position: 332,293") != std::string::npos;
    });
    notice.stop();
    EXPECT_TRUE(placed) << geometry;
}

TEST_F(TrayDesktop, MessageBalloonIsWithdrawnAfterTwelveSeconds)
{
    StartEngine("display_messageYour backup is done\n@expect PING\n");
    tray = StartTray();
    // The balloon stands above the icon, light on the dark screen.
    auto balloonShown = [&] {
        std::vector<int> p = desktop->pixel(628, 374);  // right of its text
        return p[0] > 200 && p[1] > 200 && p[2] > 180;
    };
    ASSERT_TRUE(WaitUntil(balloonShown, 15s));
    auto shown = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return !balloonShown(); }, 20s));
    // The cast drops fractions, so the bounds accept from 10 to just under 15 seconds, slack for
    // the polling at both ends.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - shown).count();
    EXPECT_GE(seconds, 10);
    EXPECT_LE(seconds, 14);
}

}  // namespace
