// shellkick against real processes of a provisioned machine: Explorer hosts
// in the console session (session 1 here, so no process of another test
// counts), shellkick started there as the console user, its log read back.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_machine.h"
#include "tw/text.h"

namespace fs = std::filesystem;

namespace {

// The expected log texts spell this number out ("for given session 1"), so a new value here needs
// those strings changed too.
constexpr DWORD kConsole = 1;

class Shellkick : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "starting processes in the console session is the System account's";
        m = std::make_unique<twtest::TestMachine>();
        m->writeSetting("console.session", std::to_string(kConsole));
        ::chmod(m->dir().c_str(), 0755);  // the console user runs programs from it too
        m->pointLayer();
        // The copy gets a name that contains "explorer" without being explorer.exe, for the test
        // that checks matching by part of the name.
        fs::copy_file(twtest::BuildBin("tray-standin"), m->host("drive_c/Windows/myexplorer2.exe"),
                      fs::copy_options::overwrite_existing);
        // This has to come before a test starts its own shell: TearDown kills whatever is not in
        // this list, so a shell counted here would survive the test.
        before = ExplorersInConsole();
    }
    void TearDown() override
    {
        // Only the shells that came while this test ran: its own, or those shellkick started for it.
        for (DWORD pid : ExplorersInConsole())
            if (std::find(before.begin(), before.end(), pid) == before.end()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    std::vector<DWORD> before;

    // A process in the console session: as the console user when `user` is
    // set, else as the System account (root).
    DWORD StartInConsole(const std::u16string& cmdline, const std::string& user = "")
    {
        // Both branches leave a token for session 1 in `token`. A return of 0 means that no
        // process was started, which callers check with ASSERT_NE.
        HANDLE token = nullptr;
        if (!user.empty()) {
            m->writeSetting("console.user", user);
            if (!WTSQueryUserToken(kConsole, &token)) return 0;
        } else {
            HANDLE own = nullptr;
            if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) return 0;
            // The session is changed on a duplicate, so the test process keeps its own token and
            // its own session.
            DuplicateTokenEx(own, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &token);
            CloseHandle(own);
            DWORD session = kConsole;
            // The new process lives in the session its token names, and ExplorersInConsole counts
            // by that session.
            SetTokenInformation(token, TokenSessionId, &session, sizeof session);
        }
        HANDLE primary = nullptr;
        DuplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary);
        CloseHandle(token);
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        // CreateProcessAsUserW may write into the command line, so it gets a private, writable
        // copy.
        std::u16string line = cmdline;
        BOOL ok = CreateProcessAsUserW(primary, nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                       &si, &pi);
        CloseHandle(primary);
        if (!ok) return 0;
        CloseHandle(pi.hThread);
        // Added only after a successful start, so right after a nonzero pid `handles.back()` is
        // that very process. RunShellkick and the restart test rely on this.
        handles.push_back(pi.hProcess);
        return pi.dwProcessId;
    }

    DWORD StartExplorer(const std::u16string& image = u"explorer.exe")
    {
        return StartInConsole(u"\"C:\\Windows\\" + image + u"\"");
    }

    // Runs shellkick to its end in the console session.
    void RunShellkick(const std::string& user = "")
    {
        // The trailing words check that arguments have no effect: the tests expect the same log
        // and result in spite of them.
        DWORD pid = StartInConsole(u"\"C:\\Program Files\\Tidewell\\shellkick.exe\" ignored words", user);
        ASSERT_NE(pid, 0u);
        HANDLE h = handles.back();
        ASSERT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
        // Starts at a value other than 0, so a failed GetExitCodeProcess cannot pass for a clean
        // exit.
        DWORD code = 99;
        GetExitCodeProcess(h, &code);
        EXPECT_EQ(code, 0u);
    }

    // Matches session and name, the name in lower case and by substring: "MyExplorer2.exe" counts
    // as well as "explorer.exe". A failed enumeration gives an empty list.
    static std::vector<DWORD> ExplorersInConsole()
    {
        std::vector<DWORD> found;
        PWTS_PROCESS_INFOW list = nullptr;
        DWORD count = 0;
        if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) return found;
        for (DWORD i = 0; i < count; ++i) {
            std::string name = tw::narrow(list[i].pProcessName);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (list[i].SessionId == kConsole && name.find("explorer") != std::string::npos)
                found.push_back(list[i].ProcessId);
        }
        WTSFreeMemory(list);
        return found;
    }

    // The lines of the one log shellkick wrote (UTF-16 little-endian).
    std::vector<std::string> LogLines()
    {
        std::vector<std::string> lines;
        fs::path logs = m->installDir() + "/logs";
        // No log folder gives no lines, so callers check the number of lines before they index
        // into them.
        if (!fs::is_directory(logs)) return lines;
        std::vector<fs::path> files;
        for (auto& e : fs::directory_iterator(logs)) files.push_back(e.path());
        EXPECT_EQ(files.size(), 1u);
        if (files.empty()) return lines;
        EXPECT_EQ(files[0].filename().string().rfind("shellkick-", 0), 0u);
        std::string bytes = twtest::ReadFile(files[0]);
        std::u16string text;
        // Joins two bytes into one unit, low byte first: 0x68 0x00 becomes 'h'.
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        std::string utf8 = tw::narrow(text);
        size_t start = 0;
        // `start` moves past each line end, so after the loop it equals the size of the text only
        // if the last line was ended too.
        for (size_t end; (end = utf8.find("\r\n", start)) != std::string::npos; start = end + 2) {
            std::string line = utf8.substr(start, end - start);
            // "H:M:S  message"
            size_t gap = line.find("  ");
            EXPECT_NE(gap, std::string::npos) << line;
            // Cuts at the first double blank, so "10:4:7  hExplorer is 0" gives "hExplorer is 0".
            // Later double blanks stay in the message, as in the CreateProcess line with its two
            // blanks before ",result".
            lines.push_back(gap == std::string::npos ? line : line.substr(gap + 2));
        }
        EXPECT_EQ(start, utf8.size()) << "a line without its end";
        return lines;
    }

    std::unique_ptr<twtest::TestMachine> m;
    std::vector<HANDLE> handles;
};

// For messages whose tail varies, such as an error number. `rfind` with position 0 compares at the
// start of the line and nowhere else.
bool Has(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST_F(Shellkick, EndsTheShellAndStartsOneAnew)
{
    DWORD old = StartExplorer();
    ASSERT_NE(old, 0u);
    RunShellkick();
    std::vector<DWORD> now = ExplorersInConsole();
    // One shell with a different pid shows both halves of the job: the old one ended and a single
    // new one came.
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], old);
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("hExplorer is ", 0), 0u);
    // A value other than 0 shows that the old shell was found and opened; the value itself differs
    // from run to run.
    EXPECT_NE(lines[0], "hExplorer is 0");
    // This is the look after the termination: it finds no shell, and so the start in the next two
    // lines follows.
    EXPECT_EQ(lines[1], "Failed to find explorer pId for given session 1");
    EXPECT_EQ(lines[2], "ProcessLib::exec cmd=C:\\Windows\\explorer.exe params=(null)");
    // The quoted full path and one blank.
    EXPECT_EQ(lines[3], "MANAGER: CreateProcess cmd \"C:\\Windows\\explorer.exe\"  ,result 1, GetLastError 0");
}

TEST_F(Shellkick, WithNoShellStartsOne)
{
    RunShellkick();
    EXPECT_EQ(ExplorersInConsole().size(), 1u);
    auto lines = LogLines();
    // At least three lines, since the start adds its own after the failed termination; that one is
    // looked up by prefix below.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Failed to find explorer pId for given session 1");
    EXPECT_EQ(lines[1], "hExplorer is 0");
    EXPECT_EQ(lines[2].rfind("Can not open explorer handle for termination, GetLastError is ", 0), 0u);
    EXPECT_TRUE(Has(lines, "MANAGER: CreateProcess cmd \"C:\\Windows\\explorer.exe\"  ,result 1"));
}

TEST_F(Shellkick, ShellRestartedMeanwhileIsLeftAlone)
{
    // A process whose image name merely contains "explorer" is the shell too.
    DWORD old = StartExplorer(u"myexplorer2.exe");
    ASSERT_NE(old, 0u);
    // The system brings a shell back as soon as the old one is gone.
    DWORD restarted = 0;
    // Taken before the thread exists, because RunShellkick and the thread both add to `handles`
    // and `back()` would then be another process.
    HANDLE oldHandle = handles.back();
    std::thread system([&] {
        WaitForSingleObject(oldHandle, 20000);
        // The half second leaves a gap without any shell. shellkick must still notice the shell
        // that comes after it, or two would run at the end.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        restarted = StartExplorer();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    RunShellkick();
    // `restarted` is written by the thread, so it may be read only after the join.
    system.join();
    ASSERT_NE(restarted, 0u);
    EXPECT_EQ(ExplorersInConsole(), std::vector<DWORD>{restarted});
    auto lines = LogLines();
    // Two lines mean that no start was logged: the run stopped at the shell it found.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Explorer is already running with pid " + std::to_string(restarted) + " , not executing");
}

TEST_F(Shellkick, RefusedTerminationLeavesTheShellRunning)
{
    // The System account's shell, and shellkick as an ordinary console user.
    DWORD old = StartExplorer();
    ASSERT_NE(old, 0u);
    // Made beforehand and open to everyone, so that shellkick running as "nobody" can write the
    // log read below.
    fs::create_directories(m->installDir() + "/logs");
    ::chmod((m->installDir() + "/logs").c_str(), 0777);
    RunShellkick("nobody");
    EXPECT_EQ(ExplorersInConsole(), std::vector<DWORD>{old});
    auto lines = LogLines();
    ASSERT_FALSE(lines.empty());
    // The unchanged pid and this last line together show that a refused termination does not lead
    // to a second shell.
    EXPECT_EQ(lines.back(), "Explorer is already running with pid " + std::to_string(old) + " , not executing");
}

TEST_F(Shellkick, TwiceInARowLeavesOneShell)
{
    ASSERT_NE(StartExplorer(), 0u);
    RunShellkick();
    std::vector<DWORD> first = ExplorersInConsole();
    ASSERT_EQ(first.size(), 1u);
    RunShellkick();
    std::vector<DWORD> second = ExplorersInConsole();
    ASSERT_EQ(second.size(), 1u);
    // The second run must recognise and replace the shell that the first run started, not just one
    // started by the test.
    EXPECT_NE(second[0], first[0]);
}

TEST_F(Shellkick, UnwritableLogFolderStillRestartsTheShell)
{
    // A file where the log folder would be.
    std::ofstream(m->installDir() + "/logs") << "x";
    ASSERT_NE(StartExplorer(), 0u);
    RunShellkick();
    // Judged by the shells alone: with a file in place of the folder there is no log to read.
    EXPECT_EQ(ExplorersInConsole().size(), 1u);
}

}  // namespace
