// GzipHelper against the layer's zlib on a throw-away machine, with and
// without the library in C:\Windows\system32.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <string>

#include "common_machine.h"
#include "gzip.h"

namespace {

class CommonGzip : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(machine.hostC("data")); }
    std::string host(const std::string& name) const { return machine.hostC("data/" + name); }
    static std::u16string dos(const std::string& name) { return twtest::LibraryMachine::dosC("data/" + name); }

    // What zlib itself reads back from a .gz file.
    static std::string Gunzip(const std::string& path)
    {
        gzFile f = gzopen(path.c_str(), "rb");
        if (!f) return "<no file>";
        std::string out;
        char buf[4096];
        int n;
        while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        gzclose(f);
        return out;
    }

    twtest::LibraryMachine machine;
};

TEST_F(CommonGzip, RoundTrips)
{
    std::mt19937 rng(7);
    std::string big(200000, '\0');  // several 64 KiB chunks
    for (char& c : big) c = static_cast<char>(rng() % 7);
    for (const std::string& content : {std::string(), std::string("short"), big}) {
        SCOPED_TRACE(content.size());
        // A name outside ASCII goes to zlib through the multibyte code page.
        const std::string f = "donn\xC3\xA9" "es";
        twtest::WriteFileBytes(host(f), content);
        GzipHelper gz;
        EXPECT_TRUE(gz.loaded);
        // Null target: source + ".gz".
        ASSERT_EQ(gz.CompressFile(dos(f).c_str(), nullptr), 0);
        EXPECT_EQ(Gunzip(host(f + ".gz")), content);
        // A real gzip stream, also for 0 bytes (zlib would read a bare file as it is).
        const std::string copyBytes = twtest::ReadFileBytes(host(f + ".gz"));
        ASSERT_GE(copyBytes.size(), 20u);
        EXPECT_EQ(copyBytes.substr(0, 2), "\x1f\x8b");
        EXPECT_FALSE(twtest::Exists(host(f + ".gz.part")));
        // Explicit target, then back through DecompressFile in both forms.
        ASSERT_EQ(gz.CompressFile(dos(f).c_str(), dos("other.gz").c_str()), 0);
        EXPECT_EQ(gz.DecompressFile(dos("other.gz").c_str(), dos("out").c_str()), 0);
        EXPECT_EQ(twtest::ReadFileBytes(host("out")), content);
        twtest::WriteFileBytes(host(f), "to be replaced");
        EXPECT_EQ(gz.DecompressFile(dos(f).c_str(), nullptr), 0);
        EXPECT_EQ(twtest::ReadFileBytes(host(f)), content);
    }
}

TEST_F(CommonGzip, DecompressReplacesTheOutputCompletely)
{
    twtest::WriteFileBytes(host("in"), "new");
    GzipHelper gz;
    ASSERT_EQ(gz.CompressFile(dos("in").c_str(), nullptr), 0);
    twtest::WriteFileBytes(host("out"), std::string(100000, 'o'));
    EXPECT_EQ(gz.DecompressFile(dos("in.gz").c_str(), dos("out").c_str()), 0);
    EXPECT_EQ(twtest::ReadFileBytes(host("out")), "new");

    // No compressed file: the output is left empty, still a success.
    EXPECT_EQ(gz.DecompressFile(dos("missing.gz").c_str(), dos("out").c_str()), 0);
    EXPECT_TRUE(twtest::Exists(host("out")));
    EXPECT_EQ(twtest::ReadFileBytes(host("out")), "");
}

TEST_F(CommonGzip, MissingSourceLeavesThePreviousCopy)
{
    twtest::WriteFileBytes(host("db"), "intact");
    GzipHelper gz;
    ASSERT_EQ(gz.CompressFile(dos("db").c_str(), nullptr), 0);
    std::filesystem::remove(host("db"));
    EXPECT_EQ(gz.CompressFile(dos("db").c_str(), nullptr), 1);
    EXPECT_EQ(Gunzip(host("db.gz")), "intact");
}

TEST_F(CommonGzip, WithoutTheLibrary)
{
    machine.removeLibrary("zlibwapi.dll");
    twtest::WriteFileBytes(host("f"), "data");
    twtest::WriteFileBytes(host("out"), "untouched");
    GzipHelper gz;
    EXPECT_FALSE(gz.loaded);
    EXPECT_EQ(gz.Load(), 1);
    EXPECT_EQ(gz.CompressFile(dos("f").c_str(), nullptr), 2);
    EXPECT_FALSE(twtest::Exists(host("f.gz")));
    EXPECT_EQ(gz.DecompressFile(dos("f").c_str(), dos("out").c_str()), 0);
    EXPECT_EQ(twtest::ReadFileBytes(host("out")), "untouched");
    EXPECT_EQ(gz.DecompressFile(dos("f").c_str(), nullptr), 0);
    EXPECT_EQ(twtest::ReadFileBytes(host("f")), "data");
}

}  // namespace
