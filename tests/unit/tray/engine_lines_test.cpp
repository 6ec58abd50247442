// The tray's handling of engine lines, on the real form (Qt without a
// display) over a provisioned machine: each line's effect on the tray state,
// the animation switch in the registry, the line cutting of the reader.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <string>
#include <vector>

#include "MainTrayletForm.h"
#include "NotificationForm.h"
#include "SocketReaderThread.h"
#include "shell_host.h"
#include "test_machine.h"

namespace {


// What a line can change on the form, compared as a whole, so a line that also disturbs a field it
// has no business with fails too.
struct State {
    int refreshMinLength;
    bool animating;
    std::string title, text;
    bool pending, balloonTimer;
    bool operator==(const State&) const = default;
};

// Lets gtest print both states in words when a comparison fails, instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const State& s)
{
    return os << "{min " << s.refreshMinLength << ", anim " << s.animating << ", title '" << s.title << "', text '"
              << s.text << "', pending " << s.pending << ", timer " << s.balloonTimer << "}";
}

// The machine and the QApplication are made once and shared by the suite, while every test gets a
// new form. Registry values and the log therefore carry over from test to test, but form state
// does not.
class TrayLines : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        machine = new twtest::TestMachine();
        machine->pointLayer();
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // QApplication keeps references to argc and argv, so they must live as long as it does;
        // locals would dangle once this function returns. The platform variable above has to be
        // set before the application is constructed, as Qt picks its platform plugin there.
        static int argc = 1;
        static char name[] = "traylet.exe";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        machine->writeSetting("debugprint", "1");
    }

    void SetUp() override
    {
        // Puts the switch back to a value that allows animation, whatever an earlier test left in
        // the registry.
        SetNotify("0");
        form = new TMainTrayletForm();
    }
    void TearDown() override { delete form; }

    // Writes the animation switch, or deletes it when value is null. The /f keeps reg from asking
    // for confirmation, which would stall the run.
    static void SetNotify(const char* value)
    {
        const std::string key = "HKLM\\Software\\WOW6432Node\\TWZaveduVoreva";
        if (value) machine->tool("reg", {"add", key, "/v", "TrayletNotify", "/d", value, "/f"});
        else machine->tool("reg", {"delete", key, "/v", "TrayletNotify", "/f"});
    }

    State Now() const
    {
        return State{form->refreshMinLength, form->animateTrayTimer.isActive(), form->balloonTitle, form->balloonText,
                     form->balloonPending, form->balloonTimer.isActive()};
    }

    static inline twtest::TestMachine* machine = nullptr;
    static inline QApplication* app = nullptr;
    TMainTrayletForm* form = nullptr;
};

TEST_F(TrayLines, EachLineDoesWhatItsRuleSays)
{
    const std::string longText(300, 'x');
    // The lines go to a new form in order, and expected is the state after the last one. A new
    // form has pending true, so only the acknowledgement rows expect false. The numeric rows skip
    // one separator of any kind after the keyword, while display_message takes its text directly:
    // "display_messageHello" shows "Hello". The backup keywords need at least one character after
    // them, hence "backupstarted:" in rows that want the animation running.
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        State expected;
    } cases[] = {
        {"minimum after a blank", {"ifolder_path_length 12"}, {12, false, "", "", true, false}},
        {"any separator, any case", {"IFOLDER_PATH_LENGTH:34"}, {34, false, "", "", true, false}},
        {"negative minimum", {"ifolder_path_length=-5"}, {-5, false, "", "", true, false}},
        {"letters keep the old value", {"ifolder_path_length 12", "ifolder_path_length abc"}, {12, false, "", "", true, false}},
        {"a carriage return makes no number", {"ifolder_path_length 12", "ifolder_path_length 7\r"}, {12, false, "", "", true, false}},
        {"too big for the number", {"ifolder_path_length 99999999999"}, {0, false, "", "", true, false}},
        {"keyword alone is too short", {"ifolder_path_length"}, {0, false, "", "", true, false}},
        {"backupstarted alone is too short", {"backupstarted"}, {0, false, "", "", true, false}},
        {"backupstarted with one character", {"backupstarted:"}, {0, true, "", "", true, false}},
        {"finished in capitals", {"backupstarted:", "BACKUPFINISHED and more"}, {0, false, "", "", true, false}},
        {"backupfinished alone is too short", {"backupstarted:", "backupfinished"}, {0, true, "", "", true, false}},
        {"message balloon", {"display_messageHello"}, {0, false, "Tidewell Plus", "Hello", true, true}},
        {"message cut to the buffer", {"display_message" + longText}, {0, false, "Tidewell Plus", longText.substr(0, 255), true, true}},
        {"message keyword alone", {"display_message"}, {0, false, "", "", true, false}},
        {"update balloon stays", {"[service]updateavailable"},
         {0, false, "New update available for Tidewell Plus!", "To apply this update click here.", true, false}},
        {"update acknowledged", {"[service]updateavailable", "[Console]UserAcknowledgeUpdate"}, {0, false, "", "", false, false}},
        {"acknowledge withdraws a message balloon", {"display_messageHi", "[console]useracknowledgeupdate!"}, {0, false, "", "", false, false}},
        {"lines of no rule", {"gotoresult:1", "isconsole:1", "", "\x01\x02\xff", "refresh", "PING"}, {0, false, "", "", true, false}},
    };
    for (const Case& c : cases) {
        // A new form for each row, so no minimum, balloon or timer leaks into the next one.
        // TearDown deletes the last.
        delete form;
        form = new TMainTrayletForm();
        for (const std::string& line : c.lines) form->HandleEngineLine(line);
        EXPECT_EQ(Now(), c.expected) << c.what;
        // The interval matters only for a balloon that withdraws itself, after 12 seconds; the
        // update balloon runs no timer and waits for the acknowledgement.
        if (c.expected.balloonTimer) {
            EXPECT_EQ(form->balloonTimer.interval(), 12000) << c.what;
        }
    }
}

// One form serves all rows, so the switch must be read when the backup starts and not when the
// form is built. The value is compared whole: "11" animates although it begins with 1, and an
// empty value animates while a missing one does not.
TEST_F(TrayLines, AnimationRunsOnlyWhenTheSwitchHoldsSomethingOtherThanOne)
{
    struct Case {
        const char* value;  // null: no value
        bool animates;
    } cases[] = {{nullptr, false}, {"1", false}, {"0", true}, {"", true}, {"11", true}};
    for (const Case& c : cases) {
        SetNotify(c.value);
        // Stops the animation the previous row may have started, so the check below sees this
        // row's start only.
        form->HandleEngineLine("backupfinished.");
        form->HandleEngineLine("backupstarted ");
        EXPECT_EQ(form->animateTrayTimer.isActive(), c.animates) << (c.value ? c.value : "(none)");
    }
}

TEST_F(TrayLines, AnimationAlternatesTheFramesAndFinishingShowsTheIdlePicture)
{
    form->HandleEngineLine("backupstarted:");
    EXPECT_EQ(form->animationFrame, 1);  // the start's own modification showed the first frame
    // Called directly, so the test need not wait for the animation timer. The frame goes from 1
    // back to 0, as there are two.
    form->UpdateTrayIcon(TrayOperation::Modify);
    EXPECT_EQ(form->animationFrame, 0);
    form->HandleEngineLine("backupfinished:");
    EXPECT_EQ(form->animationFrame, 0);
    EXPECT_NE(form->Image1.handle, form->Image0A.handle);
    EXPECT_NE(form->Image0A.handle, form->Image1A.handle);
}

TEST_F(TrayLines, ShortRefreshPathsDoNotReachTheShell)
{
    std::string log = machine->host("debug.log");
    // The limit is inclusive. C:\Sync\folder\b.txt has 20 characters, equal to the minimum set
    // here, and still goes through, while the 13 of C:\Sync\a.txt do not.
    form->HandleEngineLine("ifolder_path_length 20");
    form->HandleEngineLine("refresh C:\\Sync\\a.txt");          // 13 characters
    form->HandleEngineLine("refresh C:\\Sync\\folder\\b.txt");  // 22 characters
    // The log belongs to the machine the whole suite shares, so the short path must not be used by
    // another test that could trace it; the check for its absence would then fail.
    std::string traces = twtest::ReadFile(log);
    EXPECT_NE(traces.find("[ZODUVI] Refresh"), std::string::npos);
    EXPECT_EQ(traces.find("C:\\Sync\\a.txt"), std::string::npos);
    EXPECT_NE(traces.find("C:\\Sync\\folder\\b.txt"), std::string::npos);
    EXPECT_NE(traces.find("[ZODUVI] Refresh Sent"), std::string::npos);
}

TEST_F(TrayLines, RefreshReachesTheSessionsShell)
{
    twtest::ShellHost shell(machine->dir(), {});
    // Waits until the shell listens, since a notice sent earlier could find no receiver. A new
    // form's minimum is 0, so the path's length plays no part here.
    ASSERT_NE(shell.waitFor("listening for change notices"), std::string::npos) << shell.text();
    form->HandleEngineLine("refresh C:\\Sync\\report.doc");
    EXPECT_NE(shell.waitFor("notice updateitem C:\\Sync\\report.doc"), std::string::npos) << shell.text();
}

TEST(TrayReader, CutsLinesAtLineFeedsOnly)
{
    // Reads are the chunks in the order they arrive, lines what must be handed out, and rest what
    // must stay in the buffer. The carriage return that stays on a line is why the rule for
    // "ifolder_path_length 7\r" above matters. The row with a zero byte gives explicit lengths,
    // because a string built from a plain literal would end at that byte.
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::string> lines;
        std::string rest;
    } cases[] = {
        {{"backupsta", "rted:\n"}, {"backupstarted:"}, ""},                // split across two reads
        {{"a\nb\n"}, {"a", "b"}, ""},                                       // two in one read, in order
        {{"a\n\nb"}, {"a", ""}, "b"},                                       // an empty line; a partial one waits
        {{"gotoresult:0\r\n"}, {"gotoresult:0\r"}, ""},                     // a carriage return stays
        {{std::string("x\0y\n", 4)}, {std::string("x\0y", 3)}, ""},         // not text at all
    };
    for (const Case& c : cases) {
        // Kept across the reads of a case, because CutLines removes only finished lines. After
        // "backupsta" nothing is handed out; "rted:\n" then completes "backupstarted:" and leaves
        // the buffer empty.
        std::string buffer;
        std::vector<std::string> got;
        for (const std::string& r : c.reads) {
            buffer += r;
            TSocketReaderThread::CutLines(buffer, [&](const std::string& l) { got.push_back(l); });
        }
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(buffer, c.rest);
    }
}

}  // namespace

namespace {

// The taskbar's rectangle spans the full screen along its edge, so it also gives the far corner.
// At the bottom the window goes to 1024 - 308 = 716 and 728 - 99 = 629; on the right to 964 - 308
// = 656 and 768 - 99 = 669. With the bar on top or on the left, its inner edge, 40 or 60, is the
// window's own top or left.
TEST(NotificationPlace, SitsInTheCornerNextToTheTaskbar)
{
    // A 308 x 99 window against taskbars on each edge of a 1024 x 768 screen.
    struct Case {
        unsigned edge;
        long l, t, r, b;
        int left, top;
    } cases[] = {
        {ABE_BOTTOM, 0, 728, 1024, 768, 1024 - 308, 728 - 99},
        {ABE_TOP, 0, 0, 1024, 40, 1024 - 308, 40},
        {ABE_LEFT, 0, 0, 60, 768, 60, 768 - 99},
        {ABE_RIGHT, 964, 0, 1024, 768, 964 - 308, 768 - 99},
    };
    for (const Case& c : cases) {
        NoticePlace p = NotificationPlace(c.edge, c.l, c.t, c.r, c.b, 308, 99);
        EXPECT_EQ(p.left, c.left) << c.edge;
        EXPECT_EQ(p.top, c.top) << c.edge;
    }
}

}  // namespace
