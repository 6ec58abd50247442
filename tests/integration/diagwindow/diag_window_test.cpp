// The diagnostic build of keelhost as a person runs it: its "Waiting..." box,
// its window with the menu and the accelerator, the About box, the exit that
// runs the shutdown; and the engine link's lines in its log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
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

class DiagWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "the engine's fixed port needs a private network (root)";
        m = std::make_unique<twtest::TestMachine>();
        exe = m->installDir() + "/keelhost-diag.exe";
        fs::copy_file(twtest::BuildBin("keelhost-diag.exe"), exe);
        scratch = m->host("scratch");
        fs::create_directories(scratch);
        fs::create_directories(m->installDir() + "/database");  // where the diagnostic build keeps its journal
    }
    void TearDown() override
    {
        diag.stop();
        engine.stop();
        desktop.reset();
    }

    // The text of its one log (UTF-16 little-endian).
    std::string Log() const
    {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(m->installDir() + "/logs", ec)) {
            std::string bytes = twtest::ReadFile(e.path());
            std::string text;  // ASCII messages here: the low byte of each unit
            for (size_t i = 0; i + 1 < bytes.size(); i += 2) text.push_back(bytes[i + 1] == 0 ? bytes[i] : '?');
            return text;
        }
        return {};
    }
    // The diagnostic build keeps its side files and markers in "settings".
    void NoEngineLaunch() const { std::ofstream(m->installDir() + "/settings/onlineengine.nolaunch") << ""; }
    bool Logged(const std::string& message) const { return Log().find("  " + message + "\r\n") != std::string::npos; }
    // Presses keys until `done` holds: a key pressed while the focus is still
    // on its way to the window it is meant for is lost, on a slow run.
    bool PressUntil(const std::vector<std::string>& keys, const std::function<bool()>& done)
    {
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::vector<std::string> args = {"key"};
            args.insert(args.end(), keys.begin(), keys.end());
            desktop->xdotool(args);
            if (WaitUntil(done, 2500ms)) return true;
        }
        return false;
    }

    std::unique_ptr<twtest::TestMachine> m;
    std::unique_ptr<twtest::Desktop> desktop;
    std::string exe, scratch;
    Child diag, engine;
};

TEST_F(DiagWindow, WaitsForItsBoxThenRunsItsWindowUntilExit)
{
    desktop = std::make_unique<twtest::Desktop>(scratch, 800, 500);
    ASSERT_TRUE(desktop->ok());
    diag = desktop->spawn({exe}, {"TW_MACHINE=" + m->dir()}, "diag.log");
    // A sanitized Qt program on a busy machine takes long to show its first window.
    ASSERT_TRUE(WaitUntil([&] { return desktop->hasWindow("Waiting..."); }, 60s))
        << "no \"Waiting...\" box: " << twtest::ReadFile(scratch + "/diag.log") << twtest::ReadFile(scratch + "/search.txt");
    // Nothing starts while the box waits.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(Logged("TallyFlt: Service initialized"));
    ASSERT_TRUE(PressUntil({"Return"}, [&] { return desktop->hasWindow("Service"); })) << "no window";
    EXPECT_TRUE(WaitUntil([&] { return Logged("TallyFlt: Service initialized"); })) << Log();

    // Alt+/ and Alt+? are the About command; OK and Cancel (Escape) close it.
    auto about = [&] { return desktop->hasWindow("About Service"); };
    auto noAbout = [&] { return !desktop->hasWindow("About Service"); };
    ASSERT_TRUE(PressUntil({"alt+slash"}, about));
    ASSERT_TRUE(PressUntil({"Return"}, noAbout));
    ASSERT_TRUE(PressUntil({"alt+question"}, about));
    ASSERT_TRUE(PressUntil({"Escape"}, noAbout));

    // File > Exit destroys the window; the shutdown runs and the program ends with 0.
    // Slowly: the menu must be open before its item is chosen; a menu left open by a try before is closed first.
    EXPECT_TRUE(PressUntil({"--delay", "700", "Escape", "alt+f", "x"}, [&] { return !desktop->hasWindow("Service"); }));
    EXPECT_EQ(diag.wait(30s), 0) << twtest::ReadFile(scratch + "/diag.log");
    EXPECT_FALSE(desktop->hasWindow("Service"));
}

TEST_F(DiagWindow, EngineLinkLinesAreLogged)
{
    // No desktop: the box cannot show, the startup goes on at once.
    NoEngineLaunch();
    engine = twtest::Spawn({twtest::BuildBin("engine-sim"), "--log", scratch + "/engine.log"}, {},
                           scratch + "/engine.out");
    diag = twtest::Spawn({"env", "-u", "DISPLAY", "TW_MACHINE=" + m->dir(), exe}, {}, scratch + "/diag.log");
    // The link's first attempt comes after its first wait and its connect pause, 20 seconds each.
    ASSERT_TRUE(WaitUntil([&] { return Logged("Received line: connect ok"); }, 60s)) << Log();
    EXPECT_TRUE(Logged("TallyFlt: Engine Comm reconnecting"));
    EXPECT_TRUE(Logged("Sentline: isdriver version=1.5"));
    EXPECT_FALSE(Logged("TallyFlt: Could not init engine communication"));
}

TEST_F(DiagWindow, FailedEngineConnectionIsLogged)
{
    NoEngineLaunch();
    diag = twtest::Spawn({"env", "-u", "DISPLAY", "TW_MACHINE=" + m->dir(), exe}, {}, scratch + "/diag.log");
    // Nothing listens: connection refused (10061).
    EXPECT_TRUE(WaitUntil([&] { return Logged("TallyFlt: WSAConnect failed, WSAGetLastError is 10061"); }, 60s)) << Log();
    EXPECT_TRUE(Logged("TallyFlt: Engine Comm reconnecting"));
}

}  // namespace
