// UTF-16 helpers of common/.
#include <gtest/gtest.h>

#include <string>

#include "wide.h"

namespace {

TEST(CommonText, Utf8RoundTrip)
{
    // The euro sign takes three bytes but one unit; U+1F600 takes four bytes and two units, so
    // lengths differ on each side.
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"C:\\plain.txt", u"C:\\plain.txt"},
        {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8ToWString(c.utf8), c.utf16);
        EXPECT_EQ(WStringToUtf8(c.utf16), c.utf8);
        // The pointer forms return arrays from new[] that the caller must release with delete[].
        LPWSTR w = Utf8ToWide(c.utf8.c_str());
        EXPECT_EQ(std::u16string(w), c.utf16);
        delete[] w;
        char* n = WideToUtf8(c.utf16.c_str());
        EXPECT_EQ(std::string(n), c.utf8);
        delete[] n;
    }
    // A length cuts the input; null converts to the empty string.
    LPWSTR part = Utf8ToWide("abcdef", 3);
    EXPECT_EQ(std::u16string(part), u"abc");
    delete[] part;
    char* none = WideToUtf8(nullptr);
    EXPECT_STREQ(none, "");
    delete[] none;
}

TEST(CommonText, CopyConcatCompare)
{
    WCHAR small[4];
    // The size counts the NUL, so 4 leaves room for three characters, and the result is the number
    // copied.
    EXPECT_EQ(WCopy(small, 4, u"abcdef"), 3u);
    EXPECT_EQ(std::u16string(small), u"abc");
    EXPECT_EQ(WCopy(small, 4, nullptr), 0u);
    EXPECT_EQ(small[0], 0);

    // A null part is skipped and does not end the list: 5 + 1 + 12 gives 18 units.
    LPWSTR joined = WConcat(u"C:\\db", u"\\", nullptr, u"tasks.sqlite");
    EXPECT_EQ(std::u16string(joined), u"C:\\db\\tasks.sqlite");
    EXPECT_EQ(WLen(joined), 18u);
    delete[] joined;

    EXPECT_TRUE(WEqualNoCase(u"C:\\Sync", u"c:\\SYNC"));
    EXPECT_FALSE(WEqualNoCase(u"\u00C9", u"\u00E9"));
    EXPECT_FALSE(WEqual(u"a", u"A"));
    EXPECT_TRUE(WEqual(nullptr, u""));
    EXPECT_TRUE(WStartsWithNoCase(u"D:\\SYNC\\a", u"d:\\sync"));
    // A prefix longer than the text must fail at the text's end.
    EXPECT_FALSE(WStartsWithNoCase(u"D:\\Sy", u"d:\\sync"));
}

}  // namespace
