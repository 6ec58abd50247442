/*
 * Converts text between UTF-8 and UTF-16 and folds the case of ASCII letters for comparison. widen
 * steps through its input with decodeUtf8, while narrow joins surrogate pairs and encodes each
 * code point itself. Malformed input does not fail a conversion: a bad byte or lone surrogate
 * becomes U+FFFD, so such text does not survive a round trip. The functions share no state.
 */
#include "tw/text.h"

namespace tw {

// Returns the length of the sequence at s[at], or 0 when it is malformed or cut short; *cp is
// written only on success. at must be below s.size(), because the lead byte is read before the
// length check.
size_t decodeUtf8(std::string_view s, size_t at, char32_t* cp)
{
    unsigned char c = static_cast<unsigned char>(s[at]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || at + n > s.size()) return 0;
    // The mask keeps the lead byte's payload bits. For E2 82 AC, n is 3 and the mask 0x0F, so v
    // goes 0x2, 0x82, 0x20AC.
    char32_t v = n == 1 ? c : c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[at + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        v = (v << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const char32_t minForLen[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < minForLen[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

std::u16string widen(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        size_t n = decodeUtf8(s, i, &cp);
        if (n == 0) {
            out.push_back(0xFFFD);
            // Skipping a single byte lets a valid character right after a broken lead byte still
            // be decoded.
            ++i;
            continue;
        }
        // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}

std::string narrow(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // lone surrogate
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string narrow(const char16_t* s)
{
    return s ? narrow(std::u16string_view(s, wlen(s))) : std::string();
}

size_t wlen(const char16_t* s)
{
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Letters outside A to Z come back unchanged, so comparisons stay case-sensitive for them.
char16_t foldAscii(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

std::u16string foldAscii(std::u16string_view s)
{
    std::u16string r(s);
    for (char16_t& c : r) c = foldAscii(c);
    return r;
}

std::string foldAscii(std::string_view s)
{
    std::string r(s);
    // Going through unsigned char avoids sign extension; bytes from 0x80 up, as in multi-byte
    // UTF-8, pass unchanged.
    for (char& c : r) c = static_cast<char>(foldAscii(static_cast<char16_t>(static_cast<unsigned char>(c))));
    return r;
}

bool equalsNoCase(std::u16string_view a, std::u16string_view b)
{
    // Folding maps one unit to one unit, so different lengths cannot match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    return true;
}

}  // namespace tw
