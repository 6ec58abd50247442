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

// Letters as Windows compares file names: by their upper case, unit by unit.
TEST(LayerText, FoldsLettersAsWindowsComparesNames)
{
    struct Case { std::u16string a, b; bool same; };
    const Case cases[] = {
        {u"Software\\TWZaveduVoreva", u"SOFTWARE\\twzaveduvoreva", true},
        {u"\u00c9cole", u"\u00e9COLE", true},      // Latin-1
        {u"\u00ff", u"\u0178", true},              // its upper case is outside Latin-1
        {u"\u00d7", u"\u00f7", false},             // signs, not letters, 0x20 apart
        {u"stra\u00dfe", u"STRASSE", false},       // no single upper case: stays itself
        {u"\u00df", u"\u1e9e", false},
        {u"\u0394\u03c3", u"\u03b4\u03a3", true},  // Greek
        {u"\u0414", u"\u0434", true},              // Cyrillic
        {u"\u0131", u"I", false},                  // never an ASCII letter from another
        {u"\u212a", u"k", false},                  // the Kelvin sign is its own upper case
        {u"\U00010400", u"\U00010428", false},     // past the 16-bit units: as they are
        {u"ab", u"abc", false},
    };
    for (const Case& k : cases) {
        std::string label = tw::narrow(k.a) + " / " + tw::narrow(k.b);
        EXPECT_EQ(tw::equalsNoCase(k.a, k.b), k.same) << label;
        EXPECT_EQ(tw::foldCase(k.a) == tw::foldCase(k.b), k.same) << label;
        std::string fa = tw::foldUtf8(tw::narrow(k.a)), fb = tw::foldUtf8(tw::narrow(k.b));
        EXPECT_EQ(fa == fb, k.same) << label;
        EXPECT_EQ(tw::equalsFoldedUtf8(tw::narrow(k.a).c_str(), fb), k.same) << label;
    }
    // ASCII folds to lower case, as foldAscii does, so folded keys keep their form.
    EXPECT_EQ(tw::foldCase(u"MiXeD.TxT"), u"mixed.txt");
    EXPECT_EQ(tw::foldUtf8("MiXeD.TxT"), "mixed.txt");
    EXPECT_EQ(tw::upcase(u'a'), u'A');
    EXPECT_EQ(tw::upcase(u'\u00ff'), u'\u0178');
    EXPECT_EQ(tw::upcase(u'\u00df'), u'\u00df');
}

TEST(LayerText, FoldedUtf8NamesCompareWhateverTheirBytes)
{
    // U+023F's upper case takes three bytes where it takes two.
    EXPECT_TRUE(tw::equalsFoldedUtf8("\xC8\xBF.txt", tw::foldUtf8("\xE2\xB1\xBE.TXT")));
    EXPECT_TRUE(tw::equalsFoldedUtf8("\xE2\xB1\xBE.TXT", tw::foldUtf8("\xC8\xBF.txt")));
    // Bytes that are not UTF-8 match only themselves, wherever they stand.
    EXPECT_TRUE(tw::equalsFoldedUtf8("A\xFF" "b", tw::foldUtf8("a\xFF" "B")));
    EXPECT_FALSE(tw::equalsFoldedUtf8("a\xFE", tw::foldUtf8("a\xFF")));
    EXPECT_TRUE(tw::equalsFoldedUtf8("x\xC3", tw::foldUtf8("X\xC3")));  // cut short at the end
    EXPECT_FALSE(tw::equalsFoldedUtf8("x\xC3", tw::foldUtf8("X\xC3\x89")));
    EXPECT_FALSE(tw::equalsFoldedUtf8("", tw::foldUtf8("a")));
    EXPECT_TRUE(tw::equalsFoldedUtf8("", ""));
}
