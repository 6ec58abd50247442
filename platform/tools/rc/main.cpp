// twrc: the layer's resource compiler. Reads a (preprocessed) resource script
// and writes a C++ source holding the module's resource table, which the
// layer's FindResource reads (see platform/internal/tw/resources.h).
//
//   twrc <script.rc> <out.cpp> <folder of the script's files>
//
// Understood: `<id> ICON "<file.ico>"` (an icon group and its images),
// `<id> <TYPE> "<file>"` (the file's bytes, e.g. TYPELIB), and LANGUAGE lines;
// VERSIONINFO, STRINGTABLE and other blocks are passed over.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Resource {
    std::string type;  // a number, or a name
    std::string name;
    std::vector<uint8_t> data;
};

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "twrc: %s\n", message.c_str());
    std::exit(1);
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint16_t u16(const std::vector<uint8_t>& d, size_t at) { return uint16_t(d[at] | (d[at + 1] << 8)); }
uint32_t u32(const std::vector<uint8_t>& d, size_t at) { return u16(d, at) | (uint32_t(u16(d, at + 2)) << 16); }
void put16(std::vector<uint8_t>& d, uint16_t v)
{
    d.push_back(uint8_t(v));
    d.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& d, uint32_t v)
{
    put16(d, uint16_t(v));
    put16(d, uint16_t(v >> 16));
}

// An .ico file becomes one RT_ICON per image, numbered on from `nextIcon`,
// and the RT_GROUP_ICON directory that names them.
void addIcon(const std::string& name, const std::string& file, std::vector<Resource>& out, uint16_t& nextIcon)
{
    std::vector<uint8_t> ico = readFile(file);
    if (ico.size() < 6 || u16(ico, 0) != 0 || u16(ico, 2) != 1) fail(file + " is not an icon file");
    uint16_t count = u16(ico, 4);
    if (ico.size() < 6 + size_t(count) * 16) fail(file + " is cut short");
    Resource group{"14", name, {}};
    put16(group.data, 0);
    put16(group.data, 1);
    put16(group.data, count);
    for (uint16_t i = 0; i < count; ++i) {
        size_t e = 6 + size_t(i) * 16;
        uint32_t size = u32(ico, e + 8), offset = u32(ico, e + 12);
        if (size_t(offset) + size > ico.size()) fail(file + ": image " + std::to_string(i) + " lies outside the file");
        uint16_t id = nextIcon++;
        group.data.insert(group.data.end(), ico.begin() + long(e), ico.begin() + long(e + 8));  // size, colours, planes, bits
        put32(group.data, size);
        put16(group.data, id);
        out.push_back({"3", std::to_string(id), std::vector<uint8_t>(ico.begin() + offset, ico.begin() + offset + size)});
    }
    out.push_back(std::move(group));
}

std::vector<std::string> tokens(const std::string& line)
{
    std::vector<std::string> t;
    size_t i = 0;
    while (i < line.size()) {
        if (std::isspace(static_cast<unsigned char>(line[i])) || line[i] == ',') {
            ++i;
        } else if (line[i] == '"') {
            size_t end = line.find('"', i + 1);
            if (end == std::string::npos) fail("unterminated text: " + line);
            t.push_back(line.substr(i, end - i + 1));
            i = end + 1;
        } else if (line.compare(i, 2, "//") == 0) {
            break;
        } else {
            size_t end = i;
            while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) && line[end] != ',') ++end;
            t.push_back(line.substr(i, end - i));
            i = end;
        }
    }
    return t;
}

bool isNumber(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// The C++ expression of an identifier: MAKEINTRESOURCE for numbers, else a name.
std::string idExpression(const std::string& id)
{
    if (isNumber(id)) return "reinterpret_cast<const WCHAR*>(uintptr_t(" + id + "))";
    return "u\"" + id + "\"";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) fail("usage: twrc <script.rc> <out.cpp> <folder of the script's files>");
    std::ifstream script(argv[1]);
    if (!script) fail(std::string("cannot read ") + argv[1]);
    const std::string folder = argv[3];
    std::vector<Resource> resources;
    uint16_t nextIcon = 1;
    int depth = 0;
    bool inBlock = false;
    std::string line;
    while (std::getline(script, line)) {
        std::vector<std::string> t = tokens(line);
        if (t.empty() || t[0][0] == '#') continue;
        if (t[0] == "BEGIN" || t[0] == "{") {
            ++depth;
            continue;
        }
        if (t[0] == "END" || t[0] == "}") {
            if (--depth == 0) inBlock = false;
            continue;
        }
        if (depth > 0 || inBlock) continue;
        if (t[0] == "LANGUAGE") continue;
        if (t[0] == "STRINGTABLE" || (t.size() >= 2 && (t[1] == "VERSIONINFO" || t[1] == "DIALOG" || t[1] == "DIALOGEX" ||
                                                          t[1] == "MENU" || t[1] == "ACCELERATORS"))) {
            inBlock = true;  // its lines up to the block's END
            continue;
        }
        if (t.size() < 3 || t[2].size() < 2 || t[2][0] != '"') fail("cannot read this line: " + line);
        std::string file = t[2].substr(1, t[2].size() - 2);
        if (!file.empty() && file[0] != '/') file = folder + "/" + file;
        if (t[1] == "ICON") addIcon(t[0], file, resources, nextIcon);
        else resources.push_back({t[1], t[0], readFile(file)});
    }

    std::ostringstream o;
    o << "// Generated by twrc from " << argv[1] << "; do not edit.\n"
      << "#include <cstdint>\n#include \"tw/resources.h\"\n\nnamespace {\n";
    for (size_t i = 0; i < resources.size(); ++i) {
        o << "const BYTE data" << i << "[] = {";
        for (size_t b = 0; b < resources[i].data.size(); ++b) o << (b % 24 ? "," : ",\n") << int(resources[i].data[b]);
        if (resources[i].data.empty()) o << "0";
        o << "};\n";
    }
    o << "const TwResourceEntry entries[] = {\n";
    for (size_t i = 0; i < resources.size(); ++i)
        o << "    {" << idExpression(resources[i].type) << ", " << idExpression(resources[i].name) << ", 0, data" << i
          << ", " << resources[i].data.size() << "},\n";
    if (resources.empty()) o << "    {nullptr, nullptr, 0, nullptr, 0},\n";
    o << "};\n}  // namespace\n\n"
      << "extern \"C\" __attribute__((visibility(\"default\"))) const TwResourceTable twResources = {"
      << resources.size() << ", entries};\n";
    std::string text = o.str();
    // Leading commas of each data line come from the loop above.
    for (size_t at; (at = text.find("{,\n")) != std::string::npos;) text.replace(at, 3, "{\n");
    std::ofstream(argv[2]) << text;
    return 0;
}
