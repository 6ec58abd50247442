// Dates and times as text, after a picture ("yyyy'-'MM'-'dd", "HH':'mm':'ss").
#pragma once

#include "minwinbase.h"

typedef DWORD LCID;
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_INVARIANT 0x007F

#define DATE_SHORTDATE 0x00000001
#define DATE_LONGDATE 0x00000002
#define TIME_NOSECONDS 0x00000002
#define TIME_FORCE24HOURFORMAT 0x00000008

// Pictures: d dd (day), M MM (month), yy yyyy (year), h hh H HH (hours,
// 12 and 24), m mm, s ss, t tt (AM/PM); text in single quotes is copied.
// The result's length with its NUL; 0 with ERROR_INSUFFICIENT_BUFFER or
// ERROR_INVALID_PARAMETER (a date or time out of range). A null picture takes
// the machine's short form (yyyy-MM-dd, HH:mm:ss).
int WINAPI GetDateFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCWSTR lpFormat, LPWSTR lpDateStr,
                          int cchDate);
int WINAPI GetTimeFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpTime, LPCWSTR lpFormat, LPWSTR lpTimeStr,
                          int cchTime);
