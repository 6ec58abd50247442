// CommandLineToArgvW: the layer's command-line splitter as programs call it.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "test_machine.h"
#include "tw/text.h"

namespace {

// The arguments of `line`, or {"<failed>"}; the block is freed as callers do.
std::vector<std::u16string> Split(const char16_t* line)
{
    int n = -1;
    LPWSTR* argv = CommandLineToArgvW(line, &n);
    if (!argv) return {u"<failed>"};
    std::vector<std::u16string> out(argv, argv + n);
    EXPECT_EQ(argv[n], nullptr);
    EXPECT_EQ(LocalFree(argv), nullptr);
    return out;
}

TEST(CommandLineToArgv, SplitsTheWindowsWay)
{
    struct Case {
        const char16_t* line;
        std::vector<std::u16string> args;
    } cases[] = {
        {u"prog", {u"prog"}},
        {u"prog  a   b ", {u"prog", u"a", u"b"}},
        {u"\"C:\\Program Files\\x.exe\" --log", {u"C:\\Program Files\\x.exe", u"--log"}},
        {u"C:\\Program Files\\x.exe", {u"C:\\Program", u"Files\\x.exe"}},  // unquoted: no guessing
        {u"\"C:\\dir\\\" a", {u"C:\\dir\\", u"a"}},      // the program's quotes escape nothing
        {u"p \"a b\" c", {u"p", u"a b", u"c"}},
        {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},          // 2n backslashes + quote: n, quote toggles
        {u"p \"a\\\\\" b", {u"p", u"a\\", u"b"}},        // ... and the quote closes
        {u"p a\\\"b", {u"p", u"a\"b"}},                   // 2n+1: n and a literal quote
        {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
        {u"p a\\\\b", {u"p", u"a\\\\b"}},                 // backslashes without a quote stay
        {u"p \"a\"\"b\"", {u"p", u"a\"b"}},               // "" inside quotes is one quote
        {u"p \"x \"\"y\"\" z\"", {u"p", u"x \"y\" z"}},
        {u"p \"\"", {u"p", u""}},                         // an empty quoted argument is kept
        {u"p\ta", {u"p", u"a"}},
        {u"p a;rm -rf /", {u"p", u"a;rm", u"-rf", u"/"}}, // no shell: separators are text
        {u"\"C:\\a b", {u"C:\\a b"}},                   // an unclosed quote runs to the end
        {u"p \"a b", {u"p", u"a b"}},
        {u"  prog a", {u"", u"prog", u"a"}},              // blanks first: the program's name is empty
        {u"\t\"a b\"", {u"", u"a b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Split(c.line), c.args) << tw::narrow(c.line);
}

TEST(CommandLineToArgv, NoCommandLineIsTheProgramAloneAndNoCountIsRefused)
{
    WCHAR self[4096];
    DWORD n = GetModuleFileNameW(nullptr, self, 4096);
    ASSERT_GT(n, 0u);
    const std::vector<std::u16string> alone{std::u16string(self, n)};
    EXPECT_EQ(Split(u""), alone);
    EXPECT_EQ(Split(nullptr), alone);

    SetLastError(0);
    EXPECT_EQ(CommandLineToArgvW(u"a b", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// The entry of a wWinMain program joins its host arguments into the line
// Windows would hand it: split again, they are the same arguments.
TEST(CommandLineToArgv, AWinMainProgramGetsItsArgumentsBack)
{
    const std::vector<std::string> args = {"plain", "a b", "", "trailing\\", "in \"quotes\"", "a\\\"b", "c:\\dir\\",
                                           "tab\there", "x\\\\\"y z"};
    std::vector<std::string> argv{twtest::BuildBin("argv-probe")};
    argv.insert(argv.end(), args.begin(), args.end());
    twtest::RunResult r = twtest::Run(argv);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::string want;
    for (const std::string& a : args) want += "[" + a + "]\n";
    EXPECT_EQ(r.out, want);
}

}  // namespace
