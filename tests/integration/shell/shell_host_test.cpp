// The explorer.exe host as a real process on a provisioned machine: it loads
// the overlay handlers through the registry in the order of their key names,
// picks each item's badge, and asks again when SHChangeNotify names an item.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_user.h"
#include "shell_host.h"
#include "shlobj.h"
#include "test_machine.h"

namespace fs = std::filesystem;

namespace {

const char kOverlayKey[] = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";

class ShellHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m.pointLayer();  // SHChangeNotify of this process reaches the machine
        fs::create_directories(m.host("drive_c/Sync/sub"));
        write("a.txt", "plain");
        write("b.txt", "badge");
    }

    void write(const std::string& name, const std::string& text)
    {
        std::ofstream(m.host("drive_c/Sync/" + name)) << text << "\n";
    }

    // Registers a copy of the probe handler as `file` under `keyName`.
    void addHandler(const std::string& keyName, const std::string& clsid, const std::string& file, int priority = 0)
    {
        fs::create_directories(m.host("drive_c/probe"));
        fs::copy_file(TW_PROBE_OVERLAY, m.host("drive_c/probe/" + file), fs::copy_options::overwrite_existing);
        if (priority) std::ofstream(m.host("drive_c/probe/" + file + ".priority")) << priority;
        const std::string server = "HKCR\\CLSID\\" + clsid + "\\InprocServer32";
        reg({"add", server, "/ve", "/d", "C:\\probe\\" + file, "/f"});
        reg({"add", server, "/v", "ThreadingModel", "/d", "Apartment", "/f"});
        reg({"add", std::string(kOverlayKey) + "\\" + keyName, "/ve", "/d", clsid, "/f"});
    }

    void reg(const std::vector<std::string>& args)
    {
        twtest::RunResult r = m.tool("reg", args);
        ASSERT_EQ(r.exitCode, 0) << r.out;
    }

    twtest::TestMachine m;
};

TEST_F(ShellHostTest, ShowsTheBadgeOfEachItemAndAsksAgainForAnItemTheShellIsToldOf)
{
    addHandler("probe", "{5B0E2A4C-7D1F-4E55-9A7B-2C3D4E5F6A71}", "probe.dll");
    twtest::ShellHost host(m.dir(), {"C:\\Sync"});
    size_t at = host.waitFor("listening for change notices");
    ASSERT_NE(at, std::string::npos) << host.text();
    std::string first = host.text();
    EXPECT_NE(first.find("sub\\ -> none"), std::string::npos) << first;
    EXPECT_NE(first.find("a.txt -> none"), std::string::npos) << first;
    EXPECT_NE(first.find("b.txt -> probe (probe.dll)"), std::string::npos) << first;
    EXPECT_LT(first.find("sub\\"), first.find("a.txt")) << "folders come first";

    // With SHCNF_FLUSH the call returns only once the host has asked again.
    write("a.txt", "badge");
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW | SHCNF_FLUSH, u"C:\\Sync\\a.txt", nullptr);
    std::string after = host.text().substr(at);
    EXPECT_NE(after.find("notice updateitem C:\\Sync\\a.txt\n  a.txt -> probe (probe.dll)"), std::string::npos) << after;
    EXPECT_EQ(after.find("b.txt"), std::string::npos) << "only the named item is asked again: " << after;

    // An 8-bit path, in another letter case, is the same item.
    write("a.txt", "plain");
    at = host.text().size();
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHA | SHCNF_FLUSH, "c:\\SYNC\\A.TXT", nullptr);
    EXPECT_NE(host.text().find("a.txt -> none", at), std::string::npos) << host.text();

    // A change of associations asks again for every item.
    write("b.txt", "plain");
    at = host.text().size();
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST | SHCNF_FLUSH, nullptr, nullptr);
    after = host.text().substr(at);
    EXPECT_NE(after.find("b.txt -> none"), std::string::npos) << after;
    EXPECT_NE(after.find("a.txt -> none"), std::string::npos) << after;

    // Without the flush the notice still arrives, later.
    write("b.txt", "badge");
    at = host.text().size();
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW, u"C:\\Sync\\b.txt", nullptr);
    EXPECT_NE(host.waitFor("b.txt -> probe", at), std::string::npos) << host.text();

    EXPECT_EQ(host.stop(), 0);
    EXPECT_NE(host.text().find("explorer: ended"), std::string::npos);
}

TEST_F(ShellHostTest, KeyNameOrderThenPriorityChooseAmongHandlersThatClaimAnItem)
{
    struct Case {
        int firstPriority, secondPriority;
        const char* winner;
    };
    const Case cases[] = {
        {0, 0, "1first"},   // same priority: the first key name wins
        {5, 0, "2second"},  // a better (lower) priority wins over the order
        {0, 5, "1first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.winner + std::string(" with priorities ") + std::to_string(c.firstPriority) + "/" +
                     std::to_string(c.secondPriority));
        fs::remove_all(m.host("drive_c/probe"));
        // Registered in the opposite order of their names.
        addHandler("2second", "{5B0E2A4C-7D1F-4E55-9A7B-2C3D4E5F6A72}", "second.dll", c.secondPriority);
        addHandler("1first", "{5B0E2A4C-7D1F-4E55-9A7B-2C3D4E5F6A71}", "first.dll", c.firstPriority);
        twtest::ShellHost host(m.dir(), {"C:\\Sync", "/once"});
        ASSERT_NE(host.waitFor("explorer: ended"), std::string::npos) << host.text();
        std::string t = host.text();
        EXPECT_LT(t.find("  1first {"), t.find("  2second {")) << t;
        EXPECT_NE(t.find("b.txt -> " + std::string(c.winner)), std::string::npos) << t;
        EXPECT_NE(t.find("a.txt -> none"), std::string::npos) << t;
    }
}

TEST_F(ShellHostTest, AHandlerThatCannotLoadIsReportedAndTheOthersStillServe)
{
    addHandler("1good", "{5B0E2A4C-7D1F-4E55-9A7B-2C3D4E5F6A71}", "probe.dll");
    reg({"add", std::string(kOverlayKey) + "\\0missing", "/ve", "/d", "{5B0E2A4C-7D1F-4E55-9A7B-2C3D4E5F6A7F}", "/f"});
    reg({"add", std::string(kOverlayKey) + "\\0notaguid", "/ve", "/d", "nothing", "/f"});
    twtest::ShellHost host(m.dir(), {"C:\\Sync", "/once"});
    ASSERT_NE(host.waitFor("explorer: ended"), std::string::npos) << host.text();
    std::string t = host.text();
    EXPECT_NE(t.find("0missing {5B0E2A4C-7D1F-4E55-9A7B-2C3D4E5F6A7F} not loaded: 0x80040154"), std::string::npos) << t;
    EXPECT_NE(t.find("0notaguid nothing not loaded: 0x800401F3"), std::string::npos) << t;
    EXPECT_NE(t.find("b.txt -> 1good"), std::string::npos) << t;
}

TEST_F(ShellHostTest, AKilledHostDoesNotHoldUpTheNextNotice)
{
    addHandler("probe", "{5B0E2A4C-7D1F-4E55-9A7B-2C3D4E5F6A71}", "probe.dll");
    twtest::ShellHost dead(m.dir(), {"C:\\Sync"});
    ASSERT_NE(dead.waitFor("listening for change notices"), std::string::npos) << dead.text();
    ::kill(dead.pid(), SIGKILL);
    dead.stop();
    twtest::ShellHost live(m.dir(), {"C:\\Sync"});
    ASSERT_NE(live.waitFor("listening for change notices"), std::string::npos) << live.text();

    auto start = std::chrono::steady_clock::now();
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW | SHCNF_FLUSH, u"C:\\Sync\\b.txt", nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_NE(live.text().find("notice updateitem C:\\Sync\\b.txt"), std::string::npos) << live.text();
    // The dead host's socket is gone; the live one's stays.
    size_t sockets = 0;
    for (const auto& e : fs::recursive_directory_iterator(m.host("run/shell")))
        if (e.is_socket()) ++sockets;
    EXPECT_EQ(sockets, 1u);
}

// Connects to the host's notice socket and sends `bytes` (nothing when empty).
void Poke(const std::string& socketPath, const std::string& bytes)
{
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::close(fd);
}

TEST_F(ShellHostTest, MalformedNoticesAreDroppedAndAnyAccountsNoticeIsServed)
{
    addHandler("probe", "{5B0E2A4C-7D1F-4E55-9A7B-2C3D4E5F6A71}", "probe.dll");
    twtest::ShellHost host(m.dir(), {"C:\\Sync"});
    ASSERT_NE(host.waitFor("listening for change notices"), std::string::npos) << host.text();
    std::string socketPath;
    for (const auto& e : fs::recursive_directory_iterator(m.host("run/shell")))
        if (e.is_socket()) socketPath = e.path().string();
    ASSERT_FALSE(socketPath.empty());
    if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) GTEST_SKIP() << "machine folder too deep for a plain address";

    auto header = [](uint32_t event, uint32_t n1, uint32_t n2) {
        uint32_t h[3] = {event, n1, n2};
        return std::string(reinterpret_cast<const char*>(h), sizeof h);
    };
    const std::string attacks[] = {
        "x",                                             // shorter than a header
        header(SHCNE_UPDATEITEM, 0xFFFFFFFF, 0),         // lengths beyond any message
        header(SHCNE_UPDATEITEM, 4, 0) + "ab",           // lengths beyond this message
        header(SHCNE_UPDATEITEM, 1, 0) + "abcd",         // bytes beyond the lengths
        std::string(70000, '\xff'),                     // larger than any notice
        "",                                              // a connection that says nothing
    };
    for (const std::string& a : attacks) Poke(socketPath, a);

    // An ordinary account's notice is served like any other, once the junk is gone.
    write("a.txt", "badge");
    ::chmod(m.dir().c_str(), 0755);  // the account may reach the machine
    twtest::ScratchUser user;
    size_t at = host.text().size();
    EXPECT_EQ(user.run([] {
        SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW | SHCNF_FLUSH, u"C:\\Sync\\a.txt", nullptr);
        return 0;
    }),
              0);
    std::string after = host.text().substr(at);
    EXPECT_NE(after.find("notice updateitem C:\\Sync\\a.txt\n  a.txt -> probe"), std::string::npos) << after;
    EXPECT_EQ(after.find("notice", after.find("a.txt -> probe")), std::string::npos) << "junk made no notice: " << after;
    EXPECT_EQ(host.stop(), 0);
}

}  // namespace
