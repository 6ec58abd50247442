// Matching of dump and log names: '#' is one digit, '%' one or two digits,
// every other character stands for itself.
#pragma once

#include <cctype>
#include <string>

namespace twtest {

inline bool MatchesPattern(const std::string& text, const std::string& pattern, size_t t = 0, size_t p = 0)
{
    if (p == pattern.size()) return t == text.size();
    auto digit = [&](size_t i) { return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); };
    switch (pattern[p]) {
    case '#':
        return digit(t) && MatchesPattern(text, pattern, t + 1, p + 1);
    case '%':
        return digit(t) && (MatchesPattern(text, pattern, t + 1, p + 1) ||
                            (digit(t + 1) && MatchesPattern(text, pattern, t + 2, p + 1)));
    default:
        return t < text.size() && text[t] == pattern[p] && MatchesPattern(text, pattern, t + 1, p + 1);
    }
}

}  // namespace twtest
