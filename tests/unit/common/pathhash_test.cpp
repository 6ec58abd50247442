// Path identity: the hash, its folding, its incremental forms, and the
// journal's codes that go on the wire.
#include <gtest/gtest.h>

#include <string>

#include "journal.h"
#include "pathhash.h"

namespace {

// The reference: h = h * 65599 + folded unit, written out independently.
ULONGLONG Reference(const std::u16string& s)
{
    ULONGLONG h = 0;
    for (char16_t c : s) h = h * 0x1003Full + ((c >= u'A' && c <= u'Z') ? c + 32 : c);
    return h;
}

TEST(CommonPathHash, KnownValuesAndFolding)
{
    struct Case {
        const char16_t* text;
        ULONGLONG expected;
    } cases[] = {
        {u"", 0},
        {u"abc", 417419622498ull},
        {u"ABC", 417419622498ull},
        {u"aBc", 417419622498ull},
        {u"a", 97},
    };
    for (const Case& c : cases) EXPECT_EQ(PathHash(c.text), c.expected) << std::u16string(c.text).size();

    // Only ASCII letters fold; the rest of Unicode keeps its case, separators count.
    const std::pair<const char16_t*, const char16_t*> different[] = {
        {u"C:\\\u00C9t\u00E9", u"C:\\\u00E9t\u00E9"},  // É vs é
        {u"C:\\Dir", u"C:\\Dir\\"},
        {u"C:/a/b.txt", u"C:\\a\\b.txt"},
        {u"C:\\A[", u"C:\\a{"},  // neighbours of the letter range stay put
    };
    for (const auto& d : different) EXPECT_NE(PathHash(d.first), PathHash(d.second));

    std::u16string path = u"C:\\Users\\Ann\\\u00C9crit\\Report.TXT";
    EXPECT_EQ(PathHash(path.c_str()), Reference(path));
    EXPECT_EQ(PathHashN(path.c_str(), 3), PathHash(u"c:\\"));

    std::u16string folded = path;
    FoldPath(folded.data());
    EXPECT_EQ(folded, u"c:\\users\\ann\\\u00C9crit\\report.txt");
}

TEST(CommonPathHash, HashFromContinuesASeed)
{
    const char16_t* sync = u"D:\\Sync";
    ULONGLONG seed = PathHash(sync);
    // A path inside the sync folder (any case) hashes as a whole.
    EXPECT_EQ(PathHashFrom(seed, u"d:\\SYNC\\a\\b.txt", 7), PathHash(u"D:\\Sync\\a\\b.txt"));
    // Elsewhere: the sync folder followed by the path's units from position 7.
    EXPECT_EQ(PathHashFrom(seed, u"E:\\Other\\x", 7), PathHash(u"D:\\Syncr\\x"));
    EXPECT_EQ(PathHashFrom(0, u"C:\\x", 0), PathHash(u"C:\\x"));
    // A start beyond the end adds nothing.
    EXPECT_EQ(PathHashFrom(seed, u"D:", 7), seed);
}

TEST(CommonPathHash, AncestorList)
{
    {
        AncestorInfo a = AncestorList(u"D:\\Sync\\a\\b.txt", 7, PathHash(u"D:\\Sync"));
        ASSERT_EQ(a.entries.size(), 2u);
        EXPECT_EQ(a.entries[0].hash, PathHash(u"d:\\sync"));
        EXPECT_EQ(a.entries[0].position, 7u);
        EXPECT_EQ(a.entries[1].hash, PathHash(u"d:\\sync\\a"));
        EXPECT_EQ(a.entries[1].position, 9u);
        EXPECT_EQ(a.hash, PathHash(u"D:\\Sync\\a\\b.txt"));
    }
    {
        AncestorInfo a = AncestorList(u"C:\\dir\\file", 0, 0);
        ASSERT_EQ(a.entries.size(), 2u);
        EXPECT_EQ(a.entries[0].hash, PathHash(u"C:"));
        EXPECT_EQ(a.entries[0].position, 2u);
        EXPECT_EQ(a.entries[1].hash, PathHash(u"C:\\dir"));
    }
    EXPECT_TRUE(AncestorList(u"C:/a/b.txt", 0, 0).entries.empty());

    // Deeper than the first allocation: every level is kept, in order.
    std::u16string deep = u"C:";
    for (int i = 0; i < 250; ++i) deep += u"\\d";
    AncestorInfo a = AncestorList(deep.c_str(), 0, 0);
    ASSERT_EQ(a.entries.size(), 250u);
    for (size_t i = 0; i < a.entries.size(); ++i) {
        ASSERT_EQ(deep[a.entries[i].position], u'\\');
        ASSERT_EQ(a.entries[i].hash, Reference(deep.substr(0, a.entries[i].position))) << i;
    }
    EXPECT_EQ(a.hash, PathHash(deep.c_str()));
}

TEST(CommonJournal, WireNamesAndFlagTokens)
{
    const char16_t* expected[17] = {u"nop", u"create", u"open", u"", u"overwrite", u"supersede", u"", u"",
                                    u"write", u"", u"", u"", u"", u"", u"rename", u"", u"delete"};
    for (ULONG code = 0; code < 17; ++code) EXPECT_EQ(std::u16string(OpWireName(code)), expected[code]) << code;
    EXPECT_EQ(std::u16string(OpWireName(17)), u"");
    EXPECT_EQ(std::u16string(OpWireName(0xFFFFFFFFu)), u"");
    EXPECT_EQ(std::u16string(OpWireName(FILE_OP_DELETED)), u"delete");

    struct {
        const char16_t* token;
        ULONG bit;
    } tokens[] = {{u"network", 0x2},   {u"readonly", 0x4},   {u"removeable", 0x8}, {u"new", 0x1000},
                  {u"dir", 0x2000},    {u"refresh", 0x4000}, {u"removable", 0},    {u"NEW", 0}, {u"", 0}};
    for (const auto& t : tokens) EXPECT_EQ(FlagFromToken(t.token), t.bit) << std::u16string(t.token).size();
}

}  // namespace
