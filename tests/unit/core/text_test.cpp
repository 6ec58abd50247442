/*
 * Checks that tw::widen and tw::narrow undo each other on valid text and put U+FFFD in place of
 * ill-formed input, and that tw::equalsNoCase ignores case for ASCII letters only.
 */
#include <gtest/gtest.h>

#include "tw/text.h"

TEST(LayerText, RoundTripsAndReplacesInvalidUtf8)
{
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
    EXPECT_EQ(tw::widen(s), std::u16string(u"a\u00e9\u20ac\U0001F600"));
    EXPECT_EQ(tw::narrow(tw::widen(s)), s);
    // Each rejected byte gives its own U+FFFD here: the cut-off E2 82 yields two.
    struct { const char* in; std::u16string out; } bad[] = {
        {"\xC0\xAF", u"\uFFFD\uFFFD"},          // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"x\xE2\x82", u"x\uFFFD\uFFFD"},          // truncated
    };
    for (auto& c : bad) EXPECT_EQ(tw::widen(c.in), c.out) << c.in;
    EXPECT_EQ(tw::narrow(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

TEST(LayerText, FoldsOnlyAsciiLetters)
{
    EXPECT_TRUE(tw::equalsNoCase(u"Software\\TWZaveduVoreva", u"SOFTWARE\\twzaveduvoreva"));
    EXPECT_FALSE(tw::equalsNoCase(u"\u00c9", u"\u00e9"));
}
