// The tray's text is 8-bit, in the system code page: conversions at the
// places where it meets UTF-16 or Qt, and the registry reads it makes.
#pragma once

#include <windows.h>

#include <QString>

#include <string>

std::string AsciiLower(std::string text);
std::basic_string<WCHAR> WideFromAnsi(const std::string& text);
std::string AnsiFromQt(const QString& text);
// A text value of an open key ("" when it is missing or not text).
std::string RegReadText(HKEY key, const char* name);
bool RegValueExists(HKEY key, const char* name);
