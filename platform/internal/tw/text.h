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

// ASCII-only case folding, for names the layer keeps in ASCII (keywords,
// an INF file's names).
char16_t foldAscii(char16_t c);
std::u16string foldAscii(std::u16string_view s);
std::string foldAscii(std::string_view s);  // 8-bit text

// Names without regard to case as Windows compares them (files, modules,
// environment variables): two units are the same letter when their upper
// cases are, one unit to one unit from a fixed table (no locale): U+00FF and
// U+0178 are one letter, U+00DF has no single upper case and stays apart
// from "ss" and U+1E9E. Letters outside ASCII never meet ASCII ones.
char16_t upcase(char16_t c);
// A unit's fold: the same for every spelling of a letter, ASCII letters in
// lower case as foldAscii gives them.
char16_t foldCase(char16_t c);
std::u16string foldCase(std::u16string_view s);
bool equalsNoCase(std::u16string_view a, std::u16string_view b);
// The same for UTF-8 names, such as the host's file names: foldUtf8 folds a
// name (it may change its length in bytes); equalsFoldedUtf8 tells whether
// the NUL-terminated `name` folds to `folded`, without making its fold.
std::string foldUtf8(std::string_view name);
bool equalsFoldedUtf8(const char* name, std::string_view folded);

}  // namespace tw
