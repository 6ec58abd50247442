// Reading a resource script: comments, preprocessing, tokens, expressions.
#include "script.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace rc {

// Loads a script into one flat token list when a Script is constructed, and afterwards answers
// number expressions and file names against that result. Each file is stripped of comments and
// split into lines, which go either to the directive handler or to the tokenizer. Includes recurse
// into the same reader, so the macro table and the stack of open #if branches are shared by the
// script and its headers. Macros are replaced while a line is tokenized, so a definition has to
// come before the line that uses it. An error prints one message and ends the process, so callers
// have no error path.
void fail(const std::string& what)
{
    std::fprintf(stderr, "twrc: %s\n", what.c_str());
    std::exit(1);
}

// Puts the token's position first, giving messages such as "a.rc:12: ')' expected".
void fail(const Token& at, const std::string& what) { fail(at.where + ": " + what); }

namespace {

// Names a script takes from the Windows headers (windows.h, winres.h), which
// the tool knows itself rather than reading the SDK's headers.
const std::map<std::string, long> kKnownNames = {
    {"IDOK", 1}, {"IDCANCEL", 2}, {"IDABORT", 3}, {"IDRETRY", 4}, {"IDIGNORE", 5}, {"IDYES", 6}, {"IDNO", 7},
    {"IDC_STATIC", -1},
    {"WS_OVERLAPPED", 0x00000000L}, {"WS_POPUP", 0x80000000L}, {"WS_CHILD", 0x40000000L},
    {"WS_MINIMIZE", 0x20000000L}, {"WS_VISIBLE", 0x10000000L}, {"WS_DISABLED", 0x08000000L},
    {"WS_CLIPSIBLINGS", 0x04000000L}, {"WS_CLIPCHILDREN", 0x02000000L}, {"WS_MAXIMIZE", 0x01000000L},
    {"WS_CAPTION", 0x00C00000L}, {"WS_BORDER", 0x00800000L}, {"WS_DLGFRAME", 0x00400000L},
    {"WS_VSCROLL", 0x00200000L}, {"WS_HSCROLL", 0x00100000L}, {"WS_SYSMENU", 0x00080000L},
    {"WS_THICKFRAME", 0x00040000L}, {"WS_GROUP", 0x00020000L}, {"WS_TABSTOP", 0x00010000L},
    {"WS_MINIMIZEBOX", 0x00020000L}, {"WS_MAXIMIZEBOX", 0x00010000L},
    {"WS_EX_DLGMODALFRAME", 0x00000001L}, {"WS_EX_TOPMOST", 0x00000008L}, {"WS_EX_TOOLWINDOW", 0x00000080L},
    {"WS_EX_APPWINDOW", 0x00040000L},
    {"DS_ABSALIGN", 0x01L}, {"DS_SYSMODAL", 0x02L}, {"DS_LOCALEDIT", 0x20L}, {"DS_SETFONT", 0x40L},
    {"DS_MODALFRAME", 0x80L}, {"DS_NOIDLEMSG", 0x100L}, {"DS_SETFOREGROUND", 0x200L}, {"DS_3DLOOK", 0x0004L},
    {"DS_FIXEDSYS", 0x0008L}, {"DS_NOFAILCREATE", 0x0010L}, {"DS_CONTROL", 0x0400L}, {"DS_CENTER", 0x0800L},
    {"DS_SHELLFONT", 0x0048L},
    {"SS_LEFT", 0x0L}, {"SS_CENTER", 0x1L}, {"SS_RIGHT", 0x2L}, {"SS_ICON", 0x3L}, {"SS_NOPREFIX", 0x80L},
    {"SS_CENTERIMAGE", 0x200L}, {"SS_SUNKEN", 0x1000L},
    {"BS_PUSHBUTTON", 0x0L}, {"BS_DEFPUSHBUTTON", 0x1L}, {"BS_CENTER", 0x300L}, {"BS_FLAT", 0x8000L},
};

// Reads in binary, so a carriage return stays in the text and is handled later as white space. *ok
// tells whether the file could be opened, which an empty result alone can't show.
std::string readWhole(const std::string& path, bool* ok)
{
    std::ifstream in(path, std::ios::binary);
    *ok = bool(in);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The result is joined with "/" by the callers: "res/app.rc" gives "res", "app.rc" gives ".", and
// "/app.rc" gives an empty text, which joins to a path at the root again.
std::string folderOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The text without its comments, newlines kept so that lines keep their numbers.
std::string withoutComments(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '"') {
            size_t end = i + 1;
            while (end < s.size() && s[end] != '"' && s[end] != '\n') end += s[end] == '\\' ? 2 : 1;
            // Skipping an escape can step past the last character, so the end is clamped before
            // the copy.
            end = std::min(end + 1, s.size());
            out.append(s, i, end - i);
            i = end;
        } else if (s.compare(i, 2, "//") == 0) {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (s.compare(i, 2, "/*") == 0) {
            size_t end = s.find("*/", i + 2);
            // An unclosed comment runs to the end of the text.
            end = end == std::string::npos ? s.size() : end + 2;
            for (size_t k = i; k < end; ++k)
                if (s[k] == '\n') out.push_back('\n');
            out.push_back(' ');
            i = end;
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

// The cast matters because std::isalpha is undefined for negative values, which a plain char above
// 127 can be.
bool isWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Leaves *at just after the word, so the caller can go on from there: "define FOO 1" gives
// "define" and 6. The result is empty when no word character follows the white space.
std::string firstWord(const std::string& s, size_t* at)
{
    while (*at < s.size() && std::isspace(static_cast<unsigned char>(s[*at]))) ++*at;
    size_t start = *at;
    while (*at < s.size() && isWordChar(s[*at])) ++*at;
    return s.substr(start, *at - start);
}

std::string trimmed(const std::string& s)
{
    // "\r" is in the set so that lines of files with CRLF endings lose it. If nothing but white
    // space is there, both searches find npos and the result is empty.
    size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

}  // namespace

// folder_ stays the script's own folder, whichever header is being read. Command-line definitions
// are in the macro table before the first line, so #ifdef can test them.
Script::Script(const std::string& path, std::vector<std::string> dirs, const std::map<std::string, std::string>& defines)
    : folder_(folderOf(path)), dirs_(std::move(dirs)), macros_(defines)
{
    read(path, false);
    // Checked once all files are read, because the branch stack runs across includes: an #if left
    // open in a header stays open in the file that included it.
    if (!branches_.empty()) fail(path + ": #if without #endif");
    // The End token lets expression and operand look at the next token without a bounds check.
    tokens_.push_back({Token::End, "end of script", 0, path});
}

// With `header` set only directives have an effect; other lines yield no tokens.
void Script::read(const std::string& path, bool header)
{
    bool ok;
    // Comments go before the split into lines, since a comment may span several of them.
    std::string text = withoutComments(readWhole(path, &ok));
    if (!ok) fail("cannot read " + path);
    // Recorded at each reading, so a header included twice is listed twice.
    inputs_.push_back(path);
    const std::string folder = folderOf(path);
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Taken before continuation lines are joined, so a message names the line where the
        // directive starts.
        const std::string where = path + ":" + std::to_string(number);
        // A directive may go on over lines ending in a backslash.
        while (!line.empty() && line.back() == '\\' && in) {
            std::string more;
            std::getline(in, more);
            line.pop_back();
            line += more;
            // Joined lines still count, which keeps later line numbers right.
            ++number;
        }
        std::string t = trimmed(line);
        if (!t.empty() && t[0] == '#') {
            // Directives are passed on even from a skipped branch; otherwise a nested #endif there
            // would close the outer #if.
            directive(t.substr(1), folder, where, header);
            continue;
        }
        // Headers give only their definitions, as for rc.exe.
        if (header || (!branches_.empty() && !branches_.back().reading)) continue;
        std::vector<Token> lineTokens = tokenize(line, where);
        tokens_.insert(tokens_.end(), lineTokens.begin(), lineTokens.end());
    }
}

// Conditionals come first and are handled even while lines are skipped, to keep branches_
// balanced. The other directives act only where lines are read.
void Script::directive(const std::string& text, const std::string& folder, const std::string& where, bool header)
{
    size_t at = 0;
    const std::string word = firstWord(text, &at);
    const std::string rest = trimmed(text.substr(at));
    // The top entry is enough, because an #if opened inside a skipped branch is itself pushed as
    // not reading.
    const bool reading = branches_.empty() || branches_.back().reading;
    if (word == "if" || word == "ifdef" || word == "ifndef") {
        bool yes = false;
        // A condition in a skipped branch isn't evaluated, so an unreadable one there is no error.
        if (reading) {
            size_t n = 0;
            const std::string name = firstWord(rest, &n);
            yes = word == "if" ? condition(rest, where) : (macros_.count(name) || kKnownNames.count(name)) == (word == "ifdef");
        }
        // Inside a skipped branch `taken` starts as true, so that no later #elif or #else can
        // switch reading on.
        branches_.push_back({reading && yes, !reading || yes});
        return;
    }
    if (word == "elif" || word == "else") {
        if (branches_.empty()) fail(where + ": #" + word + " without #if");
        Branch& b = branches_.back();
        // Looks at the entry below the top, since the top one belongs to the #if being continued.
        bool outer = branches_.size() < 2 || branches_[branches_.size() - 2].reading;
        // Only the first true branch is read. For "#if 0", "#elif 1", "#else" the entry goes
        // {false, false}, {true, true}, {false, true}; once a branch is taken, later conditions
        // aren't evaluated.
        bool yes = !b.taken && outer && (word == "else" || condition(rest, where));
        b.reading = yes;
        b.taken = b.taken || yes;
        return;
    }
    if (word == "endif") {
        if (branches_.empty()) fail(where + ": #endif without #if");
        branches_.pop_back();
        return;
    }
    // From here on a skipped branch has no effect, so a missing include or an unknown directive in
    // it is ignored.
    if (!reading) return;
    if (word == "define") {
        // n stops right after the name: "#define A (1)" has a space there and is kept as a value,
        // while "#define A(x)" has the parenthesis and is not.
        size_t n = 0;
        std::string name = firstWord(rest, &n);
        if (name.empty()) fail(where + ": #define without a name");
        // Macros with parameters are not used by resource scripts; leave them undefined.
        if (n < rest.size() && rest[n] == '(') return;
        // The body is stored as text and tokenized at each use. With "#define A B" followed by
        // "#define B 3", A gives 3. An empty body gives no tokens, and a second definition
        // replaces the first.
        macros_[name] = trimmed(rest.substr(n));
        return;
    }
    // Erases only from macros_; a name in kKnownNames stays known.
    if (word == "undef") {
        size_t n = 0;
        macros_.erase(firstWord(rest, &n));
        return;
    }
    if (word == "include") {
        // The length check refuses an empty name, as in "" or <>.
        if (rest.size() < 3 || !((rest[0] == '"' && rest.back() == '"') || (rest[0] == '<' && rest.back() == '>')))
            fail(where + ": #include needs \"file\" or <file>");
        const std::string name = rest.substr(1, rest.size() - 2);
        // The folder of the including file comes first for both quoted and angle-bracket names,
        // and the first file that opens wins.
        std::vector<std::string> search = {folder};
        search.insert(search.end(), dirs_.begin(), dirs_.end());
        for (const std::string& d : search) {
            std::string path = d + "/" + name;
            if (!std::ifstream(path)) continue;
            size_t dot = name.find_last_of('.');
            std::string ext = dot == std::string::npos ? "" : name.substr(dot);
            // What a header includes counts as header too, whatever its extension. Otherwise a
            // file such as "more.rc" adds its tokens at this point.
            read(path, header || ext == ".h" || ext == ".hpp");
            return;
        }
        // The Windows headers: what scripts take from them is known to the tool.
        if (rest[0] == '<') return;
        fail(where + ": cannot find " + name);
    }
    if (word == "pragma" || word == "error" || word == "line") {
        if (word == "error") fail(where + ": #error " + rest);
        return;
    }
    fail(where + ": unknown directive #" + word);
}

// #if: numbers, macros, defined NAME, defined(NAME), !, && and ||.
bool Script::condition(const std::string& cond, const std::string& where)
{
    // defined(...) is answered before macros are replaced.
    std::string e;
    for (size_t i = 0; i < cond.size();) {
        // The character after "defined" is checked so that a longer name starting with it isn't
        // taken for the operator.
        if (cond.compare(i, 7, "defined") == 0 && (i + 7 >= cond.size() || !isWordChar(cond[i + 7]))) {
            size_t n = i + 7;
            while (n < cond.size() && (cond[n] == ' ' || cond[n] == '(')) ++n;
            std::string name = firstWord(cond, &n);
            while (n < cond.size() && (cond[n] == ' ' || cond[n] == ')')) ++n;
            // The spaces keep the digit from joining its neighbours: "defined(A)&&B" becomes " 1
            // &&B" when A is known.
            e += macros_.count(name) || kKnownNames.count(name) ? " 1 " : " 0 ";
            i = n;
        } else {
            e.push_back(cond[i++]);
        }
    }
    std::vector<Token> t = tokenize(e, where);
    // Names that are no macro count as 0, as for the C preprocessor.
    for (Token& x : t)
        if (x.kind == Token::Word) x = {Token::Number, "0", 0, where};
    // Gives the lookahead below a token to stop at.
    t.push_back({Token::End, "", 0, where});
    size_t at = 0;
    // The tokenizer makes one token per character, so "&&" is matched as two. `at` moves only when
    // the whole operator is there, and a mismatch stops the loop before it can pass End.
    auto punct = [&](const char* p) {
        size_t n = std::string(p).size();
        for (size_t k = 0; k < n; ++k)
            if (t[at + k].kind != Token::Punct || t[at + k].text[0] != p[k]) return false;
        at += n;
        return true;
    };
    // or := and {"||" and}; and := unary {"&&" unary}; unary := "!" unary | value
    auto unary = [&](auto& self) -> bool {
        // A lambda can't name itself, so it's handed in as `self` to allow "!!A".
        if (punct("!")) return !self(self);
        size_t before = at;
        // Stops before "&&" or "||", leaving those to the loops below.
        long v = expression(t, &at, 0);
        if (at == before) fail(t[at], "cannot read the condition " + cond);
        return v != 0;
    };
    auto conj = [&]() {
        // In the loop, unary is called before v is tested. The other order would skip the call
        // when v is false and leave its tokens unread.
        bool v = unary(unary);
        while (punct("&&")) v = unary(unary) && v;
        return v;
    };
    // Here too the right side is parsed first, so it's consumed even when v is already true.
    bool v = conj();
    while (punct("||")) v = conj() || v;
    // Whatever the grammar doesn't know is left over here and fails, for example the "=" of "A ==
    // 1".
    if (t[at].kind != Token::End) fail(t[at], "cannot read the condition " + cond);
    return v;
}

// `depth` is the number of macros being expanded around this text. Tokens from a macro body carry
// the position of its use, not of its definition.
std::vector<Token> Script::tokenize(const std::string& s, const std::string& where, int depth) const
{
    std::vector<Token> out;
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '"' || (c == 'L' && i + 1 < s.size() && s[i + 1] == '"')) {
            // The L prefix is dropped: L"x" and "x" give the same token.
            i += c == 'L' ? 2 : 1;
            std::string text;
            bool closed = false;
            while (i < s.size()) {
                // A doubled quote stands for one character and has to be tested before the closing
                // quote: "a""b" holds a"b.
                if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"') {
                    text.push_back('"');
                    i += 2;
                } else if (s[i] == '"') {
                    ++i;
                    closed = true;
                    break;
                } else if (s[i] == '\\' && i + 1 < s.size()) {
                    char e = s[i + 1];
                    text.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == '0' ? '\0' : e);
                    i += 2;
                } else {
                    text.push_back(s[i++]);
                }
            }
            if (!closed) fail(where + ": text without its closing quote");
            out.push_back({Token::Text, text, 0, where});
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            // Takes the whole run of letters and digits, so that "0x1F" and "10L" are each judged
            // as one number.
            size_t start = i;
            while (i < s.size() && std::isalnum(static_cast<unsigned char>(s[i]))) ++i;
            std::string n = s.substr(start, i - start);
            char* end = nullptr;
            // Base 0 reads the prefix: 0x10 is 16, 010 is 8 and 10 is 10. What remains may only be
            // L or U suffixes, so "12ab" fails.
            long v = std::strtol(n.c_str(), &end, 0);
            if (end == n.c_str() || std::string(end).find_first_not_of("lLuU") != std::string::npos)
                fail(where + ": cannot read the number " + n);
            out.push_back({Token::Number, n, v, where});
        } else if (isWordStart(c)) {
            size_t start = i;
            while (i < s.size() && isWordChar(s[i])) ++i;
            std::string w = s.substr(start, i - start);
            auto m = macros_.find(w);
            // Macros win over the names in kKnownNames, which are looked up only when operand
            // meets a remaining word.
            if (m == macros_.end()) {
                out.push_back({Token::Word, w, 0, where});
                continue;
            }
            // Stops a macro that leads back to itself, such as "#define A A", which would
            // otherwise recurse without end.
            if (depth > 32) fail(where + ": the macro " + w + " does not end");
            std::vector<Token> body = tokenize(m->second, where, depth + 1);
            out.insert(out.end(), body.begin(), body.end());
        } else {
            out.push_back({Token::Punct, std::string(1, c), 0, where});
            ++i;
        }
    }
    return out;
}

// Searches the script's own folder and then dirs_, even if the token came from an included file.
std::string Script::findFile(const Token& name) const
{
    if (name.kind != Token::Text || name.text.empty()) fail(name, "a file name in quotes expected");
    std::vector<std::string> candidates;
    if (name.text[0] == '/') {
        candidates.push_back(name.text);
    } else {
        candidates.push_back(folder_ + "/" + name.text);
        for (const std::string& d : dirs_) candidates.push_back(d + "/" + name.text);
    }
    for (const std::string& path : candidates) {
        if (!std::ifstream(path)) continue;
        // inputs_ is mutable so that this const lookup can record the file as a dependency.
        inputs_.push_back(path);
        return path;
    }
    fail(name, "cannot find " + name.text);
}

// Reads one value and leaves *at on the token after it. Signs bind to a single operand, so "-1 +
// 2" is 1.
long Script::operand(const std::vector<Token>& t, size_t* at) const
{
    const Token& x = t[*at];
    if (x.kind == Token::Number) return ++*at, x.value;
    if (x.kind == Token::Word) {
        auto k = kKnownNames.find(x.text);
        if (k == kKnownNames.end()) fail(x, "unknown name " + x.text);
        return ++*at, k->second;
    }
    if (x.kind == Token::Punct && (x.text == "-" || x.text == "~" || x.text == "(")) {
        ++*at;
        if (x.text == "-") return -operand(t, at);
        if (x.text == "~") return ~operand(t, at);
        // Parentheses start from 0, so the statement's default style isn't mixed into the inner
        // value.
        long v = expression(t, at, 0);
        if (t[*at].kind != Token::Punct || t[*at].text != ")") fail(t[*at], "')' expected");
        return ++*at, v;
    }
    fail(x, "a number expected, found '" + x.text + "'");
}

// On return *at stands on the first token that isn't part of the expression, where the caller
// continues.
long Script::evaluate(size_t* at, long base) const { return expression(tokens_, at, base); }

// Works strictly from left to right without precedence: "1 | 2 + 4" is (1 | 2) + 4, which is 7.
long Script::expression(const std::vector<Token>& t, size_t* at, long base) const
{
    long value = base;
    // Starting with "|" merges the first operand into base: base 0x80 and "0x1" give 0x81.
    char op = '|';
    while (true) {
        // NOT overrides the operator before it. With base 0x50000000, "NOT WS_VISIBLE | WS_BORDER"
        // first clears 0x10000000, leaving 0x40000000, and then gives 0x40800000.
        bool clear = t[*at].kind == Token::Word && t[*at].text == "NOT";
        if (clear) ++*at;
        long v = operand(t, at);
        if (clear) value &= ~v;
        else if (op == '|') value |= v;
        else if (op == '+') value += v;
        else if (op == '-') value -= v;
        else value &= v;
        const Token& next = t[*at];
        // "&&" in a condition is not an operator of the expression.
        if (next.kind != Token::Punct || std::string("|+-&").find(next.text[0]) == std::string::npos ||
            (next.text == "&" && t[*at + 1].kind == Token::Punct && t[*at + 1].text == "&") ||
            (next.text == "|" && t[*at + 1].kind == Token::Punct && t[*at + 1].text == "|"))
            return value;
        op = next.text[0];
        ++*at;
    }
}

}  // namespace rc
