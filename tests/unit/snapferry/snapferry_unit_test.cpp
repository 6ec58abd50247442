// The mover's parts that need no machine: filespecs, the statistics line,
// the argument slots, path joining, the state file's time text, formatting.
#include <gtest/gtest.h>

#include "CBackupState.h"
#include "CopyEngine.h"
#include "Exceptions.h"
#include "Filters.h"
#include "Options.h"
#include "Output.h"

namespace {

// The star stands for zero or more characters, and the text before and after it may not overlap:
// `a` fails `a*a` because two characters are needed. `*.*` takes names without a dot, and `?` is
// an ordinary character. Case is ignored beyond ASCII, but one character at a time, so a sharp s
// never equals SS.
TEST(MatchFilespec, Table)
{
    struct Case {
        const char16_t* name;
        const char16_t* spec;
        bool match;
    } cases[] = {
        {u"a.txt", u"*.TXT", true},      {u"report.Txt", u"*.TXT", true}, {u"a.txt.bak", u"*.TXT", false},
        {u"data", u"data*", true},       {u"database.db", u"data*", true}, {u"DATA1", u"data*", true},
        {u"dat", u"data*", false},       {u"README", u"*.*", true},       {u"anything", u"*", true},
        {u"Foo.txt", u"foo.txt", true},  {u"foo.txt", u"foo.tx", false},  {u"a", u"*.txt", false},
        {u"ab", u"a*b", true},           {u"aXYZb", u"a*b", true},        {u"a", u"a*a", false},
        {u"q?.txt", u"q?.txt", true},    {u"qa.txt", u"q?.txt", false},   {u"\u00c9T\u00c9", u"\u00e9t\u00e9", true},
        {u"\u00ff.txt", u"\u0178*", true}, {u"stra\u00dfe", u"STRASSE", false}, {u"\u0394\u03b9", u"\u03b4\u0399", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchFilespec(c.name, c.spec), c.match) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
}

TEST(MatchFilespec, TwoStarsAreRefused)
{
    try {
        // `ab` would fit the pattern if both stars counted, so the refusal depends on the pattern
        // and not on the name.
        MatchFilespec(u"ab", u"a*b*");
        FAIL() << "no exception";
    } catch (const CTWMoveException& e) {
        EXPECT_EQ(e.Message(), u"The pattern a*b* is illegal: only a single wildcard is supported.");
    }
}

TEST(FilespecFilter, EmptyListAcceptsAndNameIsTheLastPart)
{
    std::vector<WString> none, some{u"*.db"};
    CFilespecCopyFilter all(none), dbs(some);
    EXPECT_TRUE(all.AcceptFile(u"\\\\?\\GLOBALROOT\\Device\\X\\a.txt"));
    // The directory `x.db` fits `*.db` in both paths, yet only the part after the last backslash
    // decides.
    EXPECT_TRUE(dbs.AcceptFile(u"C:\\x.db\\y.db"));
    EXPECT_FALSE(dbs.AcceptFile(u"C:\\x.db\\y.txt"));
}

TEST(StatisticsLine, Scaling)
{
    // The value is divided by 1024 only while it is above 1024, and no further than GB. So 1024
    // stays in bytes, 1025 becomes 1.00 KB, 1073741824 stops at 1024.00 MB after two divisions,
    // and 5 << 40 ends as 5120.00 GB.
    struct Case {
        uint64_t bytes;
        const char16_t* text;
    } cases[] = {
        {0, u"0.00 bytes"},           {1024, u"1024.00 bytes"},        {1536, u"1.50 KB"},
        {1073741824, u"1024.00 MB"},  {5ull << 40, u"5120.00 GB"},    {1025, u"1.00 KB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatisticsLine(3, c.bytes, 2, 1), Fmt(u"3 files (%s, 2 directories) copied, 1 files skipped", {c.text}));
}

TEST(ParseOptions, SlotsAndSwitches)
{
    // Arguments that are not switches fill source, destination and then the filespecs in order,
    // wherever the switches stand. Null slots are passed over.
    const WCHAR* firstSwitch[] = {nullptr, u"/r", u"D:\\Copy", u"C:\\Data", nullptr};
    CRunOptions o = ParseOptions(5, firstSwitch);
    EXPECT_TRUE(o.recursive);
    EXPECT_EQ(o.source, u"D:\\Copy");
    EXPECT_EQ(o.destination, u"C:\\Data");

    const WCHAR* program[] = {nullptr, u"/full", u"C:\\Data", u"D:\\Copy", u"*.*"};
    o = ParseOptions(5, program);
    EXPECT_EQ(o.backupType, kBackupFull);
    EXPECT_EQ(o.source, u"C:\\Data");
    EXPECT_EQ(o.destination, u"D:\\Copy");
    EXPECT_EQ(o.filespecs, std::vector<WString>{u"*.*"});

    // Either `-` or `/` opens a switch, and its name matches in any case. A number is read up to
    // the first character that is not a digit, so 4x alone would give 4.
    const WCHAR* mixed[] = {nullptr, u"-INCREMENTAL", u"/StateFile=C:\\A=B.XML", u"/VERBOSITY=4x", u"/verbosity=abc"};
    o = ParseOptions(5, mixed);
    EXPECT_EQ(o.backupType, kBackupIncremental);
    EXPECT_EQ(o.stateFile, u"c:\\a=b.xml") << "lower case, from the first '='";
    EXPECT_EQ(o.verbosity, 0) << "letters give 0; the later switch wins";

    const WCHAR* flags[] = {nullptr, u"/clear", u"/Y", u"/skipdenied", u"/simulate"};
    o = ParseOptions(5, flags);
    EXPECT_TRUE(o.clear && o.acceptAll && o.skipDenied && o.simulate);
    // No verbosity switch was given here, so 3 is the default.
    EXPECT_EQ(o.verbosity, 3);

    const WCHAR* big[] = {nullptr, u"/verbosity=99999999999", u"/debug", nullptr, nullptr};
    o = ParseOptions(5, big);
    // A number too large for 32 bits is held at the maximum instead of wrapping.
    EXPECT_EQ(o.verbosity, INT32_MAX);
    EXPECT_TRUE(o.debug);

    // Only the slots 1 to 4 count, and an empty one says nothing.
    const WCHAR* extra[] = {u"/x", u"C:\\Data", u"", u"D:\\Copy", u"a.txt", u"/bogus"};
    // Six is passed as the count, yet `/x` in slot 0 and `/bogus` in slot 5 raise no exception.
    // The empty slot 2 takes no place, so `D:\Copy` becomes the destination and `a.txt` is left as
    // the filespec.
    o = ParseOptions(6, extra);
    EXPECT_EQ(o.filespecs, std::vector<WString>{u"a.txt"});
}

TEST(ParseOptions, UnknownSwitchIsNamedInLowerCase)
{
    // A switch must match whole: `-fulll` is not taken for `full`, `/statefile` needs its `=` and
    // value, and a lone `/` is reported with an empty name.
    for (const WCHAR* bad : {u"/X", u"-fulll", u"/statefile", u"/"}) {
        const WCHAR* v[] = {nullptr, bad, nullptr, nullptr, nullptr};
        try {
            ParseOptions(5, v);
            FAIL() << "accepted";
        } catch (const CParseOptionsException& e) {
            EXPECT_EQ(e.Message(), u"Unrecognized switch: " + LowerCase(WString(bad + 1)));
        }
    }
}

TEST(Paths, CombineAndLongForm)
{
    EXPECT_EQ(CombinePath(u"", u"a"), u"a");
    // A backslash is added only where the base does not already end in one.
    EXPECT_EQ(CombinePath(u"C:\\", u"a"), u"C:\\a");
    EXPECT_EQ(CombinePath(u"C:\\x", u"a"), u"C:\\x\\a");
    // An empty name still gets the separator, because with it the path means the volume's root
    // directory and without it the device itself.
    EXPECT_EQ(CombinePath(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3", u""),
              u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\");
    EXPECT_EQ(ToLongPath(u"C:\\a"), u"\\\\?\\C:\\a");
    EXPECT_EQ(ToLongPath(u"\\\\?\\C:\\a"), u"\\\\?\\C:\\a");
    // For a share, `\\?\UNC\` takes the place of the two leading backslashes; a path that already
    // has the long prefix is left alone.
    EXPECT_EQ(ToLongPath(u"\\\\server\\share\\a"), u"\\\\?\\UNC\\server\\share\\a");
}

TEST(StateTime, FieldsByPosition)
{
    // Each field is read from fixed columns, stopping at a non-digit, and missing columns give 0.
    // In `20x5-1` the year columns hold `20x5`, which reads as 20, and the month column holds 1.
    struct Case {
        const char16_t* text;
        WORD y, mo, d, h, mi, s;
    } cases[] = {
        {u"2015-11-10T08:42:37", 2015, 11, 10, 8, 42, 37},
        {u"2015-11-10", 2015, 11, 10, 0, 0, 0},
        {u"2015/11/10 08.42.37", 2015, 11, 10, 8, 42, 37},  // separators are not looked at
        {u"20x5-1", 20, 1, 0, 0, 0, 0},
        {u"", 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SYSTEMTIME t = ParseStateTime(c.text);
        EXPECT_EQ(t.wYear, c.y);
        EXPECT_EQ(t.wMonth, c.mo);
        EXPECT_EQ(t.wDay, c.d);
        EXPECT_EQ(t.wHour, c.h);
        EXPECT_EQ(t.wMinute, c.mi);
        EXPECT_EQ(t.wSecond, c.s);
        EXPECT_EQ(t.wMilliseconds, 0);
    }
}

TEST(Output, FormatAndTimes)
{
    // The HRESULT is negative and widens to 64 bits with its sign, yet `%x` must print only the
    // low eight hex digits.
    EXPECT_EQ(Fmt(u"There was a COM failure 0x%x - %s (%d)", {static_cast<long long>(static_cast<HRESULT>(0x8004230C)),
                                                              u"CMain", 16}),
              u"There was a COM failure 0x8004230c - CMain (16)");
    EXPECT_EQ(Fmt(u"100%% %s", {u"done"}), u"100% done");
    // SYSTEMTIME puts the day of the week third, so 2 is the weekday and 10 the day; the 500
    // milliseconds do not appear in the text.
    SYSTEMTIME t{2015, 11, 2, 10, 8, 42, 37, 500};
    EXPECT_EQ(FormatTime(t, u"T", false), u"2015-11-10T08:42:37");
    SYSTEMTIME bad{2015, 13, 0, 10, 8, 42, 37, 0};
    // An impossible month yields an error text in place of the date. `rfind` from position 0 tests
    // only how the result starts.
    EXPECT_EQ(FormatTime(bad, u" ", false).rfind(u"Unable to retrieve date. Error was The parameter is incorrect.", 0), 0u);
    // The system's message ends with its own line break, which is why the number lands on a second
    // line. A code without a message falls back to the bare decimal number.
    EXPECT_EQ(ErrorText(5), u"Access is denied.\r\n (Error number 5)");
    EXPECT_EQ(ErrorText(0x7FFF1234), u"Error 2147422772");
}

}  // namespace
