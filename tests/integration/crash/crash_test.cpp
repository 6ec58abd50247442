// A program with the service's crash filter crashes on a throw-away machine:
// one compressed dump lands in Dumps beside it, named after it and the local
// time, and the dump holds the failure and the process's memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common_machine.h"
#include "name_pattern.h"
#include "test_machine.h"

namespace {

// Each test copies a crasher program into a fresh machine, runs it with a failure mode as its
// argument and examines what it left on disk. The fixture's Install, Crash and Dumps are called in
// that order; Crash also notes the local time before and after the run, which ExpectNamed compares
// with the dump's name. Gunzip, where the dump is compressed, and Parse then turn the file into a
// DumpFacts. The marker is text the crasher builds in its own memory, so finding it shows that
// data was dumped.
const char Marker[] = "TW-CRASH-MARKER-4711";

// valid is set only when the end section closes the file exactly; the other fields keep whatever
// was read before parsing stopped.
struct DumpFacts {
    bool valid = false;
    uint32_t code = 0;
    uint64_t params[2] = {0, 0};
    std::string system, maps, threads;
    bool marker = false;
};

// The caller makes sure that four bytes exist at the offset. Copying them allows offsets that are
// not aligned, such as 28 for a 64-bit value in Parse.
uint32_t U32(const std::string& b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint64_t U64(const std::string& b, size_t at)
{
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

// Walks the dump's sections as docs/crashdump.md describes them.
DumpFacts Parse(const std::string& b)
{
    DumpFacts f;
    // The length 8 is given because the signature holds a zero byte, at which a plain literal
    // would end.
    if (b.size() < 16 || b.compare(0, 8, std::string("TWDUMP\0\1", 8)) != 0) return f;
    size_t at = 16;
    while (at + 16 <= b.size()) {
        uint32_t type = U32(b, at);
        uint64_t length = U64(b, at + 8);
        at += 16;
        // Compared with the bytes left, since at + length could wrap around for a huge length.
        if (length > b.size() - at) return f;
        std::string payload = b.substr(at, length);
        at += length;
        switch (type) {
        // Bytes after the end section make the dump invalid: an empty one whose header starts at
        // 100 needs a file of exactly 116 bytes.
        case 0: f.valid = at == b.size(); return f;
        case 1: f.system = payload; break;
        case 2:
            f.code = U32(payload, 4);
            f.params[0] = U64(payload, 28);
            f.params[1] = U64(payload, 36);
            break;
        case 3: f.maps = payload; break;
        case 4: f.threads = payload; break;
        case 5:
            // The 8 is the offset where the search starts, not a length: the whole marker must lie
            // within one section, after its first eight bytes.
            if (payload.find(Marker, 8) != std::string::npos) f.marker = true;
            break;
        }
    }
    return f;
}

// Gives an empty string when the file cannot be opened, and on a read error what came before it;
// Parse rejects a dump cut short that way.
std::string Gunzip(const std::string& path)
{
    gzFile g = gzopen(path.c_str(), "rb");
    if (!g) return {};
    std::string out;
    std::vector<char> buf(1 << 20);
    int n;
    while ((n = gzread(g, buf.data(), static_cast<unsigned>(buf.size()))) > 0) out.append(buf.data(), size_t(n));
    gzclose(g);
    return out;
}

// Fifteen characters with fixed-width fields, largest unit first, so comparing two stamps as text
// compares their times.
std::string LocalStamp()
{
    std::time_t now = std::time(nullptr);
    std::tm tm;
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

class CrashDump : public ::testing::Test {
protected:
    // The program is copied (a program finds its folder through its real path).
    std::string Install(const char* built, const std::string& name = "crasher.exe")
    {
        std::filesystem::create_directories(app());
        std::string exe = app() + "/" + name;
        std::filesystem::copy_file(built, exe, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
        return exe;
    }
    // Each run overwrites both stamps, so ExpectNamed belongs before the next Crash.
    twtest::RunResult Crash(const std::string& exe, const std::string& mode)
    {
        before = LocalStamp();
        twtest::RunResult r = twtest::Run({exe, mode}, machine.dir(), std::chrono::seconds(120));
        after = LocalStamp();
        return r;
    }
    std::string app() const { return machine.hostC("Program Files/App"); }
    std::vector<std::string> Dumps() const
    {
        std::vector<std::string> names;
        // With an error code, a missing Dumps folder gives an empty list instead of an exception.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(app() + "/Dumps", ec))
            names.push_back(e.path().filename().string());
        return names;
    }
    // The time in a dump's name lies between the moments around the crash.
    void ExpectNamed(const std::string& name, const std::string& suffix) const
    {
        ASSERT_TRUE(twtest::MatchesPattern(name, "crasher.exe.########-######" + suffix)) << name;
        // The prefix "crasher.exe." is 12 characters and the stamp 15; the assertion above keeps
        // substr from a shorter name.
        const std::string stamp = name.substr(12, 15);
        EXPECT_LE(before, stamp);
        EXPECT_GE(after, stamp);
    }

    twtest::LibraryMachine machine;
    std::string before, after;
};

TEST_F(CrashDump, EachKindOfFailureLeavesOneCompressedDump)
{
    struct Case {
        const char* mode;
        uint32_t code;
    } cases[] = {
        {"segv", 0xC0000005u},     {"abort", 0x40000015u}, {"throw", 0xE06D7363u},
        {"overflow", 0xC00000FDu}, {"fpe", 0xC0000094u},   {"ill", 0xC000001Du},
        {"twothreads", 0xC0000005u},  // the second thread waits for the first one's dump
        {"threadoverflow", 0xC00000FDu},
    };
    std::string exe = Install(TW_CRASHER_PATH);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Removing the folder makes the count below cover this case alone; it also leaves the
        // crashing program to create the folder.
        std::filesystem::remove_all(app() + "/Dumps");
        twtest::RunResult r = Crash(exe, c.mode);
        EXPECT_EQ(r.exitCode, -1) << r.out;  // ended by its signal, as without a filter
        std::vector<std::string> dumps = Dumps();
        ASSERT_EQ(dumps.size(), 1u) << r.out;
        ExpectNamed(dumps[0], ".dmp.gz");
        DumpFacts f = Parse(Gunzip(app() + "/Dumps/" + dumps[0]));
        ASSERT_TRUE(f.valid);
        EXPECT_EQ(f.code, c.code);
        EXPECT_NE(f.maps.find("/crasher.exe"), std::string::npos);
        EXPECT_NE(f.system.find("executable=" + exe), std::string::npos) << f.system;
        EXPECT_FALSE(f.threads.empty());
        EXPECT_TRUE(f.marker);
        // The crasher writes to address 16 in this mode; twothreads has the same code but writes
        // to 32.
        if (std::string(c.mode) == "segv") {
            EXPECT_EQ(f.params[0], 1u);  // a write
            EXPECT_EQ(f.params[1], 16u);
        }
    }
}

TEST_F(CrashDump, WithoutZlibTheDumpStaysUncompressed)
{
    machine.removeLibrary("zlibwapi.dll");
    std::string exe = Install(TW_CRASHER_PATH);
    Crash(exe, "segv");
    std::vector<std::string> dumps = Dumps();
    ASSERT_EQ(dumps.size(), 1u);
    // The pattern covers the whole name, so a compressed .dmp.gz would fail here.
    ExpectNamed(dumps[0], ".dmp");
    const std::string dump = app() + "/Dumps/" + dumps[0];
    DumpFacts f = Parse(twtest::ReadFileBytes(dump));
    EXPECT_TRUE(f.valid);
    EXPECT_EQ(f.code, 0xC0000005u);

    // The reader tool tells the same story, and refuses what is not a dump.
    twtest::RunResult info = twtest::Run({TW_DUMPINFO_PATH, dump});
    EXPECT_EQ(info.exitCode, 0) << info.out;
    EXPECT_NE(info.out.find("exception: code 0xC0000005"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("parameter 1: 0x10\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("executable=" + exe), std::string::npos);
    twtest::WriteFileBytes(machine.hostC("not-a-dump"), "hello");
    EXPECT_EQ(twtest::Run({TW_DUMPINFO_PATH, machine.hostC("not-a-dump")}).exitCode, 1);
}

TEST_F(CrashDump, WithoutTheDumpLibraryTheProcessStillEnds)
{
    machine.removeLibrary("dbghelp.dll");
    std::string exe = Install(TW_CRASHER_PATH);
    twtest::RunResult r = Crash(exe, "segv");
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_TRUE(Dumps().empty());
    // A program that does not crash is not touched by the filter.
    EXPECT_EQ(Crash(exe, "none").exitCode, 3);
}

TEST_F(CrashDump, DiagnosticBuildLogsTheCrash)
{
    std::string exe = Install(TW_CRASHER_DIAG_PATH);
    Crash(exe, "segv");
    EXPECT_EQ(Dumps().size(), 1u);
    std::vector<std::string> logs;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(app() + "/logs", ec)) logs.push_back(e.path().string());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(twtest::MatchesPattern(std::filesystem::path(logs[0]).filename().string(), "crasher-%.%-%.%.%.log"));
    // UTF-16 little-endian, no byte-order mark, "H:M:S  message\r\n".
    std::string bytes = twtest::ReadFileBytes(logs[0]);
    std::string text;
    // Each unit must have a zero high byte, so the low bytes alone give the text.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        ASSERT_EQ(bytes[i + 1], 0);
        text.push_back(bytes[i]);
    }
    EXPECT_TRUE(twtest::MatchesPattern(text, "%:%:%  TallyFlt: Into unhandled exception handler\r\n"))
        << text;
}

}  // namespace
