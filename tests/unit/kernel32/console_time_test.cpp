// Reading typed characters, standard handles, date and time pictures, UTC to
// local time.
#include <windows.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Feeds fixed input to the console reader, the date and time formatters and the UTC conversion,
// and compares exact results. The console test puts a pipe in place of descriptor 0 before it asks
// for the input handle, then restores the descriptor, so later reads show that the handle still
// reads the pipe. The zone test changes TZ for the whole process and clears it at its end.
TEST(Console, ReadsOneCharacterAtATime)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Four bytes, three characters: C3 B1 is UTF-8 for U+00F1, then y and the newline.
    ASSERT_EQ(write(p[1], "\xc3\xb1y\n", 4), 4);
    // Without this close the last read would wait for more input instead of seeing the end.
    close(p[1]);
    int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    dup2(saved, 0);  // the handle keeps its own copy of the stream
    close(saved);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), in) << "made once";
    WCHAR c[4] = {};
    DWORD n = 99;
    ASSERT_TRUE(ReadConsoleW(in, c, 1, &n, nullptr));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(c[0], u'\u00f1');
    ASSERT_TRUE(ReadConsoleW(in, c, 4, &n, nullptr));
    EXPECT_EQ(n, 2u) << "a read stops after the line's end";
    EXPECT_EQ(c[0], u'y');
    ASSERT_TRUE(ReadConsoleW(in, c, 1, &n, nullptr));
    EXPECT_EQ(n, 0u) << "the end of the input reads nothing";
    EXPECT_EQ(GetStdHandle(12345), INVALID_HANDLE_VALUE);
}

TEST(Time, Pictures)
{
    SYSTEMTIME t{2015, 1, 6, 2, 18, 4, 9, 0};
    WCHAR buf[64];
    struct Case {
        bool date;
        const char16_t* picture;
        const char16_t* text;
    } cases[] = {
        {true, u"yyyy'-'MM'-'dd", u"2015-01-02"}, {true, u"d.M.yy", u"2.1.15"}, {true, u"'it''s' dd", u"it's 02"},
        {false, u"HH':'mm':'ss", u"18:04:09"},     {false, u"h:mm tt", u"6:04 PM"}, {false, u"H", u"18"},
    };
    for (const Case& c : cases) {
        int n = c.date ? GetDateFormatW(LOCALE_USER_DEFAULT, 0, &t, c.picture, buf, 64)
                       : GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, c.picture, buf, 64);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::u16string(buf), c.text);
        // The returned length counts the closing null: "2015-01-02" has 10 characters and gives
        // 11.
        EXPECT_EQ(n, static_cast<int>(std::u16string(c.text).size()) + 1);
    }
    // "yyyy" gives four characters and needs a fifth place for the null.
    EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, 0, &t, u"yyyy", buf, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    SYSTEMTIME feb30{2015, 2, 0, 30, 0, 0, 0, 0};
    EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, 0, &feb30, u"yyyy", buf, 64), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SYSTEMTIME late{2015, 2, 0, 3, 24, 0, 0, 0};
    EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &late, u"HH", buf, 64), 0);
}

TEST(Time, UtcToTheMachinesZone)
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // Berlin is one hour ahead in winter (08:42 becomes 09:42) and two in summer, so 23:30 on the
    // 10th becomes 01:30 on the 11th.
    SYSTEMTIME winter{2015, 1, 0, 10, 8, 42, 37, 5}, summer{2015, 7, 0, 10, 23, 30, 0, 0}, out;
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &winter, &out));
    EXPECT_EQ(out.wHour, 9);
    EXPECT_EQ(out.wMilliseconds, 5);
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &summer, &out));
    EXPECT_EQ(out.wDay, 11);
    EXPECT_EQ(out.wHour, 1);
    SYSTEMTIME bad{2015, 0, 0, 10, 0, 0, 0, 0};
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(nullptr, &bad, &out));
    unsetenv("TZ");
    tzset();
}

}  // namespace
