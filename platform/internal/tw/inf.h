// INF files as the setup routine reads them: sections of lines, each line an
// optional key and a list of comma-separated fields, with %strings%
// substituted. Layer-internal: the setup routine and its tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tw::inf {

struct Line {
    int number = 0;                   // in the file, from 1
    std::string key;                  // before '=', as written (empty when there is none)
    bool hasKey = false;
    std::vector<std::string> fields;  // after '=' (or the whole line), quotes removed, strings not yet substituted
};

struct Section {
    std::string name;  // as written in its header
    std::vector<Line> lines;
};

class File {
public:
    // Parses the text of an INF (UTF-8, or UTF-16 little-endian with its
    // byte-order mark). nullopt with `error` set ("line 7: ...") when the
    // text is malformed or is no INF ([Version] without a Signature).
    static std::optional<File> parse(const std::string& bytes, std::string& error);

    // A section by name, without regard to ASCII letter case; null when missing.
    const Section* section(const std::string& name) const;

    // %key% replaced by the value of [Strings] (or by a directory id's
    // folder, through `dirid`), "%%" by "%". nullopt with `error` set for a
    // key that is neither.
    template <class DirId>
    std::optional<std::string> expand(const std::string& text, DirId dirid, std::string& error) const;

    // The [Strings] value of a key (without case), if any.
    const std::string* string(const std::string& key) const;

private:
    std::map<std::string, Section> sections_;  // key: name in lower case
    std::map<std::string, std::string> strings_;
};

// Decimal or 0x-hexadecimal 32-bit number; nullopt when it is not one.
std::optional<unsigned long> number(const std::string& text);

template <class DirId>
std::optional<std::string> File::expand(const std::string& text, DirId dirid, std::string& error) const
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        size_t end = text.find('%', i + 1);
        if (end == std::string::npos) {
            error = "a '%' without its closing '%' in \"" + text + "\"";
            return std::nullopt;
        }
        std::string key = text.substr(i + 1, end - i - 1);
        if (key.empty()) {
            out.push_back('%');
        } else if (const std::string* value = string(key)) {
            out += *value;
        } else if (std::optional<unsigned long> id = number(key); id && dirid(*id)) {
            out += *dirid(*id);
        } else {
            error = "%" + key + "% is not defined in [Strings]";
            return std::nullopt;
        }
        i = end;
    }
    return out;
}

}  // namespace tw::inf
