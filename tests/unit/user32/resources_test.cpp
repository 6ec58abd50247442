// The resource compiler and the readers of what it writes: the fixture
// script (fixture.rc) is compiled into this program by twrc, as a module's
// script is, and read back through the Windows calls.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture_ids.h"
#include "fixture_window.h"
#include "scratch_machine.h"
#include "test_machine.h"

namespace {

// Menus and accelerator tables are checked as whole byte strings: append and utf16 build the
// expected bytes by hand, and resourceBytes reads the real ones from the running program. Strings
// and key presses go through the loading and translating calls instead, and the dialog template is
// walked field by field with a cursor. The compiler tests run twrc as a separate process in a
// scratch directory and judge its exit code, its output and the files it leaves. A resource that
// is not found comes back as an empty vector, so it shows up as a failed comparison.
std::vector<BYTE> resourceBytes(LPCWSTR name, LPCWSTR type)
{
    HRSRC found = FindResourceW(nullptr, name, type);
    if (!found) return {};
    const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
    return std::vector<BYTE>(data, data + SizeofResource(nullptr, found));
}

// Writes the low byte of each unit first, as resources store text: u"&" becomes 26 00, then 00 00
// for the end. An empty string still gives the two zero bytes, which a menu separator needs.
std::vector<BYTE> utf16(const char16_t* s, bool nul = true)
{
    std::vector<BYTE> out;
    for (; *s; ++s) out.insert(out.end(), {BYTE(*s & 0xFF), BYTE(*s >> 8)});
    if (nul) out.insert(out.end(), {0, 0});
    return out;
}

// Each number becomes one 16-bit word, low byte first, and higher bits are dropped: IDM_OPEN, 201,
// becomes C9 00. Four numbers thus make the eight bytes of one accelerator entry.
void append(std::vector<BYTE>& to, std::initializer_list<int> words)
{
    for (int w : words) to.insert(to.end(), {BYTE(w & 0xFF), BYTE((w >> 8) & 0xFF)});
}

void append(std::vector<BYTE>& to, const std::vector<BYTE>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// Strings are stored in blocks of sixteen: number n lies in block n / 16 + 1 at place n % 16. So
// 15 is the last place of block 1, 16 the first of block 2, and 33 the second of block 3.
TEST(Resources, StringsAreFoundByNumberAcrossTheirBlocks)
{
    struct Case {
        UINT id;
        const char16_t* text;
    } cases[] = {
        {IDS_FIRST, u"first"},
        {IDS_LAST_OF_BLOCK, u"last of its block"},
        {IDS_NEXT_BLOCK, u"next block"},
        {IDS_QUOTED, u"say \"hi\"\tthen go"},
        {IDS_ACCENTED, u"caf\u00e9 \u2615"},
        {40, u"variant"},  // the script's #if saw FIXTURE_VARIANT from the command line
    };
    for (const Case& c : cases) {
        WCHAR buffer[64];
        int n = LoadStringW(nullptr, c.id, buffer, 64);
        EXPECT_EQ(std::u16string(buffer), c.text) << c.id;
        EXPECT_EQ(n, int(std::u16string(c.text).size())) << c.id;
    }

    // Room for four characters and the terminator: the text is cut to fit, and the return value
    // counts what was copied, not the full length.
    WCHAR small[5];
    EXPECT_EQ(LoadStringW(nullptr, IDS_NEXT_BLOCK, small, 5), 4);
    EXPECT_EQ(std::u16string(small), u"next");

    // An empty place inside a block, a block that does not exist, the other variant's string.
    for (UINT missing : {UINT(IDS_EMPTY_NEIGHBOUR), UINT(1000), UINT(41)}) {
        // The old text and the cleared error code show that the call itself empties the buffer and
        // sets an error. Numbers 35 and 41 fall in block 3, which exists because of 33, 34 and 40;
        // 1000 would need block 63.
        WCHAR buffer[8] = u"junk";
        SetLastError(0);
        EXPECT_EQ(LoadStringW(nullptr, missing, buffer, 8), 0) << missing;
        EXPECT_EQ(buffer[0], 0) << missing;
        EXPECT_NE(GetLastError(), 0u) << missing;
    }
}

TEST(Resources, MenuAndAcceleratorsHaveTheWindowsLayout)
{
    // MF_POPUP 0x10, MF_END 0x80, MF_GRAYED 0x01; items carry their id, popups do not.
    std::vector<BYTE> menu;
    // The header is a version and an offset, both zero; the items follow directly, depth first.
    append(menu, {0, 0});
    append(menu, {0x10});
    append(menu, utf16(u"&File"));
    append(menu, {0, IDM_OPEN});
    append(menu, utf16(u"&Open"));
    // A separator is an ordinary item with no flags, number 0 and empty text.
    append(menu, {0, 0});
    append(menu, utf16(u""));
    append(menu, {0x11});
    append(menu, utf16(u"&Recent"));
    // Nesting is told only by the end flag. 0x81 is grayed plus last, so it closes "&Recent" and
    // the next item belongs to "&File" again; the 0x80 on "E&xit" closes that, and the one on
    // "&Help" closes the menu bar.
    append(menu, {0x81, 0});
    append(menu, utf16(u"none"));
    append(menu, {0x80, IDM_EXIT});
    append(menu, utf16(u"E&xit"));
    append(menu, {0x80, IDM_HELP});
    append(menu, utf16(u"&Help"));
    EXPECT_EQ(resourceBytes(MAKEINTRESOURCEW(IDR_MAIN), RT_MENU), menu);

    // flags, key, command, padding; the last entry's flags carry 0x80. A
    // control character for "^O", the capital for a VIRTKEY letter.
    std::vector<BYTE> accels;
    append(accels, {FALT, '?', IDM_HELP, 0});
    // Control with a letter gives the letter's place in the alphabet: O is the 15th, so 0x0F. The
    // entry needs no FCONTROL flag, as the character already says it.
    append(accels, {0, 0x0F, IDM_OPEN, 0});
    append(accels, {FVIRTKEY | FCONTROL, 'X', IDM_EXIT, 0});
    append(accels, {FVIRTKEY | 0x80, 0x74, IDM_OPEN, 0});
    EXPECT_EQ(resourceBytes(MAKEINTRESOURCEW(IDR_MAIN), RT_ACCELERATOR), accels);
}

// Needs no lock: TranslateAcceleratorW sends WM_COMMAND straight to the window procedure, on the
// test's own thread, before it returns.
UINT g_lastCommand;

LRESULT CALLBACK recordCommands(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    // The low word is the command number; the high word tells where the command came from and is 1
    // for an accelerator.
    if (msg == WM_COMMAND) g_lastCommand = LOWORD(wp);
    return DefWindowProcW(hwnd, msg, wp, lp);
}

TEST(Resources, AcceleratorsTurnKeysIntoTheirCommands)
{
    HWND window = fixtureWindow(u"AccelFixture", recordCommands);
    ASSERT_NE(window, nullptr);
    HACCEL table = LoadAcceleratorsW(nullptr, MAKEINTRESOURCEW(IDR_MAIN));
    ASSERT_NE(table, nullptr);

    struct Case {
        UINT message;
        WPARAM key;
        UINT command;  // 0: not an accelerator
    } cases[] = {
        {WM_SYSCHAR, '?', IDM_HELP}, {WM_CHAR, '?', 0},       {WM_CHAR, 0x0F, IDM_OPEN},
        {WM_KEYDOWN, 0x74, IDM_OPEN}, {WM_KEYUP, 0x74, 0},    {WM_KEYDOWN, 'X', IDM_EXIT},
        {WM_CHAR, 'x', 0},            {WM_SYSKEYDOWN, 0x74, 0},
    };
    for (const Case& c : cases) {
        g_lastCommand = 0;
        MSG m{};
        m.hwnd = window;
        m.message = c.message;
        m.wParam = c.key;
        EXPECT_EQ(TranslateAcceleratorW(window, table, &m), c.command ? 1 : 0) << c.message << " " << c.key;
        EXPECT_EQ(g_lastCommand, c.command) << c.message << " " << c.key;
    }
    MSG m{};
    m.message = WM_SYSCHAR;
    m.wParam = '?';
    EXPECT_EQ(TranslateAcceleratorW(window, reinterpret_cast<HACCEL>(&m), &m), 0) << "not a loaded table";
    EXPECT_EQ(LoadAcceleratorsW(nullptr, MAKEINTRESOURCEW(IDR_MAIN + 1)), nullptr);
    DestroyWindow(window);
}

TEST(Resources, DialogTemplateCarriesEachControlWithItsStyle)
{
    std::vector<BYTE> d = resourceBytes(MAKEINTRESOURCEW(IDR_MAIN), RT_DIALOG);
    // The fixed part up to the size of the dialog takes 26 bytes: 2 + 2 + 4 + 4 + 4 + 2 + 8. A
    // missing dialog stops the test here.
    ASSERT_GT(d.size(), 26u);
    size_t at = 0;
    // Past the end it yields 0 but still moves on, so a template that is too short fails the
    // comparisons and the final position check instead of reading outside the vector.
    auto word = [&] {
        WORD v = 0;
        if (at + 2 <= d.size()) std::memcpy(&v, &d[at], 2);
        at += 2;
        return v;
    };
    auto dword = [&] { return DWORD(word()) | (DWORD(word()) << 16); };
    auto text = [&] {
        std::u16string s;
        for (WORD c = word(); c && at <= d.size(); c = word()) s.push_back(c);
        return s;
    };
    // Version 1 followed by 0xFFFF marks the extended template, whose field order and sizes differ
    // from the plain one.
    EXPECT_EQ(word(), 1);
    EXPECT_EQ(word(), 0xFFFF);
    dword();
    dword();
    constexpr DWORD DS_MODALFRAME = 0x80, DS_SETFONT = 0x40;
    // DS_SETFONT matters to the reading below: the font fields after the caption exist only when
    // it is set.
    EXPECT_EQ(dword(), DWORD(DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT));
    WORD count = word();
    ASSERT_EQ(count, 6);
    // Braces evaluate their elements from left to right, so the four reads happen in file order;
    // function arguments would not promise that.
    EXPECT_EQ((std::vector<WORD>{word(), word(), word(), word()}), (std::vector<WORD>{10, 20, 200, 60}));
    EXPECT_EQ(word(), 0);  // no menu
    EXPECT_EQ(word(), 0);  // the dialog class
    EXPECT_EQ(text(), u"About the fixture");
    EXPECT_EQ(word(), 8);
    // Skips the font's weight (two bytes), italic flag and character set (one each).
    at += 4;
    EXPECT_EQ(text(), u"MS Shell Dlg");

    constexpr DWORD WS_GROUP = 0x00020000L, WS_TABSTOP = 0x00010000L, SS_NOPREFIX = 0x80;
    struct Control {
        WORD cls;
        DWORD style;
        DWORD id;
        std::u16string title;  // "#n" for a number
    } expected[] = {
        {0x82, WS_CHILD | WS_VISIBLE | 3, DWORD(-1), u"#200"},
        {0x82, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_NOPREFIX, DWORD(-1), u"left"},
        {0x82, WS_CHILD | WS_VISIBLE | WS_GROUP | 1, DWORD(-1), u"centre"},
        {0x82, WS_CHILD | WS_VISIBLE | 2, DWORD(-1), u"right"},
        {0x80, WS_CHILD | WS_VISIBLE | WS_TABSTOP, IDCANCEL, u"Cancel"},
        {0x80, WS_CHILD | WS_VISIBLE | WS_TABSTOP | 1, IDOK, u"OK"},
    };
    for (const Control& c : expected) {
        // Each control starts at a multiple of four from the start of the template: 26 would move
        // to 28, and 28 stays.
        at = (at + 3) & ~size_t(3);
        dword();
        dword();
        EXPECT_EQ(dword(), c.style) << std::string(c.title.begin(), c.title.end());
        at += 8;
        EXPECT_EQ(dword(), c.id);
        EXPECT_EQ(word(), 0xFFFF);
        EXPECT_EQ(word(), c.cls);
        std::u16string title;
        // A title that starts with 0xFFFF is a number in the next word, as for the icon's 200;
        // otherwise it is text with a terminator.
        if (d[at] == 0xFF && d[at + 1] == 0xFF) {
            word();
            for (char ch : std::to_string(word())) title.push_back(ch);
            title = u"#" + title;
        } else {
            title = text();
        }
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(word(), 0);
    }
    // Nothing may follow the last control, not even padding.
    EXPECT_EQ(at, d.size());
}

// What twrc says about scripts it cannot compile: the place and the reason,
// exit code 1, and no output file.
TEST(ResourceCompiler, RefusesWhatItCannotReadAndSaysWhere)
{
    twtest::ScratchMachine scratch("tw-rc", twtest::ScratchMachine::Layout::Empty);
    struct Case {
        const char* script;
        const char* message;
    } cases[] = {
        {"1 BITMAP \"a.bmp\"\n", "script.rc:1: BITMAP resources are not supported"},
        {"1 ICON \"missing.ico\"\n", "script.rc:1: cannot find missing.ico"},
        {"1 ICON \"not-an-icon.ico\"\n", "not-an-icon.ico is not an icon file"},
        {"#include \"absent.h\"\n", "script.rc:1: cannot find absent.h"},
        {"#ifdef X\n1 RCDATA \"a\"\n", "#if without #endif"},
        {"#endif\n", "script.rc:1: #endif without #if"},
        {"STRINGTABLE\nBEGIN\n 1 \"one\n", "script.rc:3: text without its closing quote"},
        {"STRINGTABLE\nBEGIN\n 1 \"one\"\n 1 \"again\"\nEND\n", "script.rc:4: string 1 is defined twice"},
        {"1 DIALOGEX 0, 0, 10, 10\nBEGIN\n CONTROL \"x\", 1, \"Button\", 0, 0, 0, 1, 1\nEND\n",
         "script.rc:3: control kind CONTROL is not supported"},
        {"1 DIALOGEX 0, 0, 10, 10\nSTYLE WS_NO_SUCH_STYLE\nBEGIN\nEND\n", "script.rc:2: unknown name WS_NO_SUCH_STYLE"},
        {"1 MENU\nBEGIN\n POPUP \"&File\"\n BEGIN\n  LTEXT \"x\"\n END\nEND\n", "script.rc:5: a menu item expected"},
        {"1 ACCELERATORS\nBEGIN\n \"ab\", 2\nEND\n", "script.rc:3: one character expected"},
        {"1 ACCELERATORS\nBEGIN\nEND\n", "an accelerator table without entries"},
        {"70000 RCDATA \"a\"\n", "script.rc:1: a resource number lies outside 0..65535"},
        {"1 VERSIONINFO\nBEGIN\n BLOCK \"x\"\n BEGIN\n", "VERSIONINFO without its END"},
        {"WHAT\n", "script.rc:1: "},
    };
    const std::string dir = scratch.dir();
    std::ofstream(dir + "/a") << "bytes";
    // The file exists, so the refusal has to come from its content and not from the search for it.
    std::ofstream(dir + "/not-an-icon.ico") << "GIF89a";
    for (const Case& c : cases) {
        std::ofstream(dir + "/script.rc", std::ios::trunc) << c.script;
        // An output file left by an earlier case would make the last check fail for the wrong
        // script.
        std::remove((dir + "/out.cpp").c_str());
        twtest::RunResult r = twtest::Run({twtest::BuildBin("twrc"), dir + "/script.rc", dir + "/out.cpp"});
        EXPECT_EQ(r.exitCode, 1) << c.script;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.script << "\n" << r.out;
        EXPECT_FALSE(std::ifstream(dir + "/out.cpp")) << c.script;
    }
}

// The build compiles a script again when a header or a file it names
// changes: twrc lists them, those of the taken #if branch only.
TEST(ResourceCompiler, DependencyFileListsWhatTheScriptRead)
{
    twtest::ScratchMachine scratch("tw-rc", twtest::ScratchMachine::Layout::Empty);
    const std::string dir = scratch.dir();
    std::filesystem::create_directories(dir + "/gen");
    std::ofstream(dir + "/ids.h") << "#define IDR_DATA 5\n";
    std::ofstream(dir + "/gen/data file.bin") << "bytes";
    // UNSET is not defined, so the missing header must be neither opened nor listed.
    std::ofstream(dir + "/script.rc") << "#include \"ids.h\"\n#ifdef UNSET\n#include \"absent.h\"\n#endif\n"
                                         "IDR_DATA RCDATA \"data file.bin\"\n";
    twtest::RunResult r = twtest::Run({twtest::BuildBin("twrc"), dir + "/script.rc", dir + "/out.cpp", "-I",
                                       dir + "/gen", "--depfile", dir + "/out.d"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The space is escaped because make would otherwise read two file names.
    EXPECT_EQ(twtest::ReadFile(dir + "/out.d"), dir + "/out.cpp: \\\n  " + dir + "/script.rc \\\n  " + dir +
                                                    "/ids.h \\\n  " + dir + "/gen/data\\ file.bin\n");
}

}  // namespace
