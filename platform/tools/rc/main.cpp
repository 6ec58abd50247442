// twrc: the layer's resource compiler. Reads a program's or a library's
// resource script and writes a C++ source with its resources in the layouts
// Windows gives them, as one table the module exports (tw/resources.h).
// kernel32's FindResource and friends read the table; user32's LoadString,
// LoadMenu, LoadAccelerators and DialogBox read their resources through them.
//
//   twrc SCRIPT.rc OUT.cpp [-I DIR]... [-D NAME[=VALUE]]... [--depfile FILE]
//
// --depfile writes the files the output depends on in make's rule form, so
// that a changed header or icon compiles the script again.
//
// The script language as far as our modules use it:
//   <id> ICON "file.ico"          an RT_GROUP_ICON and one RT_ICON per image, numbered from 1
//   <id> <TYPE> "file"            the file's bytes (TYPELIB, RCDATA, ...)
//   STRINGTABLE                   RT_STRING blocks of sixteen
//   <id> MENU                     POPUP, MENUITEM, MENUITEM SEPARATOR (RT_MENU)
//   <id> ACCELERATORS             character and VIRTKEY keys with ALT, CONTROL, SHIFT (RT_ACCELERATOR)
//   <id> DIALOG / DIALOGEX        LTEXT, CTEXT, RTEXT, PUSHBUTTON, DEFPUSHBUTTON, ICON (RT_DIALOG, always
//                                 in the extended layout)
//   <id> VERSIONINFO, LANGUAGE    read over
// and the preprocessing of script.h. Anything else stops the tool with the
// place it could not read.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "script.h"
#include "tw/resources.h"
#include "tw/text.h"

namespace {

using rc::fail;
using rc::Token;

// A resource type or name: a number, or a name (kept in capitals, as rc.exe does).
struct Id {
    bool isNumber;
    long number;
    std::string name;
};

struct Resource {
    Id type;
    Id name;
    std::vector<uint8_t> data;
};

constexpr long RT_ICON = 3, RT_MENU = 4, RT_DIALOG = 5, RT_STRING = 6, RT_RCDATA = 10, RT_ACCELERATOR = 9,
               RT_GROUP_ICON = 14, RT_HTML = 23, RT_MANIFEST = 24;
constexpr long WS_POPUP = 0x80000000L, WS_CHILD = 0x40000000L, WS_VISIBLE = 0x10000000L, WS_CAPTION = 0x00C00000L,
               WS_BORDER = 0x00800000L, WS_SYSMENU = 0x00080000L, WS_GROUP = 0x00020000L, WS_TABSTOP = 0x00010000L,
               DS_SETFONT = 0x40L;

class Bytes {
public:
    std::vector<uint8_t> data;
    void u8(unsigned v) { data.push_back(uint8_t(v)); }
    void u16(unsigned v)
    {
        u8(v & 0xFF);
        u8((v >> 8) & 0xFF);
    }
    void u32(unsigned long v)
    {
        u16(v & 0xFFFF);
        u16((v >> 16) & 0xFFFF);
    }
    // UTF-16LE, with its NUL unless `counted`.
    void text(const std::string& utf8, bool nul = true)
    {
        for (char16_t c : tw::widen(utf8)) u16(c);
        if (nul) u16(0);
    }
    // A number (0xFFFF, then the number) or a name.
    void idOrName(const Id& id)
    {
        if (id.isNumber) {
            u16(0xFFFF);
            u16(unsigned(id.number));
        } else {
            text(id.name);
        }
    }
    void align4()
    {
        while (data.size() % 4) u8(0);
    }
};

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint16_t get16(const std::vector<uint8_t>& d, size_t at) { return uint16_t(d[at] | (d[at + 1] << 8)); }
uint32_t get32(const std::vector<uint8_t>& d, size_t at) { return get16(d, at) | (uint32_t(get16(d, at + 2)) << 16); }

class Compiler {
public:
    explicit Compiler(const rc::Script& script) : s_(script), t_(script.tokens()) {}

    std::vector<Resource> run()
    {
        while (peek().kind != Token::End) statement();
        stringBlocks();
        return std::move(out_);
    }

private:
    const Token& peek(size_t k = 0) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
    const Token& next() { return t_[std::min(p_++, t_.size() - 1)]; }
    bool isWord(const char* w, size_t k = 0) const { return peek(k).kind == Token::Word && peek(k).text == w; }
    bool isPunct(const char* c) const { return peek().kind == Token::Punct && peek().text == c; }
    bool comma()
    {
        if (!isPunct(",")) return false;
        ++p_;
        return true;
    }
    long number(long base = 0) { return s_.evaluate(&p_, base); }
    std::string text()
    {
        const Token& t = next();
        if (t.kind != Token::Text) fail(t, "text in quotes expected, found '" + t.text + "'");
        return t.text;
    }
    bool atBegin() const { return isWord("BEGIN") || isPunct("{"); }
    bool atEnd() const { return isWord("END") || isPunct("}"); }
    void begin()
    {
        if (!atBegin()) fail(peek(), "BEGIN expected, found '" + peek().text + "'");
        ++p_;
    }
    void end() { ++p_; }
    // Statements a block may carry before its BEGIN, which the layer has no use for.
    void commonOptions()
    {
        static const char* memory[] = {"PRELOAD", "LOADONCALL", "FIXED", "MOVEABLE", "DISCARDABLE", "PURE", "IMPURE"};
        while (true) {
            bool known = false;
            for (const char* m : memory) known = known || isWord(m);
            if (known) {
                ++p_;
            } else if (isWord("CHARACTERISTICS") || isWord("VERSION")) {
                ++p_;
                number();
            } else if (isWord("LANGUAGE")) {
                language();
            } else {
                return;
            }
        }
    }
    void language()
    {
        ++p_;
        number();
        comma();
        number();
    }
    void add(long type, Id name, std::vector<uint8_t> data) { out_.push_back({{true, type, ""}, std::move(name), std::move(data)}); }

    Id resourceName()
    {
        const Token& t = peek();
        if (t.kind != Token::Word && t.kind != Token::Text) {
            long n = number();
            if (n < 0 || n > 0xFFFF) fail(t, "a resource number lies outside 0..65535");
            return {true, n, ""};
        }
        ++p_;
        std::string upper = t.text;
        for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
        return {false, 0, upper};
    }

    void statement()
    {
        if (isWord("LANGUAGE")) return language();
        if (isWord("STRINGTABLE")) return stringTable();
        const Token& at = peek();
        Id name = resourceName();
        const Token& kind = next();
        if (kind.kind == Token::Word) {
            if (kind.text == "ICON") return icon(name, s_.findFile(next()));
            if (kind.text == "MENU") return menu(name);
            if (kind.text == "ACCELERATORS") return accelerators(name);
            if (kind.text == "DIALOG" || kind.text == "DIALOGEX") return dialog(name, kind.text == "DIALOGEX");
            if (kind.text == "VERSIONINFO") return skipVersionInfo();
            static const char* unsupported[] = {"BITMAP", "CURSOR", "FONT", "MENUEX", "MESSAGETABLE", "DLGINIT", "TOOLBAR"};
            for (const char* u : unsupported)
                if (kind.text == u) fail(kind, kind.text + " resources are not supported");
        }
        if (kind.kind != Token::Word && kind.kind != Token::Number) fail(at, "cannot read this statement");
        // A resource of a user-defined type, or a plain one, from a file.
        Id type = kind.kind == Token::Number ? Id{true, kind.value, ""} : Id{false, 0, kind.text};
        if (kind.text == "RCDATA") type = {true, RT_RCDATA, ""};
        if (kind.text == "HTML") type = {true, RT_HTML, ""};
        if (kind.text == "MANIFEST") type = {true, RT_MANIFEST, ""};
        commonOptions();
        if (atBegin()) fail(peek(), "data written into the script is not supported; name a file");
        out_.push_back({type, name, readFile(s_.findFile(next()))});
    }

    // An .ico file becomes one RT_ICON per image and the RT_GROUP_ICON
    // directory that names them.
    void icon(const Id& name, const std::string& file)
    {
        std::vector<uint8_t> ico = readFile(file);
        if (ico.size() < 6 || get16(ico, 0) != 0 || get16(ico, 2) != 1) fail(file + " is not an icon file");
        uint16_t count = get16(ico, 4);
        if (ico.size() < 6 + size_t(count) * 16) fail(file + " is cut short");
        Bytes group;
        group.u16(0);
        group.u16(1);
        group.u16(count);
        for (uint16_t i = 0; i < count; ++i) {
            size_t e = 6 + size_t(i) * 16;
            uint32_t size = get32(ico, e + 8), offset = get32(ico, e + 12);
            if (size_t(offset) + size > ico.size()) fail(file + ": image " + std::to_string(i) + " lies outside the file");
            uint16_t image = nextIcon_++;
            group.data.insert(group.data.end(), ico.begin() + long(e), ico.begin() + long(e + 8));  // size, colours, planes, bits
            group.u32(size);
            group.u16(image);
            add(RT_ICON, {true, image, ""}, std::vector<uint8_t>(ico.begin() + offset, ico.begin() + offset + size));
        }
        add(RT_GROUP_ICON, name, std::move(group.data));
    }

    void stringTable()
    {
        ++p_;
        commonOptions();
        begin();
        while (!atEnd()) {
            const Token& at = peek();
            long id = number();
            comma();
            if (id < 0 || id > 0xFFFF) fail(at, "a string number lies outside 0..65535");
            if (!strings_.emplace(id, text()).second) fail(at, "string " + std::to_string(id) + " is defined twice");
        }
        end();
    }

    // Strings go in blocks of sixteen, block n + 1 holding strings 16n to
    // 16n + 15, each a count and its UTF-16 units.
    void stringBlocks()
    {
        for (auto it = strings_.begin(); it != strings_.end();) {
            long block = it->first / 16;
            Bytes b;
            for (long id = block * 16; id < block * 16 + 16; ++id) {
                auto s = strings_.find(id);
                std::u16string w = s == strings_.end() ? u"" : tw::widen(s->second);
                b.u16(unsigned(w.size()));
                for (char16_t c : w) b.u16(c);
            }
            add(RT_STRING, {true, block + 1, ""}, std::move(b.data));
            while (it != strings_.end() && it->first / 16 == block) ++it;
        }
    }

    struct MenuItem {
        std::string text;
        unsigned flags = 0;
        long id = 0;
        bool popup = false;
        std::vector<MenuItem> items;
    };

    void menu(const Id& name)
    {
        commonOptions();
        begin();
        std::vector<MenuItem> items = menuItems();
        Bytes b;
        b.u16(0);  // version
        b.u16(0);  // header size
        writeMenu(b, items);
        add(RT_MENU, name, std::move(b.data));
    }

    unsigned menuOptions()
    {
        static const std::map<std::string, unsigned> options = {{"GRAYED", 0x01}, {"INACTIVE", 0x02}, {"CHECKED", 0x08},
                                                                {"MENUBARBREAK", 0x20}, {"MENUBREAK", 0x40}, {"HELP", 0x4000}};
        unsigned flags = 0;
        while (true) {
            comma();
            auto o = peek().kind == Token::Word ? options.find(peek().text) : options.end();
            if (o == options.end()) return flags;
            flags |= o->second;
            ++p_;
        }
    }

    std::vector<MenuItem> menuItems()
    {
        std::vector<MenuItem> items;
        while (!atEnd()) {
            MenuItem item;
            if (isWord("POPUP")) {
                ++p_;
                item.text = text();
                item.popup = true;
                item.flags = menuOptions();
                begin();
                item.items = menuItems();
            } else if (isWord("MENUITEM") && isWord("SEPARATOR", 1)) {
                p_ += 2;
            } else if (isWord("MENUITEM")) {
                ++p_;
                item.text = text();
                comma();
                item.id = number();
                item.flags = menuOptions();
            } else {
                fail(peek(), "a menu item expected, found '" + peek().text + "'");
            }
            items.push_back(std::move(item));
        }
        end();
        return items;
    }

    // Each item says whether it is the last of its level (MF_END); a popup's
    // items follow it at once.
    static void writeMenu(Bytes& b, const std::vector<MenuItem>& items)
    {
        constexpr unsigned MF_POPUP = 0x10, MF_END = 0x80;
        for (size_t i = 0; i < items.size(); ++i) {
            const MenuItem& m = items[i];
            unsigned flags = m.flags | (m.popup ? MF_POPUP : 0) | (i + 1 == items.size() ? MF_END : 0);
            b.u16(flags);
            if (!m.popup) b.u16(unsigned(m.id));
            b.text(m.text);
            if (m.popup) writeMenu(b, m.items);
        }
    }

    void accelerators(const Id& name)
    {
        commonOptions();
        begin();
        Bytes b;
        while (!atEnd()) {
            const Token& key = peek();
            long code;
            if (key.kind == Token::Text) {
                ++p_;
                if (key.text.size() == 2 && key.text[0] == '^') code = std::toupper(static_cast<unsigned char>(key.text[1])) - '@';
                else if (key.text.size() == 1) code = static_cast<unsigned char>(key.text[0]);
                else fail(key, "one character expected");
            } else {
                code = number();
            }
            comma();
            long cmd = number();
            unsigned flags = 0;
            while (comma()) {
                const Token& f = next();
                if (f.text == "VIRTKEY") flags |= 0x01;
                else if (f.text == "NOINVERT") flags |= 0x02;
                else if (f.text == "SHIFT") flags |= 0x04;
                else if (f.text == "CONTROL") flags |= 0x08;
                else if (f.text == "ALT") flags |= 0x10;
                else if (f.text != "ASCII") fail(f, "unknown accelerator option " + f.text);
            }
            // A letter as a virtual key is its capital.
            if ((flags & 0x01) && key.kind == Token::Text && code >= 'a' && code <= 'z') code -= 'a' - 'A';
            b.u16(flags);
            b.u16(unsigned(code));
            b.u16(unsigned(cmd));
            b.u16(0);
        }
        end();
        // The last entry carries the end mark.
        if (b.data.size() < 8) fail(peek(), "an accelerator table without entries");
        b.data[b.data.size() - 8] |= 0x80;
        add(RT_ACCELERATOR, name, std::move(b.data));
    }

    struct Control {
        long style, exStyle = 0, id, x, y, cx, cy;
        unsigned classAtom;  // 0x80 button, 0x82 static
        Id title;
    };

    void dialog(const Id& name, bool extended)
    {
        long box[4];
        for (int i = 0; i < 4; ++i) {
            if (i) comma();
            box[i] = number();
        }
        long helpId = extended && comma() ? number() : 0;
        long style = WS_POPUP | WS_BORDER | WS_SYSMENU, exStyle = 0;
        bool hasCaption = false, hasFont = false;
        std::string caption, face;
        long pointSize = 0, weight = 0, italic = 0, charset = 1;
        Id menuName{true, 0, ""}, className{true, 0, ""};
        while (!atBegin()) {
            const Token& option = next();
            if (option.kind != Token::Word) fail(option, "a dialog option or BEGIN expected, found '" + option.text + "'");
            if (option.text == "STYLE") {
                style = number();
            } else if (option.text == "EXSTYLE") {
                exStyle = number();
            } else if (option.text == "CAPTION") {
                caption = text();
                hasCaption = true;
            } else if (option.text == "FONT") {
                hasFont = true;
                pointSize = number();
                comma();
                face = text();
                if (comma()) weight = number();
                if (comma()) italic = number();
                if (comma()) charset = number();
            } else if (option.text == "MENU") {
                menuName = resourceName();
            } else if (option.text == "CLASS") {
                className = resourceName();
            } else if (option.text == "CHARACTERISTICS" || option.text == "VERSION") {
                number();
            } else if (option.text == "LANGUAGE") {
                --p_;
                language();
            } else {
                fail(option, "unknown dialog option " + option.text);
            }
        }
        if (hasCaption) style |= WS_CAPTION;
        if (hasFont) style |= DS_SETFONT;
        begin();
        std::vector<Control> controls;
        while (!atEnd()) controls.push_back(control());
        end();

        Bytes b;
        b.u16(1);       // version
        b.u16(0xFFFF);  // the extended layout's signature
        b.u32(helpId);
        b.u32(exStyle);
        b.u32(style);
        b.u16(unsigned(controls.size()));
        for (long v : box) b.u16(unsigned(v));
        if (menuName.isNumber && menuName.number == 0) b.u16(0);
        else b.idOrName(menuName);
        if (className.isNumber && className.number == 0) b.u16(0);
        else b.idOrName(className);
        b.text(caption);
        if (hasFont) {
            b.u16(unsigned(pointSize));
            b.u16(unsigned(weight));
            b.u8(unsigned(italic));
            b.u8(unsigned(charset));
            b.text(face);
        }
        for (const Control& c : controls) {
            b.align4();
            b.u32(0);  // help id
            b.u32(c.exStyle);
            b.u32(c.style);
            b.u16(unsigned(c.x));
            b.u16(unsigned(c.y));
            b.u16(unsigned(c.cx));
            b.u16(unsigned(c.cy));
            b.u32(c.id);
            b.u16(0xFFFF);
            b.u16(c.classAtom);
            b.idOrName(c.title);
            b.u16(0);  // no creation data
        }
        add(RT_DIALOG, name, std::move(b.data));
    }

    Control control()
    {
        struct Kind {
            const char* word;
            unsigned classAtom;
            long style;
        };
        static const Kind kinds[] = {
            {"LTEXT", 0x82, 0x0 | WS_GROUP},        {"CTEXT", 0x82, 0x1 | WS_GROUP},
            {"RTEXT", 0x82, 0x2 | WS_GROUP},        {"ICON", 0x82, 0x3},
            {"PUSHBUTTON", 0x80, 0x0 | WS_TABSTOP}, {"DEFPUSHBUTTON", 0x80, 0x1 | WS_TABSTOP},
        };
        const Token& word = next();
        const Kind* kind = nullptr;
        for (const Kind& k : kinds)
            if (word.kind == Token::Word && word.text == k.word) kind = &k;
        if (!kind) fail(word, "control kind " + word.text + " is not supported");
        Control c{};
        c.classAtom = kind->classAtom;
        const bool isIcon = std::string(kind->word) == "ICON";
        if (isIcon) {
            // The icon's resource, by number or name.
            if (peek().kind == Token::Word || peek().kind == Token::Text) c.title = resourceName();
            else c.title = {true, number(), ""};
        } else {
            c.title = {false, 0, text()};
        }
        comma();
        c.id = number();
        long* place[] = {&c.x, &c.y, &c.cx, &c.cy};
        for (int i = 0; i < 4; ++i) {
            // An icon's size may be left out: it takes the icon's own.
            if (isIcon && i == 2 && !isPunct(",")) break;
            if (!comma()) fail(peek(), "a control needs its place: x, y, width, height");
            *place[i] = number();
        }
        c.style = WS_CHILD | WS_VISIBLE | kind->style;
        if (comma()) c.style = number(c.style);
        if (comma()) c.exStyle = number();
        return c;
    }

    // Version information is read over: the layer has no version queries.
    void skipVersionInfo()
    {
        while (!atBegin()) {
            if (peek().kind == Token::End) fail(peek(), "VERSIONINFO without BEGIN");
            ++p_;
        }
        int depth = 0;
        do {
            if (peek().kind == Token::End) fail(peek(), "VERSIONINFO without its END");
            if (atBegin()) ++depth;
            if (atEnd()) --depth;
            ++p_;
        } while (depth > 0);
    }

    const rc::Script& s_;
    const std::vector<Token>& t_;
    size_t p_ = 0;
    std::vector<Resource> out_;
    std::map<long, std::string> strings_;
    uint16_t nextIcon_ = 1;
};

// The C++ expression of a type or name: MAKEINTRESOURCE for numbers, else a name.
std::string idExpression(const Id& id)
{
    if (id.isNumber) return "reinterpret_cast<const WCHAR*>(uintptr_t(" + std::to_string(id.number) + "))";
    std::string out = "u\"";
    for (char c : id.name) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

std::string source(const std::string& scriptName, const std::vector<Resource>& resources)
{
    std::ostringstream o;
    o << "// Made by twrc from " << scriptName << "; do not edit.\n"
      << "#include <cstdint>\n#include \"tw/resources.h\"\n\nnamespace {\n";
    for (size_t i = 0; i < resources.size(); ++i) {
        // Aligned as Windows maps them, for readers that take words in place.
        o << "alignas(4) const BYTE data" << i << "[] = {";
        const std::vector<uint8_t>& d = resources[i].data;
        for (size_t b = 0; b < d.size(); ++b) o << (b ? "," : "") << (b % 24 ? "" : "\n") << int(d[b]);
        if (d.empty()) o << "0";
        o << "};\n";
    }
    o << "const TwResourceEntry entries[] = {\n";
    for (size_t i = 0; i < resources.size(); ++i)
        o << "    {" << idExpression(resources[i].type) << ", " << idExpression(resources[i].name) << ", 0, data" << i
          << ", " << resources[i].data.size() << "},\n";
    if (resources.empty()) o << "    {nullptr, nullptr, 0, nullptr, 0},\n";
    o << "};\n}  // namespace\n\n"
      << "extern \"C\" __attribute__((visibility(\"default\"))) const TwResourceTable " << TW_RESOURCES_SYMBOL << " = {"
      << resources.size() << ", entries};\n";
    return o.str();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: twrc SCRIPT.rc OUT.cpp [-I DIR]... [-D NAME[=VALUE]]... [--depfile FILE]\n");
        return 2;
    }
    std::vector<std::string> dirs;
    std::map<std::string, std::string> defines;
    std::string depfile;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--depfile" && i + 1 < argc) {
            depfile = argv[++i];
            continue;
        }
        std::string value = a.size() > 2 ? a.substr(2) : (i + 1 < argc ? argv[++i] : "");
        if (a.compare(0, 2, "-I") == 0) {
            dirs.push_back(value);
        } else if (a.compare(0, 2, "-D") == 0) {
            size_t eq = value.find('=');
            defines[value.substr(0, eq)] = eq == std::string::npos ? "1" : value.substr(eq + 1);
        } else {
            fail("unknown option " + a);
        }
    }
    rc::Script script(argv[1], dirs, defines);
    std::vector<Resource> resources = Compiler(script).run();
    std::ofstream out(argv[2], std::ios::trunc);
    out << source(argv[1], resources);
    if (!out.flush()) fail(std::string("cannot write ") + argv[2]);
    if (!depfile.empty()) {
        std::ofstream deps(depfile, std::ios::trunc);
        auto escaped = [](std::string p) {
            for (size_t at = 0; (at = p.find(' ', at)) != std::string::npos; at += 2) p.insert(at, "\\");
            return p;
        };
        deps << escaped(argv[2]) << ":";
        for (const std::string& input : script.inputs()) deps << " \\\n  " << escaped(input);
        deps << "\n";
        if (!deps.flush()) fail("cannot write " + depfile);
    }
    return 0;
}
