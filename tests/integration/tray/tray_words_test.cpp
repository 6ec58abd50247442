// traylet's command-line words on a provisioned machine (Qt without a
// display: these words show nothing): the folder-icon routine with the
// layer's shell32.dll and without it, and the run-at-logon value.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop.h"
#include "shell_host.h"
#include "test_machine.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using twtest::Child;
using twtest::WaitUntil;

const char kRunKey[] = "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run";

class TrayWords : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "writing HKLM is the administrators'";
        m = std::make_unique<twtest::TestMachine>();
        m->writeSetting("debugprint", "1");
        scratch = m->host("scratch");
        fs::create_directories(scratch);
        fs::create_directories(m->host("drive_c/Sync/Folder"));
    }
    void TearDown() override { tray.stop(); }

    // Runs the tray with `words` to its end; its output.
    std::string Run(const std::vector<std::string>& words, int* code = nullptr)
    {
        std::vector<std::string> argv = {m->host("drive_c/Program Files/TidewellPlus/traylet.exe")};
        argv.insert(argv.end(), words.begin(), words.end());
        std::string log = scratch + "/out-" + std::to_string(++runs) + ".txt";
        Child c = twtest::Spawn(argv, {"TW_MACHINE=" + m->dir(), "QT_QPA_PLATFORM=offscreen"}, log);
        int rc = c.wait(30s);
        c.stop();  // one that did not end on its words is not left running
        if (code) *code = rc;
        std::string out = twtest::ReadFile(log);
        // Qt's own notes on its standard error are not the tray's output.
        std::string kept;
        size_t start = 0;
        for (size_t end; start < out.size(); start = end + 1) {
            end = out.find('\n', start);
            if (end == std::string::npos) end = out.size();
            std::string line = out.substr(start, end - start);
            if (line.rfind("QStandardPaths:", 0) != 0) kept += line;
        }
        return kept;
    }

    std::string Traces() const { return twtest::ReadFile(m->host("debug.log")); }
    std::string DesktopIni() const { return twtest::ReadFile(m->host("drive_c/Sync/Folder/desktop.ini")); }
    std::string RunValue() const { return m->tool("reg", {"query", kRunKey, "/v", "Traylet"}).out; }
    int Count(const std::string& text, const std::string& what) const
    {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

    std::unique_ptr<twtest::TestMachine> m;
    std::string scratch;
    Child tray;
    int runs = 0;
};

TEST_F(TrayWords, FolderIconIsSetAndRemovedAndTheShellHearsOfIt)
{
    twtest::ShellHost shell(m->dir(), {});
    ASSERT_NE(shell.waitFor("listening for change notices"), std::string::npos) << shell.text();
    int code = -1;
    Run({"AddTdIcon", "C:\\Sync\\Folder", "C:\\Icons\\tide.ico"}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(DesktopIni().find("[.ShellClassInfo]\r\n"), std::string::npos) << DesktopIni();
    EXPECT_NE(DesktopIni().find("IconResource=C:\\Icons\\tide.ico,0\r\n"), std::string::npos) << DesktopIni();
    EXPECT_NE(DesktopIni().find("InfoTip=Tidewell\r\n"), std::string::npos);
    // Two rounds, each traced and told to the shell as an item and as a folder.
    EXPECT_EQ(Count(Traces(), "path: C:\\Sync\\Folder, ip: C:\\Icons\\tide.ico, response: 00000000"), 2) << Traces();
    EXPECT_NE(shell.waitFor("notice updatedir C:\\Sync\\Folder"), std::string::npos) << shell.text();
    EXPECT_EQ(Count(shell.text(), "notice updateitem C:\\Sync\\Folder"), 2) << shell.text();

    Run({"removetdicon", "C:\\Sync\\Folder", "C:\\Icons\\tide.ico"}, &code);
    EXPECT_EQ(code, 0);
    // An icon that does not exist: Explorer shows the standard folder icon; the tip stays.
    EXPECT_NE(DesktopIni().find("IconResource=c:\\hadsgjhdasgjsdaksajdjhasdfiuqewr.icooooo,0\r\n"), std::string::npos)
        << DesktopIni();
    EXPECT_NE(DesktopIni().find("InfoTip=Tidewell\r\n"), std::string::npos);
    EXPECT_EQ(Count(DesktopIni(), "IconResource="), 1);
}

TEST_F(TrayWords, WithoutShell32TheSubstituteAnswersAndTheShellIsStillTold)
{
    fs::remove(m->host("drive_c/Windows/system32/shell32.dll"));
    int code = -1;
    Run({"addtdicon", "C:\\Sync\\Folder", "C:\\Icons\\tide.ico"}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Count(Traces(), "Dummy SHGetFolderCustomSettings called"), 2) << Traces();
    EXPECT_EQ(Count(Traces(), "response: 80004005"), 2);
    EXPECT_FALSE(fs::exists(m->host("drive_c/Sync/Folder/desktop.ini")));
}

TEST_F(TrayWords, RunValueWordsWriteAndDeleteIt)
{
    int code = -1;
    EXPECT_EQ(Run({"doenablerun"}, &code), "");
    EXPECT_EQ(code, 0);
    EXPECT_NE(RunValue().find("C:\\Program Files\\TidewellPlus\\traylet.exe"), std::string::npos) << RunValue();

    // Deleting it also ends every tray through pv.exe, started hidden and
    // waited for: that takes the waiting copy itself too.
    EXPECT_EQ(Run({"DoDisableRun"}), "");
    EXPECT_EQ(RunValue().find("Traylet"), std::string::npos) << RunValue();
    EXPECT_NE(twtest::ReadFile(m->host("standins.log")).find("pv.exe cwd="), std::string::npos);
    EXPECT_NE(twtest::ReadFile(m->host("standins.log")).find("show=0 args=-k|-f|traylet.exe"), std::string::npos)
        << twtest::ReadFile(m->host("standins.log"));
}

TEST_F(TrayWords, OnOlderSystemsTheValueIsWrittenDirectly)
{
    m->writeSetting("os.version", "5.1");
    // "enablerun" prints whether the value exists and then starts the tray.
    std::string log = scratch + "/enablerun.txt";
    tray = twtest::Spawn({m->host("drive_c/Program Files/TidewellPlus/traylet.exe"), "enablerun"},
                         {"TW_MACHINE=" + m->dir(), "QT_QPA_PLATFORM=offscreen"}, log);
    ASSERT_TRUE(WaitUntil([&] { return twtest::ReadFile(log).find("\n1") != std::string::npos ||
                                       twtest::ReadFile(log).rfind("1", 0) == 0; }))
        << twtest::ReadFile(log);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(tray.running());
    EXPECT_NE(Traces().find("Value exists"), std::string::npos);
    // "disablerun" deletes it, prints "0" and asks pv.exe to end the trays, without waiting.
    EXPECT_EQ(Run({"disablerun"}), "0");
    EXPECT_NE(Traces().find("Value NOT exists"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return !tray.running(); })) << "pv.exe did not end the running tray";
}

TEST_F(TrayWords, AnOrdinaryUserCannotRegisterTheTrayForEveryone)
{
    ::chmod(m->dir().c_str(), 0755);  // the user runs programs from the machine
    ::chmod(scratch.c_str(), 01777);
    m->writeSetting("os.version", "5.1");
    auto asUser = [&](const std::vector<std::string>& words) {
        std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         m->host("drive_c/Program Files/TidewellPlus/traylet.exe")};
        argv.insert(argv.end(), words.begin(), words.end());
        std::string log = scratch + "/user-" + std::to_string(++runs) + ".txt";
        Child c = twtest::Spawn(argv, {"TW_MACHINE=" + m->dir(), "QT_QPA_PLATFORM=offscreen"}, log);
        EXPECT_EQ(c.wait(30s), 0);
        c.stop();
        return twtest::ReadFile(log);
    };
    asUser({"doenablerun"});
    EXPECT_EQ(RunValue().find("Traylet"), std::string::npos) << RunValue();
    // The administrators' value stays too: the user's "disablerun" cannot delete it.
    Run({"doenablerun"});
    ASSERT_NE(RunValue().find("traylet.exe"), std::string::npos);
    std::string out = asUser({"disablerun"});
    EXPECT_NE(out.find('1'), std::string::npos) << out;
    EXPECT_NE(RunValue().find("traylet.exe"), std::string::npos) << RunValue();
}

}  // namespace
