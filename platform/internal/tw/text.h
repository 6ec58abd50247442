// UTF-8 <-> UTF-16 for the layer itself (names, paths, values). Invalid input
// becomes U+FFFD; nothing throws. Layer-internal.
#pragma once

#include <string>
#include <string_view>

namespace tw {

std::u16string widen(std::string_view utf8);

// The code point of the well-formed UTF-8 sequence at `at` (at < utf8.size())
// and its length, or 0 when the bytes there are not UTF-8.
size_t decodeUtf8(std::string_view utf8, size_t at, char32_t* cp);
std::string narrow(std::u16string_view utf16);
std::string narrow(const char16_t* utf16);  // null gives ""

// Length of a NUL-terminated UTF-16 string.
size_t wlen(const char16_t* s);

// ASCII-only case folding, as Windows compares names such as registry keys.
char16_t foldAscii(char16_t c);
bool equalsNoCase(std::u16string_view a, std::u16string_view b);
std::u16string foldAscii(std::u16string_view s);
std::string foldAscii(std::string_view s);  // 8-bit text, such as an INF file's names

}  // namespace tw
