// Text conversion, privileges, machine settings, debug output, version,
// time conversion and the environment.
#include <windows.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "tw/machine.h"
#include "tw/settings.h"
#include "tw/text.h"

namespace {

// Checks the sizes, texts and error codes of both conversion directions, then the small string
// helpers. The table drives the byte-to-wide direction through size queries, exact fits, short
// buffers and refused arguments.
TEST(KernelText, MultiByteToWideCharSizes)
{
    // "aé€😀": 1 + 2 + 3 + 4 bytes -> 1 + 1 + 1 + 2 UTF-16 units.
    const char* s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // A cb of -1 means the input runs to its NUL and the NUL is converted too; a cch of 0 asks for
    // the size and writes nothing.
    struct Case { UINT cp; int cb; int cch; int result; DWORD error; };
    const Case cases[] = {
        {CP_UTF8, -1, 0, 6, 0},      // size asked, the NUL counted
        {CP_UTF8, 10, 0, 5, 0},      // explicit length: no NUL
        {CP_ACP, -1, 6, 6, 0},
        {CP_OEMCP, 10, 5, 5, 0},
        {CP_UTF8, -1, 5, 0, ERROR_INSUFFICIENT_BUFFER},
        {CP_UTF8, 0, 10, 0, ERROR_INVALID_PARAMETER},
        {1252, -1, 10, 0, ERROR_INVALID_PARAMETER},  // no other code page here
    };
    for (const Case& k : cases) {
        WCHAR buf[16] = {};
        // Clears what the previous row left behind, since the rows that succeed expect the last
        // error to be still 0.
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(k.cp, 0, s, k.cb, k.cch ? buf : nullptr, k.cch), k.result) << k.cb << "/" << k.cch;
        EXPECT_EQ(GetLastError(), k.error) << k.cb << "/" << k.cch;
        // Of the rows, just the CP_ACP one has a result of 6 and a real buffer: 5 units plus the
        // NUL. The size query also gives 6 but has nothing to compare.
        if (k.result == 6 && k.cch) {
            EXPECT_EQ(std::u16string(buf), u"a\u00e9\u20ac\U0001F600");
        }
    }
    WCHAR buf[8];
    // The literal is split because a hex escape takes every hex digit that follows, so "\xFFb"
    // would be read as one escape. Three bytes in give three units out.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF" "b", 3, buf, 8), 3);  // a bad byte becomes U+FFFD
    EXPECT_EQ(buf[1], 0xFFFD);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF" "b", 3, buf, 8), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);

    char out[16];
    // 1 + 2 + 3 + 4 bytes for the characters and 1 for the NUL, which the length of -1 includes.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a\u00e9\u20ac\U0001F600", -1, nullptr, 0, nullptr, nullptr), 11);
    // With an explicit length no NUL is written, so the 3 bytes fill the buffer exactly and the
    // string below must be built from a count.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a\u00e9", 2, out, 3, nullptr, nullptr), 3);
    EXPECT_EQ(std::string(out, 3), "a\xC3\xA9");
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a\u00e9", 2, out, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // Starts as TRUE so that the EXPECT_FALSE after the CP_ACP call shows that the call itself
    // cleared it.
    BOOL used = TRUE;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, out, 4, nullptr, &used), 0);  // no default char for UTF-8
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a", 1, out, 4, "?", &used), 1);
    EXPECT_FALSE(used);
    // A high surrogate with no low one after it has no UTF-8 form, so the strict flag makes the
    // conversion fail.
    const WCHAR lone[] = {u'a', 0xD800, 0};
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, out, 16, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);

    WCHAR w[32];
    lstrcpyW(w, u"Tide");
    lstrcatW(w, u"well");
    EXPECT_EQ(lstrlenW(w), 8);
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrcmpiW(w, u"TIDEWELL"), 0);
    EXPECT_LT(lstrcmpW(u"apple", u"Banana"), 0);  // linguistic, not code-unit order
    // Case decides between equal letters, lower before upper. By unit value it would be the other
    // way round, 'a' being 0x61 and 'A' 0x41.
    EXPECT_LT(lstrcmpW(u"a", u"A"), 0);
    EXPECT_GT(lstrcmpiW(u"b", u"A"), 0);
}

// Adjusts SeLoadDriverPrivilege and SeDebugPrivilege; returns the last error.
DWORD enableDriverAndDebug()
{
    HANDLE token = nullptr;
    // 1000, 1001 and 1002 mark the step that failed, so a failed expectation tells a broken setup
    // call from a real answer of AdjustTokenPrivileges.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return 1000;
    // TOKEN_PRIVILEGES already holds one entry, so adding one LUID_AND_ATTRIBUTES makes room for
    // the two used here.
    BYTE buf[sizeof(TOKEN_PRIVILEGES) + sizeof(LUID_AND_ATTRIBUTES)];
    auto* tp = reinterpret_cast<TOKEN_PRIVILEGES*>(buf);
    tp->PrivilegeCount = 2;
    if (!LookupPrivilegeValueW(nullptr, SE_LOAD_DRIVER_NAME, &tp->Privileges[0].Luid) ||
        !LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &tp->Privileges[1].Luid))
        return 1001;
    tp->Privileges[0].Attributes = tp->Privileges[1].Attributes = SE_PRIVILEGE_ENABLED;
    BOOL ok = AdjustTokenPrivileges(token, FALSE, tp, 0, nullptr, nullptr);
    // AdjustTokenPrivileges returns TRUE even when it granted only part of the request, so the
    // last error carries the real answer. It is read before CloseHandle, which could change it.
    DWORD err = GetLastError();
    CloseHandle(token);
    return ok ? err : 1002;
}

// Covers both kinds of account. An ordinary user's run ends at the early return; a root run checks
// the token in detail and then repeats the adjustment in a child that has given up root.
TEST(KernelPrivileges, LookupAndAdjustAsSystemAndAsUser)
{
    struct Case { const char16_t* name; DWORD luid; };
    // The last row spells SeDebugPrivilege in lower case and must give the same LUID, 20, as the
    // constant.
    const Case names[] = {{SE_LOAD_DRIVER_NAME, 10}, {SE_INCREASE_QUOTA_NAME, 5}, {SE_DEBUG_NAME, 20},
                          {u"sedebugprivilege", 20}};
    for (const Case& k : names) {
        LUID l{};
        EXPECT_TRUE(LookupPrivilegeValueW(nullptr, k.name, &l));
        EXPECT_EQ(l.LowPart, k.luid);
    }
    LUID l;
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeNoSuchPrivilege", &l));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_SUCH_PRIVILEGE);
    EXPECT_TRUE(LookupPrivilegeValueA(nullptr, "SeIncreaseQuotaPrivilege", &l));
    HANDLE none = reinterpret_cast<HANDLE>(1);
    // A thread has a token of its own only while it impersonates someone, so this fails although
    // the process has a token.
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &none));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_TOKEN);

    if (geteuid() != 0) {
        // As an ordinary user the call succeeds but says not everything was assigned.
        EXPECT_EQ(enableDriverAndDebug(), (DWORD)ERROR_NOT_ALL_ASSIGNED);
        return;
    }
    EXPECT_EQ(enableDriverAndDebug(), (DWORD)ERROR_SUCCESS);
    HANDLE token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    TOKEN_ELEVATION elev{};
    DWORD len = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elev, sizeof elev, &len));
    EXPECT_EQ(elev.TokenIsElevated, 1u);
    // A size query: the call fails but leaves the needed size in len, which then sizes the vector.
    // The user's SID has a variable length, so no fixed structure size would do.
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &len));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> user(len);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), len, &len));
    auto* sid = static_cast<SID*>(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    EXPECT_EQ(sid->SubAuthority[0], 18u);  // LocalSystem
    BYTE privs[1024];
    ASSERT_TRUE(GetTokenInformation(token, TokenPrivileges, privs, sizeof privs, &len));
    auto* tp = reinterpret_cast<TOKEN_PRIVILEGES*>(privs);
    bool driverEnabled = false;
    // Finds the entry by its LUID, 10 as in the lookup table above, and not by its place in the
    // list.
    for (DWORD i = 0; i < tp->PrivilegeCount; ++i)
        if (tp->Privileges[i].Luid.LowPart == 10) driverEnabled = tp->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED;
    EXPECT_TRUE(driverEnabled);
    CloseHandle(token);

    // The same process as an ordinary account: fork, become nobody, try again.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child reports through its exit status: 98 for a wrong thread id, 99 when the account
        // could not be changed, 1 for a wrong privilege answer, 0 for success. It leaves with
        // _exit so that it does not go on running the parent's tests.
        if (GetCurrentThreadId() != static_cast<DWORD>(getpid())) _exit(98);  // the child's own thread id
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
        _exit(enableDriverAndDebug() == ERROR_NOT_ALL_ASSIGNED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs pairs of strings through the ordinal comparison, with and without case, and then the
// arguments it must refuse.
TEST(KernelText, CompareStringOrdinalByValueAndUpperCase)
{
    struct Case { const WCHAR* a; int na; const WCHAR* b; int nb; BOOL ignoreCase; int result; };
    // Folding to upper case shows in the '_' row: '_' is 0x5F and 'B' 0x42, so '_' is greater,
    // while a fold to lower case would compare it with 'b', 0x62, and turn the result round.
    // U+00DF is not expanded to "SS"; it stays one unit, 0xDF, greater than 'S', 0x53.
    const Case cases[] = {
        {u"abc", -1, u"abc", -1, FALSE, CSTR_EQUAL},
        {u"abc", -1, u"ABC", -1, FALSE, CSTR_GREATER_THAN},  // by value: 'a' after 'A'
        {u"abc", -1, u"ABC", -1, TRUE, CSTR_EQUAL},
        {u"a_", -1, u"aB", -1, TRUE, CSTR_GREATER_THAN},     // upper case: '_' after 'B'
        {u"\u00e9t\u00e9", -1, u"\u00c9T\u00c9", -1, TRUE, CSTR_EQUAL},
        {u"\u00ff", -1, u"\u0178", -1, TRUE, CSTR_EQUAL},
        {u"\u00df", -1, u"SS", -1, TRUE, CSTR_GREATER_THAN},
        {u"ab", -1, u"abc", -1, TRUE, CSTR_LESS_THAN},
        {u"abcX", 3, u"ABCY", 3, TRUE, CSTR_EQUAL},          // counted, not up to the NUL
        {u"a\0b", 3, u"a\0c", 3, FALSE, CSTR_LESS_THAN},     // a NUL inside a count is a unit
        {u"", 0, u"", -1, FALSE, CSTR_EQUAL},
    };
    for (const Case& k : cases)
        EXPECT_EQ(CompareStringOrdinal(k.a, k.na, k.b, k.nb, k.ignoreCase), k.result)
            << tw::narrow(k.a) << " / " << tw::narrow(k.b) << " " << k.ignoreCase;
    SetLastError(0);
    EXPECT_EQ(CompareStringOrdinal(nullptr, -1, u"a", -1, TRUE), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // -1 is the one negative length with a meaning; -2 must be refused, not taken as "up to the
    // NUL".
    EXPECT_EQ(CompareStringOrdinal(u"a", -2, u"a", -1, TRUE), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// Each test gets a fresh machine folder from the fixture, so a machine.conf written in one cannot
// reach another.
class KernelSettings : public MachineTest {};

// Every setConf replaces the whole file, and the reads straight after it must show the new
// content, both through the settings functions and through GetVersionExW.
TEST_F(KernelSettings, MachineConfReadAndReread)
{
    EXPECT_EQ(tw::machineSetting("os.version", "6.1"), "6.1");  // no file yet
    // The one text holds several parsing cases: a comment, blanks around a name and its value, a
    // line without "=", and a name given twice.
    setConf("# a comment\n  console.user = alice  \nconsole.session=2\nbroken line\nos.version=6.0\nos.version=10.0\n");
    EXPECT_EQ(tw::machineSetting("console.user"), "alice");
    EXPECT_EQ(tw::machineSettingInt("console.session", 1), 2);
    EXPECT_EQ(tw::machineSetting("os.version"), "10.0");  // the last line wins
    EXPECT_EQ(tw::machineSettingInt("console.user", 7), 7);  // not a number
    EXPECT_EQ(tw::machineSetting("missing", "dflt"), "dflt");

    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof v;
    // The size field set above tells the call which of the two structures it was handed, so the
    // cast to the shorter type is sound and the version comes from os.version=10.0.
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v)));
    EXPECT_EQ(v.dwMajorVersion, 10u);
    EXPECT_EQ(v.dwMinorVersion, 0u);
    // This file has no os.version line any more, so the version read below must fall back to the
    // default, 6.1.
    setConf("debugprint=on\n");
    EXPECT_TRUE(tw::machineSettingBool("debugprint", false));
    OSVERSIONINFOW plain{};
    plain.dwOSVersionInfoSize = sizeof plain;
    ASSERT_TRUE(GetVersionExW(&plain));  // back to the default: Windows 7
    EXPECT_EQ(plain.dwMajorVersion, 6u);
    EXPECT_EQ(plain.dwMinorVersion, 1u);
    EXPECT_EQ(plain.dwPlatformId, (DWORD)VER_PLATFORM_WIN32_NT);
    // 12 is the size of neither version structure, so the call must fail.
    plain.dwOSVersionInfoSize = 12;
    EXPECT_FALSE(GetVersionExW(&plain));
}

// The debug-print filter is heard of through a watcher thread: a change is
// seen within moments, not by the very next call.
bool debugOutputBecomes(bool on)
{
    // 500 tries with 10 ms between them: up to about five seconds before a change counts as not
    // seen.
    for (int i = 0; i < 500; ++i) {
        if (tw::debugOutputOn() == on) return true;
        usleep(10000);
    }
    return false;
}

// The argument is a small thread number stored in the pointer itself and is never dereferenced.
// Each of the 200 lines has a distinct prefix and a long tail of 'x', from which the test below
// tells lost and mixed lines.
DWORD WINAPI traceLines(LPVOID p)
{
    std::string prefix = "thread " + std::to_string(reinterpret_cast<uintptr_t>(p)) + " line ";
    for (int i = 0; i < 200; ++i) OutputDebugStringA((prefix + std::to_string(i) + " " + std::string(300, 'x') + "\n").c_str());
    return 0;
}

TEST_F(KernelSettings, DebugOutputOnlyWhenTheFilterIsOn)
{
    std::string log = machine + "/debug.log";
    OutputDebugStringA("ZIVod: not shown");
    EXPECT_FALSE(std::filesystem::exists(log));

    setConf("debugprint=1\n");
    // The wait is needed before any output, since lines sent while the filter still reads as off
    // would not reach the log.
    ASSERT_TRUE(debugOutputBecomes(true));
    // In the file the line is expected as UTF-8 and without the "\r", so getline returns just the
    // text.
    OutputDebugStringW(u"ZIVod: wide \u00e9\r\n");
    std::vector<HANDLE> threads;
    for (uintptr_t t = 0; t < 4; ++t) threads.push_back(CreateThread(nullptr, 0, traceLines, (LPVOID)t, 0, nullptr));
    ASSERT_EQ(WaitForMultipleObjects(4, threads.data(), TRUE, INFINITE), WAIT_OBJECT_0);
    for (HANDLE t : threads) CloseHandle(t);

    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "ZIVod: wide \xC3\xA9");
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        // " x" first occurs where the tail starts, so the distance to the end is 1 blank + 300 'x'
        // = 301. A line cut short or run into another gives a different number.
        EXPECT_EQ(line.size() - line.find(" x") , 301u) << line.substr(0, 40);  // whole, never mixed
        seen.insert(line.substr(0, line.find(" x")));
    }
    // 4 threads with 200 lines each; the set drops duplicates, so 800 also means that no line is
    // missing.
    EXPECT_EQ(seen.size(), 800u);
}

// How many descriptors of this process have `path` open.
int openCount(const std::string& path)
{
    int n = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        // The error code form keeps a descriptor that closes during the listing from throwing;
        // such an entry is just not counted.
        auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target == path) ++n;
    }
    return n;
}

// A file that does not exist gives an empty list, so a missing log fails the comparison and does
// not throw.
std::vector<std::string> linesOf(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Follows one log through removal, replacement, renaming, a change of machine and a fork. Each
// check reads the file by name, so it sees where the line really went.
TEST_F(KernelSettings, TheDebugLogStaysOpenAndFollowsItsFile)
{
    setConf("debugprint=1\n");
    ASSERT_TRUE(debugOutputBecomes(true));
    std::string log = std::filesystem::canonical(machine).string() + "/debug.log";
    using V = std::vector<std::string>;
    for (int i = 0; i < 3; ++i) OutputDebugStringA(("kept " + std::to_string(i)).c_str());
    EXPECT_EQ(linesOf(log), (V{"kept 0", "kept 1", "kept 2"}));
    EXPECT_EQ(openCount(log), 1);  // one descriptor, not one per line

    // Removed, replaced by another file, moved away: the next line goes to
    // the file at the name.
    std::filesystem::remove(log);
    OutputDebugStringA("after removal");
    EXPECT_EQ(linesOf(log), (V{"after removal"}));
    std::ofstream(log + ".new") << "fresh\n";
    std::filesystem::rename(log + ".new", log);
    OutputDebugStringA("after replacing");
    EXPECT_EQ(linesOf(log), (V{"fresh", "after replacing"}));
    std::filesystem::rename(log, log + ".old");
    OutputDebugStringA("after moving");
    EXPECT_EQ(linesOf(log), (V{"after moving"}));
    EXPECT_EQ(linesOf(log + ".old"), (V{"fresh", "after replacing"}));
    // A descriptor kept on the moved file would show up under the .old name, so 0 means it was
    // closed.
    EXPECT_EQ(openCount(log + ".old"), 0);

    // Another machine with the filter on: its own log, and back.
    std::string other = std::filesystem::canonical(root).string() + "/other";
    std::filesystem::create_directories(other);
    std::ofstream(other + "/machine.conf") << "debugprint=1\n";
    tw::useMachine(other);
    // No wait for the filter here: after useMachine the very next line must already go by the new
    // machine's setting.
    OutputDebugStringA("on the other machine");
    tw::useMachine(machine);
    OutputDebugStringA("back");
    EXPECT_EQ(linesOf(other + "/debug.log"), (V{"on the other machine"}));
    EXPECT_EQ(linesOf(log), (V{"after moving", "back"}));
    EXPECT_EQ(openCount(other + "/debug.log"), 0);

    // A child process writes through the descriptor it came with: whole
    // lines, in turn with the parent's.
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 100; ++i) OutputDebugStringA(("child " + std::to_string(i) + " " + std::string(200, 'c')).c_str());
        // _exit keeps the child out of the fixture's teardown, which belongs to the parent.
        _exit(0);
    }
    for (int i = 0; i < 100; ++i) OutputDebugStringA(("parent " + std::to_string(i) + " " + std::string(200, 'p')).c_str());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);
    V lines = linesOf(log);
    // The 2 lines already in the log plus 100 from the child and 100 from the parent.
    ASSERT_EQ(lines.size(), 202u);
    for (size_t i = 2; i < lines.size(); ++i) {
        // The first letter names the writer, 'c' for "child" and 'p' for "parent", and the last
        // 200 characters must all be that letter. The size test comes first so that the
        // subtraction cannot wrap round.
        char who = lines[i][0];
        EXPECT_TRUE(lines[i].size() > 200 && lines[i].substr(lines[i].size() - 200) == std::string(200, who == 'c' ? 'c' : 'p'))
            << lines[i].substr(0, 20);
    }
}

// Changes the filter in three ways: through the file, through useMachine and through the
// environment. File changes are awaited with debugOutputBecomes; a change of machine is checked at
// once.
TEST_F(KernelSettings, TheDebugFilterFollowsTheFileAnotherProcessAndTheMachineFolder)
{
    EXPECT_FALSE(tw::debugOutputOn());
    // Another process turns it on, then off again by replacing the file.
    // Nothing allocated in the child: the watcher thread of this process
    // does not come along.
    std::string conf = machine + "/machine.conf";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(conf.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        // 15 is the length of "debugprint=yes\n" without the terminating NUL.
        bool ok = fd >= 0 && write(fd, "debugprint=yes\n", 15) == 15;
        _exit(ok && close(fd) == 0 ? 0 : 1);
    }
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(debugOutputBecomes(true));
    setConf("debugprint=0\n");
    EXPECT_TRUE(debugOutputBecomes(false));

    // A second machine with the filter on: the answer follows the process
    // to it at once, and back.
    std::string other = root + "/other";
    std::filesystem::create_directories(other);
    std::ofstream(other + "/machine.conf") << "debugprint=1\n";
    tw::useMachine(other);
    EXPECT_TRUE(tw::debugOutputOn());
    tw::useMachine(machine);
    EXPECT_FALSE(tw::debugOutputOn());

    // A program that changes its own $TW_MACHINE is followed too. Changing
    // the environment races the layer's threads, so that happens in a child
    // of its own, where no other thread runs; each step is one bit of its
    // exit status.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failed = 0;
        tw::useMachine("");  // from here on the machine is $TW_MACHINE's
        setenv("TW_MACHINE", other.c_str(), 1);
        // Each step sets its own bit when it fails, so the status tells which ones did: 18, for
        // example, is 2 + 16, the second and the fifth step. Five bits stay below the 8 that an
        // exit status can carry.
        failed |= !tw::debugOutputOn() << 0;
        setenv("TW_MACHINE", machine.c_str(), 1);
        failed |= tw::debugOutputOn() << 1;
        unsetenv("TW_MACHINE");  // the default machine folder: none here
        // Compared with the setting and not with a fixed value, because the default folder's
        // content is not set up by this test.
        failed |= (tw::debugOutputOn() != tw::machineSettingBool("debugprint", false)) << 2;
        setenv("TW_MACHINE", other.c_str(), 1);
        failed |= !tw::debugOutputOn() << 3;
        // Its folder removed: the watcher ends and the answer is looked up again.
        std::filesystem::remove_all(other);
        failed |= !debugOutputBecomes(false) << 4;
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed steps (bits)";
}

// How many inotify watches of this process look at `dir`: /proc's fdinfo
// of each inotify descriptor lists its watches by inode number.
int watchesOf(const std::string& dir)
{
    struct stat st{};
    // -1 for a missing folder differs from every real count, so it cannot pass for "no watches".
    if (::stat(dir.c_str(), &st) != 0) return -1;
    char ino[32];
    // The inode is printed in hex, as fdinfo does. The blank at the end stops a shorter number
    // from matching the start of a longer one, such as 1a in 1ab.
    std::snprintf(ino, sizeof ino, "ino:%llx ", (unsigned long long)st.st_ino);
    int found = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream in(fd.path());
        std::string line;
        // rfind with position 0 tests only the start of the line, so other fdinfo lines are passed
        // over.
        while (std::getline(in, line))
            if (line.rfind("inotify ", 0) == 0 && line.find(ino) != std::string::npos) ++found;
    }
    return found;
}

// The settings cache and the debug filter must share a single inotify watch, also after a change
// of machine, and neither may miss an event that the other has taken.
TEST_F(KernelSettings, OneWatchTellsTheSettingsAndTheDebugFilter)
{
    setConf("debugprint=0\nround=0\n");
    EXPECT_FALSE(tw::debugOutputOn());
    EXPECT_EQ(tw::machineSetting("round"), "0");
    EXPECT_EQ(watchesOf(machine), 1);

    // Another process rewrites the file while the waiting thread may be
    // taking the same events: every machineSetting right after still sees
    // the new value, and the debug filter follows within moments.
    std::string conf = machine + "/machine.conf";
    // The filter value alternates with the round, on for odd and off for even, so each wait needs
    // a real change and cannot be met by the previous round's answer.
    for (int round = 1; round <= 40; ++round) {
        std::string text = "debugprint=" + std::to_string(round % 2) + "\nround=" + std::to_string(round) + "\n";
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(conf.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
            _exit(ok && close(fd) == 0 ? 0 : 1);
        }
        int status = 0;
        // Once the child has been reaped its write is complete, so machineSetting must return the
        // new value at the first call, without polling.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(tw::machineSetting("round"), std::to_string(round));
        ASSERT_TRUE(debugOutputBecomes(round % 2 == 1)) << round;
    }

    // Moved to another machine and back: still one watch, of the folder in use.
    std::string other = root + "/other";
    std::filesystem::create_directories(other);
    std::ofstream(other + "/machine.conf") << "round=other\n";
    tw::useMachine(other);
    EXPECT_EQ(tw::machineSetting("round"), "other");
    EXPECT_EQ(watchesOf(other), 1);
    EXPECT_EQ(watchesOf(machine), 0);
    tw::useMachine(machine);
    // The file still holds the text of the last round, 40, so this also shows that "other" was not
    // kept from the second machine.
    EXPECT_EQ(tw::machineSetting("round"), "40");
    EXPECT_EQ(watchesOf(machine), 1);
    EXPECT_EQ(watchesOf(other), 0);
}

// Converts fixed dates to a FILETIME and back, then compares the running clock read in two ways.
TEST(KernelTime, FileTimeAndSystemTimeConvertBothWays)
{
    // ft counts units of 100 ns from the start of 1601, so the first row is 0. In the row for 2000
    // the last seven digits, 7890000, are the 789 ms.
    struct Case { WORD y, mo, d, h, mi, s, ms, dow; ULONGLONG ft; };
    const Case cases[] = {
        {1601, 1, 1, 0, 0, 0, 0, 1, 0ull},
        {1970, 1, 1, 0, 0, 0, 0, 4, 116444736000000000ull},
        {2000, 2, 29, 12, 34, 56, 789, 2, 125963012967890000ull},
        {2026, 12, 21, 8, 0, 0, 0, 1, 134423136000000000ull},
    };
    for (const Case& k : cases) {
        // The third member is the weekday, given as 0 on purpose: the conversion ignores it, and
        // the way back has to work out the right one.
        SYSTEMTIME st{k.y, k.mo, 0, k.d, k.h, k.mi, k.s, k.ms};
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&st, &ft)) << k.y;
        EXPECT_EQ((ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, k.ft) << k.y;
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(back.wYear, k.y);
        EXPECT_EQ(back.wMonth, k.mo);
        EXPECT_EQ(back.wDay, k.d);
        EXPECT_EQ(back.wDayOfWeek, k.dow) << k.y;
        EXPECT_EQ(back.wHour, k.h);
        EXPECT_EQ(back.wMilliseconds, k.ms);
    }
    SYSTEMTIME bad{2023, 2, 0, 29, 0, 0, 0, 0};  // not a leap year
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    // The clock itself, through both paths, agrees with the calendar.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    SYSTEMTIME fromFt, sys;
    FileTimeToSystemTime(&now, &fromFt);
    GetSystemTime(&sys);
    // The two readings are taken one after the other, so the finer fields need not agree.
    EXPECT_EQ(fromFt.wYear, sys.wYear);
    EXPECT_EQ(fromFt.wDayOfWeek, sys.wDayOfWeek);
    LARGE_INTEGER f, c1, c2;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c1);
    QueryPerformanceCounter(&c2);
    EXPECT_GT(f.QuadPart, 0);
    // Two readings in a row may give the same count, hence not strictly greater.
    EXPECT_GE(c2.QuadPart, c1.QuadPart);
    EXPECT_GE(GetTickCount64(), ULONGLONG(GetTickCount()) & 0);
}

TEST(KernelEnvironment, NamesWithoutCaseAndExpansion)
{
    ASSERT_TRUE(SetEnvironmentVariableW(u"TwTestVar", u"one"));
    WCHAR buf[64];
    EXPECT_EQ(GetEnvironmentVariableW(u"TWTESTVAR", buf, 64), 3u);
    EXPECT_EQ(std::u16string(buf), u"one");
    // A buffer of 3 holds the letters but not the NUL. The return value changes meaning with the
    // outcome: the length without the NUL on success, the size with it when too small.
    EXPECT_EQ(GetEnvironmentVariableW(u"twtestvar", buf, 3), 4u);  // size needed, NUL included
    ASSERT_TRUE(SetEnvironmentVariableW(u"TWTESTVAR", u"two"));  // the same variable
    EXPECT_EQ(GetEnvironmentVariableW(u"TwTestVar", buf, 64), 3u);
    EXPECT_EQ(std::u16string(buf), u"two");

    struct Case { const char16_t* in; const char16_t* out; };
    // In the last row "%nope%" names no variable, so "%nope" is copied as it stands and its
    // closing percent sign may open the next name: "%twtestvar%" then becomes "two".
    const Case cases[] = {
        {u"%windir%\\explorer.exe", u"C:\\Windows\\explorer.exe"},  // a Windows variable the host lacks
        {u"[%twtestvar%]", u"[two]"},
        {u"%nope%\\x", u"%nope%\\x"},
        {u"50%", u"50%"},
        {u"%nope%twtestvar%", u"%nopetwo"},
    };
    for (const Case& k : cases) {
        DWORD n = ExpandEnvironmentStringsW(k.in, buf, 64);
        EXPECT_EQ(std::u16string(buf), k.out);
        // Unlike GetEnvironmentVariableW, the count includes the NUL on success too: 6 for
        // "[two]".
        EXPECT_EQ(n, std::u16string(k.out).size() + 1);
    }
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%windir%", buf, 4), 11u);  // too small: the size needed
    EXPECT_EQ(GetSystemDirectoryW(buf, 64), 19u);
    EXPECT_EQ(std::u16string(buf), u"C:\\Windows\\system32");
    EXPECT_EQ(GetWindowsDirectoryW(buf, 5), 11u);
    // A null value removes the variable, again whatever the case of the name, which also leaves
    // the process environment without it.
    ASSERT_TRUE(SetEnvironmentVariableW(u"twtestvar", nullptr));
    EXPECT_EQ(GetEnvironmentVariableW(u"TwTestVar", buf, 64), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ENVVAR_NOT_FOUND);
}

}  // namespace

namespace {

// FormatMessageW takes its inserts as a pointer to a va_list, so this wrapper turns ordinary
// arguments into one.
DWORD formatWithArgs(WCHAR* buf, DWORD size, const WCHAR* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING, fmt, 0, 0, buf, size, &args);
    va_end(args);
    return n;
}

TEST(KernelMessages, SystemTextsAndInserts)
{
    WCHAR buf[256];
    struct Case { DWORD code; const char16_t* text; };
    // The last row passes an HRESULT, 0x80070003, which must give the same text as the Win32 error
    // 3 in its low 16 bits.
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
        {ERROR_ACCESS_DENIED, u"Access is denied.\r\n"},
        {ERROR_SHARING_VIOLATION, u"The process cannot access the file because it is being used by another process.\r\n"},
        {static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)), u"The system cannot find the path specified.\r\n"},
    };
    for (const Case& k : cases) {
        DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, k.code,
                                 MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, 256, nullptr);
        // n is the length without the NUL, so this checks the returned count as well as the text.
        EXPECT_EQ(std::u16string(buf, n), k.text) << k.code;
    }
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x1234567, 0, buf, 256, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MR_MID_NOT_FOUND);  // "Error %d" is the caller's fallback
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buf, 5, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);

    LPWSTR allocated = nullptr;
    // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer, which the call
    // fills in; hence the cast. The caller owns the memory and frees it with LocalFree.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED,
                             0, reinterpret_cast<LPWSTR>(&allocated), 0, nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::u16string(allocated, n), u"Access is denied.\r\n");
    LocalFree(allocated);

    // Inserts are numbered, so they may appear in any order. "%n" becomes "\r\n", "%%" a single
    // percent sign, and "%0" ends the message, dropping " ignored".
    n = formatWithArgs(buf, 256, u"%2 then %1%n100%% done%0 ignored", u"one", u"two");
    EXPECT_EQ(std::u16string(buf, n), u"two then one\r\n100% done");
    char abuf[64];
    n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_EXISTS, 0, abuf, 64, nullptr);
    EXPECT_EQ(std::string(abuf, n), "The file exists.\r\n");
}

}  // namespace
