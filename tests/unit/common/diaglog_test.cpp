// The diagnostic log's formatting and naming (the file itself is written in
// the crash integration test, which runs a diagnostic program of its own).
#define TW_DIAGNOSTIC_BUILD
#include "diaglog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs DiagLogFormat on real variadic arguments, as a logging call would. The returned string is
// built from the buffer up to its first NUL, so the formatter has to terminate what it writes.
std::u16string Format(const char16_t* format, ...)
{
    WCHAR buf[2001];
    va_list args;
    va_start(args, format);
    DiagLogFormat(buf, 2001, format, args);
    va_end(args);
    return buf;
}

TEST(CommonDiagLog, FormatsTheServiceMessages)
{
    // The largest 64-bit value shows that %I64u takes a full unsigned argument: a signed reading
    // would print -1, and a 32-bit one would also misplace the %u after it.
    EXPECT_EQ(Format(u"TallyFlt: entry with hash %I64u and op %u not found in filter table, adding new",
                     ULONGLONG(18446744073709551615ull), 8u),
              u"TallyFlt: entry with hash 18446744073709551615 and op 8 not found in filter table, adding new");
    EXPECT_EQ(Format(u"TallyFlt: found new volume, dosName:%s, name: %s", u"C:", u"\\Device\\HarddiskVolume3"),
              u"TallyFlt: found new volume, dosName:C:, name: \\Device\\HarddiskVolume3");
    EXPECT_EQ(Format(u"TallyFlt: Can not load the filter , result is %x", 0x801F0011u),
              u"TallyFlt: Can not load the filter , result is 801f0011");
    EXPECT_EQ(Format(u"UNEXPECTED LOG_RECORD->Length: length=%d expected>=%d\n", -3, 40),
              u"UNEXPECTED LOG_RECORD->Length: length=-3 expected>=40\n");
    // %S takes a narrow string, so the bytes C3 A9 come out as the single unit U+00E9. %ld reads a
    // 32-bit value, as a Windows LONG is, while -9000000000 needs all of %lld. A lone % at the end
    // is kept.
    struct Case {
        std::u16string got, expected;
    } cases[] = {
        {Format(u"%08X|%-4d|%4s|%%|%c", 0xBEEFu, 7, u"ab", int(u'z')), u"0000BEEF|7   |  ab|%|z"},
        {Format(u"%S and %s", "\xC3\xA9", u"\u00E9"), u"\u00E9 and \u00E9"},
        {Format(u"%lld %ld %.3s", LONGLONG(-9000000000), 12, u"abcdef"), u"-9000000000 12 abc"},
        {Format(u"%s", static_cast<const WCHAR*>(nullptr)), u"(null)"},
        {Format(u"100%"), u"100%"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);

    // A message is cut at 2000 characters.
    std::u16string longText(5000, u'x');
    // The size passed, 2001, counts the NUL, which leaves 2000 of the 5000 characters.
    EXPECT_EQ(Format(u"%s", longText.c_str()).size(), 2000u);
}

TEST(CommonDiagLog, FileNameAndLinePrefixUseUnpaddedTime)
{
    // Every field set after the year has one digit, so any zero padding would show in the results.
    SYSTEMTIME t = {};
    t.wYear = 2026;
    t.wMonth = 2;
    t.wDay = 3;
    t.wHour = 9;
    t.wMinute = 5;
    t.wSecond = 7;
    struct Case {
        const char16_t* exe;
        const char16_t* log;
    } cases[] = {
        {u"C:\\Program Files\\Tidewell\\keelhost.exe", u"C:\\Program Files\\Tidewell\\logs\\keelhost-2.3-9.5.7.log"},
        {u"C:\\odd.dir\\keelhost", u"C:\\odd.dir\\logs\\keelhost-2.3-9.5.7.log"},
    };
    for (const Case& c : cases) {
        // The name is month.day-hour.minute.second without the year. Only a dot in the last path
        // component starts an extension, so "odd.dir" stays whole. The caller owns the array and
        // frees it with delete[].
        LPWSTR name = DiagLogFileName(c.exe, t);
        EXPECT_EQ(std::u16string(name), c.log);
        delete[] name;
    }
    WCHAR prefix[32];
    DiagLogLinePrefix(prefix, 32, t);
    EXPECT_EQ(std::u16string(prefix), u"9:5:7  ");
}

}  // namespace
