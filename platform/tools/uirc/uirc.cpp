// twrc: turns a program's resource script (.rc) into a source file that
// registers the resources with the layer at start-up (tw/uiresources.h), as
// the resource compiler puts them into a Windows executable.
//
//   twrc SCRIPT.rc OUT.cpp [-I DIR]...
//
// The part of the script language that the programs use: #include of headers
// whose "#define NAME number" lines give the symbols, STRINGTABLE, MENU
// (POPUP, MENUITEM, MENUITEM SEPARATOR), ACCELERATORS (character keys with
// ASCII, virtual keys with VIRTKEY, and ALT, CONTROL, SHIFT), DIALOG and
// DIALOGEX (CAPTION; LTEXT, CTEXT, RTEXT, PUSHBUTTON, DEFPUSHBUTTON, ICON
// controls; other statements are read and left out) and ICON. Anything else
// stops the tool with the line it could not read.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The tokenizer sets value for Number tokens and leaves it 0 for the others. For Text, the text is
// the content with quotes and escapes already resolved.
struct Token {
    enum Kind { Word, Number, Text, Punct, End } kind;
    std::string text;
    long value = 0;
    int line = 0;
};

// Tokenize and ReadHeader add to this table, and Parser::Id looks names up in it. The whole script
// is tokenized before parsing starts, so a definition counts even for lines above it, and the last
// one for a name wins.
std::map<std::string, long> symbols = {{"IDOK", 1}, {"IDCANCEL", 2}, {"IDC_STATIC", -1}};
std::vector<std::string> includeDirs;
std::string scriptName;

// Ends the process, so callers need no error path; Id relies on this for having no return at its
// end. main must set scriptName before anything can fail.
[[noreturn]] void Fail(const std::string& what, int line)
{
    std::fprintf(stderr, "twrc: %s:%d: %s\n", scriptName.c_str(), line, what.c_str());
    std::exit(1);
}

// A file that cannot be opened gives an empty string, which main treats as a failed read. Binary
// mode keeps carriage returns; the tokenizer passes over them as white space.
std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void ReadHeader(const std::string& name, const std::string& from)
{
    // The script's own folder is searched before the -I folders, and the first file that opens is
    // the only one read.
    std::vector<std::string> dirs = {from};
    dirs.insert(dirs.end(), includeDirs.begin(), includeDirs.end());
    for (const std::string& d : dirs) {
        std::ifstream in(d + "/" + name);
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            std::string hash, sym, value;
            l >> hash >> sym >> value;
            // Only values that start with a digit or a minus are taken, so include guards, macros
            // and strings add no symbol. Base 0 reads 0x10 as 16, 010 as 8 and 10.
            if (hash == "#define" && !value.empty() && (std::isdigit(static_cast<unsigned char>(value[0])) || value[0] == '-'))
                symbols[sym] = std::strtol(value.c_str(), nullptr, 0);
        }
        return;
    }
    // Headers of the platform's own SDK (windows.h, winres.h) bring nothing the script needs here.
}

// Splits the script into tokens and handles directives on the way, filling symbols as it goes. The
// list ends with an End token, which the parser's look-ahead depends on.
std::vector<Token> Tokenize(const std::string& src, const std::string& folder)
{
    std::vector<Token> out;
    int line = 1;
    size_t i = 0;
    while (i < src.size()) {
        char c = src[i];
        if (c == '\n') {
            ++line;
            ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
            while (i < src.size() && src[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
            size_t end = src.find("*/", i + 2);
            // Newlines inside the comment are counted to keep later error messages on the right
            // line. An unclosed comment gives npos, so the count is limited to the size and the
            // rest of the script is skipped.
            for (size_t k = i; k < std::min(end, src.size()); ++k) line += src[k] == '\n';
            i = end == std::string::npos ? src.size() : end + 2;
            continue;
        }
        if (c == '#') {
            size_t end = src.find('\n', i);
            std::string directive = src.substr(i, end - i);
            std::istringstream d(directive);
            std::string word, arg;
            d >> word >> arg;
            // Strips the quotes or angle brackets by dropping the first and last character:
            // "resource.h" becomes resource.h.
            if (word == "#include" && arg.size() > 2) ReadHeader(arg.substr(1, arg.size() - 2), folder);
            if (word == "#define") {
                std::string value;
                d >> value;
                if (!value.empty()) symbols[arg] = std::strtol(value.c_str(), nullptr, 0);
            }
            // Stops on the newline, not after it, so that the loop counts the line.
            i = end == std::string::npos ? src.size() : end;
            continue;
        }
        if (c == '"') {
            std::string text;
            ++i;
            while (i < src.size()) {
                // A doubled quote stands for one quote and has to be tested before the closing
                // quote, or "a""b" would end after a.
                if (src[i] == '"' && i + 1 < src.size() && src[i + 1] == '"') {
                    text.push_back('"');
                    i += 2;
                } else if (src[i] == '"') {
                    ++i;
                    break;
                } else if (src[i] == '\\' && i + 1 < src.size()) {
                    char e = src[i + 1];
                    // Apart from n and t, an escape gives the character after the backslash, so
                    // two backslashes become one.
                    text.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
                    i += 2;
                } else {
                    text.push_back(src[i++]);
                }
            }
            out.push_back({Token::Text, text, 0, line});
            continue;
        }
        // A minus directly before a digit belongs to the number. The scan takes letters too, so
        // 0x1F stays one token with value 31, and 100L gives 100 because strtol stops at the L.
        if (std::isdigit(static_cast<unsigned char>(c)) || (c == '-' && i + 1 < src.size() && std::isdigit(static_cast<unsigned char>(src[i + 1])))) {
            size_t start = i++;
            while (i < src.size() && std::isalnum(static_cast<unsigned char>(src[i]))) ++i;
            std::string n = src.substr(start, i - start);
            out.push_back({Token::Number, n, std::strtol(n.c_str(), nullptr, 0), line});
            continue;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t start = i;
            while (i < src.size() && (std::isalnum(static_cast<unsigned char>(src[i])) || src[i] == '_')) ++i;
            out.push_back({Token::Word, src.substr(start, i - start), 0, line});
            continue;
        }
        out.push_back({Token::Punct, std::string(1, c), 0, line});
        ++i;
    }
    out.push_back({Token::End, "", 0, line});
    return out;
}

// Reads the tokens once from front to back and writes the registration calls to out_ as it goes.
// Run calls Statement until the End token; Statement looks one token ahead for the resource kind
// and hands over to the method for it. Errors leave through Fail, so the text comes back only for
// a script that was read in full.
class Parser {
public:
    explicit Parser(std::vector<Token> t) : t_(std::move(t)) {}

    std::string Run()
    {
        while (Peek().kind != Token::End) Statement();
        return out_.str();
    }

private:
    // Looking past the end gives the End token again, so callers may look ahead without checking
    // the size. Next does the same.
    const Token& Peek(size_t k = 0) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
    Token Next() { return t_[std::min(p_++, t_.size() - 1)]; }
    // Compares the kind as well, so a string "END" in a table is not taken for the end of the
    // block.
    bool IsWord(const char* w, size_t k = 0) const { return Peek(k).kind == Token::Word && Peek(k).text == w; }
    void SkipComma()
    {
        if (Peek().kind == Token::Punct && Peek().text == ",") ++p_;
    }
    bool AtBlockEnd() const { return IsWord("END") || (Peek().kind == Token::Punct && Peek().text == "}"); }
    void Begin()
    {
        // Options before BEGIN (STYLE, CAPTION, FONT, ...) are handled by the callers.
        if (IsWord("BEGIN") || (Peek().kind == Token::Punct && Peek().text == "{")) {
            ++p_;
            return;
        }
        Fail("BEGIN expected, found '" + Peek().text + "'", Peek().line);
    }
    // Does not look at the token it steps over; callers come here after AtBlockEnd was true.
    void End() { ++p_; }

    // Gives the number for a numeric or named id. A name that neither a header nor the script
    // defined stops the tool.
    long Id()
    {
        Token t = Next();
        if (t.kind == Token::Number) return t.value;
        if (t.kind == Token::Word && symbols.count(t.text)) return symbols[t.text];
        Fail("unknown symbol '" + t.text + "'", t.line);
    }

    // A number expression with "|" (styles); only its tokens are consumed.
    void SkipExpression()
    {
        // Names are passed over without a lookup, so styles such as WS_TABSTOP need no definition.
        // For "WS_GROUP | NOT WS_VISIBLE, 5" it stops at the comma. An empty field consumes
        // nothing, and the caller's own step over the comma keeps its loop moving.
        while (true) {
            Token t = Peek();
            if (t.kind == Token::Word && (t.text == "NOT")) {
                ++p_;
                continue;
            }
            if (t.kind != Token::Word && t.kind != Token::Number) return;
            ++p_;
            if (Peek().kind == Token::Punct && Peek().text == "|") {
                ++p_;
                continue;
            }
            return;
        }
    }

    // Makes a C++ UTF-16 literal for the output, putting back the escapes the tokenizer resolved
    // for quotes, backslashes and newlines. Other bytes, tabs included, are copied as they are.
    static std::string Literal(const std::string& s)
    {
        std::string out = "u\"";
        for (char c : s) {
            if (c == '"' || c == '\\') out.push_back('\\');
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            out.push_back(c);
        }
        return out + "\"";
    }

    void Statement()
    {
        if (IsWord("STRINGTABLE")) {
            ++p_;
            while (!IsWord("BEGIN") && Peek().text != "{") ++p_;
            Begin();
            while (!AtBlockEnd()) {
                long id = Id();
                SkipComma();
                Token text = Next();
                if (text.kind != Token::Text) Fail("string expected", text.line);
                out_ << "    tw::res::addString(" << id << ", " << Literal(text.text) << ");\n";
            }
            End();
            return;
        }
        // These resources are written with the id first and the kind second, so the kind is found
        // at Peek(1) while the id is still unread for the method called.
        if (Peek(1).kind == Token::Word && Peek(1).text == "MENU") return Menu();
        if (Peek(1).kind == Token::Word && Peek(1).text == "ACCELERATORS") return Accelerators();
        if (Peek(1).kind == Token::Word && (Peek(1).text == "DIALOGEX" || Peek(1).text == "DIALOG")) return Dialog();
        if (Peek(1).kind == Token::Word && Peek(1).text == "ICON") {
            long id = Id();
            p_ += 1;
            Next();  // the icon file: the layer draws the program's icon itself
            out_ << "    tw::res::addIcon(" << id << ");\n";
            return;
        }
        if (IsWord("LANGUAGE")) {
            // The language is read and dropped; its two names go through SkipExpression because
            // they need not be in symbols.
            p_ += 1;
            SkipExpression();
            SkipComma();
            SkipExpression();
            return;
        }
        Fail("cannot read '" + Peek().text + "'", Peek().line);
    }

    void Menu()
    {
        long id = Id();
        ++p_;  // MENU
        Begin();
        out_ << "    tw::res::addMenu(" << id << ", {\n";
        MenuItems(0);
        out_ << "    });\n";
    }

    // Writes the menu as a flat list in which the depth stands for the nesting. A popup File
    // holding Open gives an entry with depth 0 and the popup flag, then one with depth 1 and its
    // command. Each call consumes the END of its own block.
    void MenuItems(int depth)
    {
        while (!AtBlockEnd()) {
            if (IsWord("POPUP")) {
                ++p_;
                Token text = Next();
                out_ << "        {" << depth << ", " << Literal(text.text) << ", 0, true, false},\n";
                Begin();
                // The inner call has already consumed the popup's END, so the loop goes on with
                // the next item of this level.
                MenuItems(depth + 1);
                continue;
            }
            if (IsWord("MENUITEM") && IsWord("SEPARATOR", 1)) {
                p_ += 2;
                out_ << "        {" << depth << ", u\"\", 0, false, true},\n";
                continue;
            }
            if (IsWord("MENUITEM")) {
                ++p_;
                Token text = Next();
                SkipComma();
                long cmd = Id();
                // Options after the command, such as GRAYED or CHECKED, are read and left out of
                // the output.
                while (Peek().kind == Token::Punct && Peek().text == ",") {
                    ++p_;
                    SkipExpression();
                }
                out_ << "        {" << depth << ", " << Literal(text.text) << ", " << cmd << ", false, false},\n";
                continue;
            }
            Fail("menu item expected, found '" + Peek().text + "'", Peek().line);
        }
        End();
    }

    // Each line becomes flags, key code and command. The key may be a string, a number or a
    // symbol; the options after the command are separated by commas and may come in any order.
    void Accelerators()
    {
        long id = Id();
        ++p_;  // ACCELERATORS
        Begin();
        out_ << "    tw::res::addAccelerators(" << id << ", {\n";
        while (!AtBlockEnd()) {
            Token key = Next();
            long code = 0;
            bool character = key.kind == Token::Text;
            if (character) {
                // A caret makes a control character: "^C" gives 67 - 64 = 3, and toupper lets "^c"
                // give the same. Any other string must be one character long and stands for its
                // own code.
                if (key.text.size() == 2 && key.text[0] == '^') code = std::toupper(static_cast<unsigned char>(key.text[1])) - '@';
                else if (key.text.size() == 1) code = static_cast<unsigned char>(key.text[0]);
                else Fail("one character expected", key.line);
            } else if (key.kind == Token::Number) {
                code = key.value;
            } else {
                // Goes back one token so that Id can read the word. A key name such as VK_F5
                // therefore has to be defined by a header or by the script.
                --p_;
                code = Id();
            }
            SkipComma();
            long cmd = Id();
            // The bits are those of the Windows ACCEL structure: VIRTKEY with CONTROL gives 0x01 |
            // 0x08 = 0x09. ASCII and NOINVERT are accepted and set nothing.
            int flags = 0;
            while (Peek().kind == Token::Punct && Peek().text == ",") {
                ++p_;
                Token f = Next();
                if (f.text == "VIRTKEY") flags |= 0x01;
                else if (f.text == "ALT") flags |= 0x10;
                else if (f.text == "CONTROL") flags |= 0x08;
                else if (f.text == "SHIFT") flags |= 0x04;
                else if (f.text != "ASCII" && f.text != "NOINVERT") Fail("unknown accelerator option " + f.text, f.line);
            }
            out_ << "        {" << flags << ", " << code << ", " << cmd << "},\n";
        }
        End();
        out_ << "    });\n";
    }

    void Dialog()
    {
        long id = Id();
        ++p_;  // DIALOG / DIALOGEX
        long box[4];
        for (long& v : box) {
            v = Next().value;
            SkipComma();
        }
        std::string caption;
        // Goes through the lines before the block token by token and keeps just the caption;
        // STYLE, FONT and a further number after the box are dropped. The End test stops the loop
        // when the block never opens.
        while (!IsWord("BEGIN") && Peek().text != "{") {
            Token t = Next();
            if (t.kind == Token::End) Fail("dialog without BEGIN", t.line);
            if (t.kind == Token::Word && t.text == "CAPTION") caption = Next().text;
        }
        Begin();
        out_ << "    tw::res::addDialog(" << id << ", {" << Literal(caption) << ", " << box[0] << ", " << box[1] << ", "
             << box[2] << ", " << box[3] << ", {\n";
        while (!AtBlockEnd()) {
            Token kind = Next();
            std::string text;
            // An ICON control names a resource where the others have a text. Its id must resolve
            // but is not written, and the text stays empty.
            if (kind.text == "ICON") {
                Id();  // the icon resource
            } else {
                Token t = Next();
                if (t.kind != Token::Text) Fail("control text expected", t.line);
                text = t.text;
            }
            SkipComma();
            long cid = Id();
            long r[4];
            for (long& v : r) {
                SkipComma();
                v = Next().value;
            }
            // Styles after the position and size are read and left out.
            while (Peek().kind == Token::Punct && Peek().text == ",") {
                ++p_;
                SkipExpression();
            }
            static const char* known[] = {"LTEXT", "CTEXT", "RTEXT", "PUSHBUTTON", "DEFPUSHBUTTON", "ICON"};
            bool ok = false;
            for (const char* k : known) ok = ok || kind.text == k;
            // The kind is checked after its line was read, and one outside the list stops the tool
            // instead of being skipped.
            if (!ok) Fail("control kind " + kind.text + " is not supported", kind.line);
            out_ << "        {\"" << kind.text << "\", " << Literal(text) << ", " << cid << ", " << r[0] << ", " << r[1]
                 << ", " << r[2] << ", " << r[3] << "},\n";
        }
        End();
        out_ << "    }});\n";
    }

    std::vector<Token> t_;
    size_t p_ = 0;
    std::ostringstream out_;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: twrc SCRIPT.rc OUT.cpp [-I DIR]...\n");
        return 2;
    }
    for (int i = 3; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "-I") includeDirs.push_back(argv[i + 1]);
    scriptName = argv[1];
    // Headers are looked for relative to the script: "res/app.rc" gives "res", and "app.rc" gives
    // an empty string that becomes "." below.
    std::string folder = scriptName.substr(0, scriptName.find_last_of('/') == std::string::npos ? 0 : scriptName.find_last_of('/'));
    if (folder.empty()) folder = ".";
    std::string src = ReadWhole(scriptName);
    if (src.empty()) {
        std::fprintf(stderr, "twrc: cannot read %s\n", scriptName.c_str());
        return 1;
    }
    // Tokenizing and parsing finish before the output is opened, so a script with an error leaves
    // an existing output file as it was.
    std::string body = Parser(Tokenize(src, folder)).Run();
    std::ofstream out(argv[2], std::ios::trunc);
    // The generated calls sit in a lambda that initialises a constant at namespace scope, so they
    // run during the program's start-up. The extern "C" function gives other code a name to refer
    // to, which makes the linker take this object out of a static library.
    out << "// Made by twrc from " << scriptName << ": the program's resources.\n"
        << "#include \"tw/uiresources.h\"\n\nnamespace {\n\nconst bool registered = [] {\n"
        << body << "    return true;\n}();\n\n}  // namespace\n\n"
        << "// Keeps the registration in the program when it comes from a library.\n"
        << "extern \"C\" bool twResourcesRegistered() { return registered; }\n";
    return out ? 0 : 1;
}
