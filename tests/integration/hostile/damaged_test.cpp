// What the layer says when its files are damaged or its disk is full, and
// how it takes settings out of range: a clear error, never a wrong answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "test_machine.h"

namespace fs = std::filesystem;
using twtest::RunResult;
using twtest::TestMachine;

namespace {

// Truncates the file in place. The temporary stream closes before the function returns, so a tool
// started next reads the new bytes.
void Overwrite(const std::string& file, const std::string& bytes)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated. The cast keeps
// the low 8 bits of each number.
std::string RandomBytes(size_t n)
{
    std::mt19937 gen(13);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

TEST(DamagedMachine, ARegistryFileThatIsNoRegistrySaysSo)
{
    if (geteuid() != 0) GTEST_SKIP() << "svcmgr and the machine registry need root";
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The empty file is a case of its own because SQLite opens a zero-length file as a valid new
    // database, so it raises no corruption error by itself.
    const std::vector<Case> cases = {
        {"random bytes", RandomBytes(8192)},
        {"an empty file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestMachine m;
        // The service is created while the registry is still whole; the damage comes afterwards,
        // under a running svcmgr.
        m.startSvcmgr();
        m.createKeelhost();
        Overwrite(m.host("registry.sqlite"), c.bytes);
        RunResult sc = m.tool("sc", {"qc", "keelhost"});
        EXPECT_NE(sc.out.find("FAILED 1015:"), std::string::npos) << sc.out;
        EXPECT_NE(sc.out.find("The configuration registry database is corrupt."), std::string::npos) << sc.out;
        RunResult reg = m.tool("reg", {"query", "HKLM\\SOFTWARE"});
        EXPECT_EQ(reg.exitCode, 1) << reg.out;
        EXPECT_NE(reg.out.find("are damaged"), std::string::npos) << reg.out;
        RunResult add = m.tool("reg", {"add", "HKLM\\SOFTWARE\\X", "/v", "v", "/d", "1", "/f"});
        EXPECT_EQ(add.exitCode, 1) << add.out;
        // Nothing made it a new, empty registry behind anyone's back.
        EXPECT_EQ(twtest::ReadFile(m.host("registry.sqlite")), c.bytes);
        m.stopSvcmgr();
    }
    // Provisioning makes a registry where an empty file stands.
    TestMachine m;
    Overwrite(m.host("registry.sqlite"), "");
    std::string bin = twtest::BuildBin("");
    // Drops the last character, so that --bin gets the folder without its closing slash.
    bin.pop_back();
    RunResult again = m.run({twtest::BuildBin("twprovision"), "--machine", m.dir(), "--bin", bin});
    EXPECT_EQ(again.exitCode, 0) << again.out;
    // Finding this key shows that provisioning filled the registry, not just that it exited with
    // 0.
    EXPECT_EQ(m.tool("reg", {"query", "HKLM\\Software\\WOW6432Node\\TWZaveduVoreva"}).exitCode, 0);
}

TEST(DamagedMachine, AFullDiskIsCalledAFullDisk)
{
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare to mount";
    // A machine on a small file system of its own, in a mount namespace of its own, filled up.
    std::string dir = fs::temp_directory_path() / ("twfull-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string reg = twtest::BuildBin("reg");
    // With sh -c the first argument after the script is $0, here the folder, and the next is $1,
    // the reg tool. The first add creates the registry while there is room, then dd writes until
    // the disk is full. Codes 90 and 91 mark a failed setup, so an exit code of 1 comes from the
    // last reg. Its value of 100000 characters is too long for space left inside the registry
    // file, yet below Linux's 128 KiB limit for one argument.
    const std::string script =
        "mount -t tmpfs -o size=1m tmpfs \"$0\" || exit 90\n"
        "chmod 755 \"$0\"\n"
        "TW_MACHINE=\"$0\" \"$1\" add 'HKLM\\SOFTWARE\\X' /v a /d small /f >/dev/null || exit 91\n"
        "dd if=/dev/zero of=\"$0/fill\" bs=4k 2>/dev/null\n"
        "TW_MACHINE=\"$0\" \"$1\" add 'HKLM\\SOFTWARE\\X' /v b /d \"$(head -c 100000 /dev/zero | tr '\\0' x)\" /f\n";
    // The mount lives in the child's namespace and goes away with its last process, so the cleanup
    // below finds just the bare folder.
    RunResult r = twtest::Run({"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c", script, dir, reg});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("not enough space on the disk"), std::string::npos) << r.out;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(DamagedMachine, AVolumeNumberOutOfRangeKeepsTheLettersNumber)
{
    // 4294967299 is 2^32 + 3: cut to 32 bits it would become 3, the very number C: has by its
    // letter. Only the message check below would notice that. 65536 is the first value past 16
    // bits.
    for (const char* value : {"-5", "0", "4294967299", "65536", "three"}) {
        SCOPED_TRACE(value);
        TestMachine m;
        m.writeSetting("drive.c.volume", value);
        RunResult r = m.tool("fltmc", {"volumes"});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        // The blank after the number keeps HarddiskVolume30 from matching.
        EXPECT_NE(r.out.find("\\Device\\HarddiskVolume3 "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("HarddiskVolume-"), std::string::npos) << r.out;
        if (std::string(value) != "three") {  // not a number at all: the setting reads as missing
            EXPECT_NE(r.out.find(std::string("drive.c.volume=") + value + " is not a volume number"), std::string::npos)
                << r.out;
        }
    }
    TestMachine m;
    // A number in range must be used; without this check, a layer that ignored the setting
    // altogether would pass much of the loop above.
    m.writeSetting("drive.c.volume", "12");
    EXPECT_NE(m.tool("fltmc", {"volumes"}).out.find("\\Device\\HarddiskVolume12 "), std::string::npos);
}

}  // namespace
