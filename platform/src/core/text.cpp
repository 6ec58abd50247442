/*
 * Converts between UTF-8 and UTF-16 and folds case for comparing names, without using the locale.
 * decodeUtf8 is the strict decoder beneath both widening and UTF-8 folding, and appendUtf8 writes
 * code points back. Bad input never stops a conversion: widen and narrow put U+FFFD in its place,
 * while the UTF-8 fold keeps the byte. Case rules beyond ASCII come from upcase, one 16-bit unit
 * at a time.
 */
#include "tw/text.h"

namespace tw {
namespace {

// Does not check `cp`; callers pass decoded values or replace surrogates first. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t cp)
{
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

// The fold of the UTF-8 sequence at `at` of `s` into `out` (cleared first);
// the sequence's length. A byte that is not UTF-8 and any letter past the
// 16-bit units stay as they are, as Windows leaves surrogate pairs.
size_t foldUtf8At(std::string_view s, size_t at, std::string& out)
{
    out.clear();
    char32_t cp;
    size_t n = decodeUtf8(s, at, &cp);
    if (n == 0) {
        out.push_back(s[at]);
        return 1;
    }
    // The folded letter may take a different number of bytes than the source, so the caller
    // advances by the returned length, not by out.size().
    appendUtf8(out, cp < 0x10000 ? foldCase(static_cast<char16_t>(cp)) : cp);
    return n;
}

}  // namespace

// Returns the sequence's length, or 0 with `*cp` untouched when it is malformed or cut off by the
// end of `s`. `at` must be inside `s`.
size_t decodeUtf8(std::string_view s, size_t at, char32_t* cp)
{
    unsigned char c = static_cast<unsigned char>(s[at]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || at + n > s.size()) return 0;
    // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // E2 82 AC starts as 2, then becomes 0x82, then 0x20AC.
    char32_t v = n == 1 ? c : c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[at + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        v = (v << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const char32_t minForLen[5] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80, for example, decodes to 0, which is below the two-byte minimum of 0x80.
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
            // Skips one byte only, so a valid sequence right after a bad byte is still found.
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper and lower ten bits give D83D and DE00.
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

// A lone surrogate becomes U+FFFD, so such a string does not survive a round trip through widen.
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
        appendUtf8(out, cp);
    }
    return out;
}

std::string narrow(const char16_t* s)
{
    return s ? narrow(std::u16string_view(s, wlen(s))) : std::string();
}

// `s` must be non-null and end in a zero unit; the pointer form of narrow tests for null first.
size_t wlen(const char16_t* s)
{
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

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
    for (char& c : r) c = static_cast<char>(foldAscii(static_cast<char16_t>(static_cast<unsigned char>(c))));
    return r;
}

// Goes through upper case first, so units that share an upper case fold alike; only results in A
// to Z are then lowered, and other letters stay as upcase gives them.
char16_t foldCase(char16_t c)
{
    char16_t u = upcase(c);
    return (u >= u'A' && u <= u'Z') ? static_cast<char16_t>(u + 32) : u;
}

std::u16string foldCase(std::u16string_view s)
{
    std::u16string r(s);
    for (char16_t& c : r) c = foldCase(c);
    return r;
}

// Folding maps one unit to one unit, so different lengths can never match.
bool equalsNoCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && upcase(a[i]) != upcase(b[i])) return false;
    return true;
}

std::string foldUtf8(std::string_view s)
{
    std::string out, one;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(foldAscii(c)));
            ++i;
            continue;
        }
        i += foldUtf8At(s, i, one);
        out += one;
    }
    return out;
}

// Folds `name` piece by piece against `folded`, avoiding a folded copy of the whole name. `folded`
// must already come from foldUtf8: a capital ASCII letter in it never matches.
bool equalsFoldedUtf8(const char* name, std::string_view folded)
{
    std::string one;
    size_t j = 0;
    for (size_t i = 0; name[i];) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            if (j >= folded.size() || static_cast<char>(foldAscii(c)) != folded[j]) return false;
            ++i, ++j;
            continue;
        }
        // Bounded by the sequence's own length, which decodeUtf8 checks.
        size_t rest = 1;
        while (rest < 4 && name[i + rest]) ++rest;
        i += foldUtf8At(std::string_view(name + i, rest), 0, one);
        // `j` grows only by bytes that matched, so it cannot pass the end of `folded`; at the end,
        // the compare sees an empty string and fails.
        if (folded.compare(j, one.size(), one) != 0) return false;
        j += one.size();
    }
    // Without this, a name that is only a prefix of `folded` would match.
    return j == folded.size();
}

}  // namespace tw
