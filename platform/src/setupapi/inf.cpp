// The INF reader: physical lines joined at a trailing backslash, ';'
// comments, [sections], "key = fields", quoted text with "" for a quote.
#include "tw/inf.h"

#include <cctype>
#include <cstdlib>

#include "tw/text.h"

namespace tw::inf {

std::optional<unsigned long> number(const std::string& text)
{
    if (text.empty()) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    unsigned long long v = std::strtoull(begin, &end, 0);
    if (end == begin || *end != 0 || text[0] == '-' || v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<unsigned long>(v);
}

namespace {

std::string Decode(const std::string& bytes)
{
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string wide;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        return tw::narrow(wide);
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
    return bytes;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && Blank(s[a])) ++a;
    while (b > a && Blank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// One logical line cut into its key and fields. Blanks around a field are
// dropped unless quoted; quoted and plain parts of one field run together.
struct Tokens {
    std::vector<std::string> parts;  // fields; the first is the key when `equals`
    bool equals = false;
};

bool Tokenize(const std::string& text, Tokens& out, std::string& error)
{
    std::string field;
    std::string pendingBlanks;  // blanks inside a field, kept only if more text follows
    bool started = false;
    auto finish = [&] {
        out.parts.push_back(field);
        field.clear();
        pendingBlanks.clear();
        started = false;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            size_t j = i + 1;
            std::string quoted;
            for (;; ++j) {
                if (j >= text.size()) {
                    error = "a quote without its closing quote";
                    return false;
                }
                if (text[j] == '"') {
                    if (j + 1 < text.size() && text[j + 1] == '"') {
                        quoted.push_back('"');
                        ++j;
                        continue;
                    }
                    break;
                }
                quoted.push_back(text[j]);
            }
            if (started) field += pendingBlanks;
            pendingBlanks.clear();
            field += quoted;
            started = true;
            i = j;
        } else if (c == ',') {
            finish();
        } else if (c == '=' && !out.equals && out.parts.empty()) {
            out.equals = true;
            finish();
        } else if (Blank(c)) {
            if (started) pendingBlanks.push_back(c);
        } else {
            if (started) field += pendingBlanks;
            pendingBlanks.clear();
            field.push_back(c);
            started = true;
        }
    }
    finish();
    return true;
}

}  // namespace

std::optional<File> File::parse(const std::string& bytes, std::string& error)
{
    const std::string text = Decode(bytes);
    File f;
    Section* current = nullptr;
    size_t pos = 0;
    int number = 0;
    while (pos < text.size()) {
        // One logical line: physical lines joined where one ends in '\'
        // outside quotes and comments.
        std::string logical;
        int first = number + 1;
        bool more = true;
        while (more && pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string physical = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            ++number;
            if (!physical.empty() && physical.back() == '\r') physical.pop_back();
            // Cut the comment, minding quotes.
            bool inQuote = false;
            size_t cut = physical.size();
            for (size_t i = 0; i < physical.size(); ++i) {
                if (physical[i] == '"') inQuote = !inQuote;
                if (physical[i] == ';' && !inQuote) {
                    cut = i;
                    break;
                }
            }
            std::string kept = physical.substr(0, cut);
            std::string trimmed = Trim(kept);
            more = !inQuote && !trimmed.empty() && trimmed.back() == '\\' && cut == physical.size() ? true : false;
            if (more) trimmed.pop_back();
            logical += trimmed;
        }
        std::string line = Trim(logical);
        if (line.empty()) continue;
        auto where = [&] { return "line " + std::to_string(first) + ": "; };
        if (line[0] == '[') {
            size_t close = line.find(']');
            if (close == std::string::npos) {
                error = where() + "a section header without its ']'";
                return std::nullopt;
            }
            std::string name = Trim(line.substr(1, close - 1));
            if (name.empty()) {
                error = where() + "a section header without a name";
                return std::nullopt;
            }
            current = &f.sections_[tw::foldAscii(name)];
            if (current->name.empty()) current->name = name;
            continue;
        }
        if (!current) {
            error = where() + "text outside any section";
            return std::nullopt;
        }
        Tokens tokens;
        std::string why;
        if (!Tokenize(line, tokens, why)) {
            error = where() + why;
            return std::nullopt;
        }
        Line l;
        l.number = first;
        if (tokens.equals) {
            l.hasKey = true;
            l.key = tokens.parts.front();
            if (l.key.empty()) {
                error = where() + "'=' without a key before it";
                return std::nullopt;
            }
            l.fields.assign(tokens.parts.begin() + 1, tokens.parts.end());
        } else {
            l.fields = tokens.parts;
        }
        current->lines.push_back(std::move(l));
    }

    if (const Section* strings = f.section("Strings"))
        for (const Line& l : strings->lines)
            if (l.hasKey) f.strings_[tw::foldAscii(l.key)] = l.fields.empty() ? std::string() : l.fields.front();

    const Section* version = f.section("Version");
    bool signed_ = false;
    if (version)
        for (const Line& l : version->lines)
            if (l.hasKey && tw::foldAscii(l.key) == "signature" && !l.fields.empty()) {
                std::string s = tw::foldAscii(l.fields.front());
                signed_ = s == "$windows nt$" || s == "$chicago$" || s == "$windows 95$";
            }
    if (!signed_) {
        error = version ? "[Version] has no Signature of an INF (\"$Windows NT$\")" : "no [Version] section: not an INF";
        return std::nullopt;
    }
    return f;
}

const Section* File::section(const std::string& name) const
{
    auto it = sections_.find(tw::foldAscii(name));
    return it == sections_.end() ? nullptr : &it->second;
}

const std::string* File::string(const std::string& key) const
{
    auto it = strings_.find(tw::foldAscii(key));
    return it == strings_.end() ? nullptr : &it->second;
}

}  // namespace tw::inf
