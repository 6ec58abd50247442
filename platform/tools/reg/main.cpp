// reg add | query | delete | export, with reg.exe's syntax and messages. It
// never prompts: where reg.exe would ask, /f (or /y for export) is needed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reg.h"
#include "tw/machine.h"
#include "tw/paths.h"
#include "tw/registry.h"
#include "tw/text.h"

using namespace regtool;

namespace {

// Runs one registry command per call: the arguments become an Args, the key name becomes a root
// and a path, and one of four functions does the work. Errors travel as two exception types, one
// for a wrong command line and one for an operation that failed, and main turns both into a
// message on stderr and exit code 1. Key handles are held by an owner that closes them, so these
// exceptions can be thrown at any step. The overwrite and delete checks come before the registry
// values or the file they protect are changed.
const char kNotFound[] = "ERROR: The system was unable to find the specified registry key or value.";
const char kSuccess[] = "The operation completed successfully.";

// main prints this with a hint at the usage text.
struct UsageError {
    std::string text;
};

// A failure after the arguments were understood; printed without the hint.
struct Failure {
    std::string text;
};

// Filled by parseArgs alone. Switch names are stored as the table spells them, so lookups use
// lower case whatever the user typed.
struct Args {
    std::string op;  // upper case
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;  // switches with an argument, by lower-case name
    std::set<std::string> flags;                // switches without
    // Covers both kinds, because /s takes an argument for ADD and none for QUERY.
    bool has(const std::string& s) const { return flags.count(s) || values.count(s); }
};

struct SwitchSpec {
    const char* name;
    // If true, the next argument is consumed as the value, even one that begins with a slash.
    bool takesValue;
};

// Kept per operation, since the same switch can differ between them and a switch not listed is
// refused.
const std::map<std::string, std::vector<SwitchSpec>>& switchesByOp()
{
    static const std::map<std::string, std::vector<SwitchSpec>> m = {
        {"ADD", {{"/v", true}, {"/ve", false}, {"/t", true}, {"/s", true}, {"/d", true}, {"/f", false},
                 {"/reg:32", false}, {"/reg:64", false}}},
        {"QUERY", {{"/v", true}, {"/ve", false}, {"/s", false}, {"/reg:32", false}, {"/reg:64", false}}},
        {"DELETE", {{"/v", true}, {"/ve", false}, {"/va", false}, {"/f", false}, {"/reg:32", false},
                    {"/reg:64", false}}},
        {"EXPORT", {{"/y", false}, {"/reg:32", false}, {"/reg:64", false}}},
    };
    return m;
}

// Changes ASCII letters only, independent of the locale.
std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

// Reads argv[1] unchecked, so the caller makes sure that an operation is there.
Args parseArgs(int argc, char** argv)
{
    Args a;
    a.op = upper(argv[1]);
    auto ops = switchesByOp().find(a.op);
    if (ops == switchesByOp().end()) throw UsageError{"Unknown operation \"" + std::string(argv[1]) + "\"."};
    // EXPORT needs a key and a file; the others need a key.
    size_t wanted = a.op == "EXPORT" ? 2 : 1;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        const SwitchSpec* spec = nullptr;
        if (!arg.empty() && arg[0] == '/') {
            // The folded copy is used for matching; messages show the argument as typed.
            std::string key = tw::foldAscii(arg);
            for (const SwitchSpec& s : ops->second)
                if (key == s.name) spec = &s;
            // A host path such as /tmp/out.reg is export's file, not a switch.
            if (!spec && !(a.op == "EXPORT" && a.positional.size() < wanted))
                throw UsageError{"Unknown switch \"" + arg + "\" for REG " + a.op + "."};
        }
        // For EXPORT an unlisted argument starting with a slash gets here too, as long as the key
        // or the file is still to come.
        if (!spec) {
            if (a.positional.size() >= wanted) throw UsageError{"Too many command-line parameters."};
            a.positional.push_back(arg);
            continue;
        }
        // A repeated switch is refused, so the map and the set never silently drop a value.
        if (a.has(spec->name)) throw UsageError{"\"" + arg + "\" is given twice."};
        if (!spec->takesValue) {
            a.flags.insert(spec->name);
            continue;
        }
        if (i + 1 >= argc) throw UsageError{"\"" + arg + "\" needs a value."};
        // The value is taken as it stands: "/d /f" stores the text "/f" and doesn't set the /f
        // flag.
        a.values[spec->name] = argv[++i];
    }
    if (a.positional.empty()) throw UsageError{"No key name given."};
    if (a.positional.size() < wanted) throw UsageError{"No file name given."};
    // The three results add up as 0 or 1, so a sum of 2 means that two of them were given.
    if ((a.has("/v") + a.has("/ve") + a.has("/va")) > 1)
        throw UsageError{"\"/v\", \"/ve\" and \"/va\" exclude each other."};
    if (a.has("/reg:32") && a.has("/reg:64")) throw UsageError{"\"/reg:32\" and \"/reg:64\" exclude each other."};
    return a;
}

// 0 leaves the choice of view to the system. Opening, creating and deleting a key pass the same
// flag, so that they act on the same view.
REGSAM viewOf(const Args& a)
{
    return a.has("/reg:32") ? KEY_WOW64_32KEY : a.has("/reg:64") ? KEY_WOW64_64KEY : 0;
}

tw::RegistryPath parseKey(const std::string& text)
{
    std::u16string full = tw::widen(text);
    // Two leading backslashes would name another machine, and get their own message.
    if (full.size() >= 2 && full[0] == u'\\' && full[1] == u'\\')
        throw UsageError{"Invalid key name: remote registries are not supported."};
    // p.rest is the path below the root, without backslashes at its end: "HKCU\Software\" and
    // "HKCU\Software" give the same path. It's empty when the root itself is meant.
    tw::RegistryPath p;
    if (!tw::parseRegistryPath(full, p) || (!p.rest.empty() && p.rest[0] == u'\\'))
        throw UsageError{"Invalid key name \"" + text + "\": it must start with HKLM, HKCU, HKCR or HKU."};
    while (!p.rest.empty() && p.rest.back() == u'\\') p.rest.pop_back();
    return p;
}

// A root alone is shown without a trailing backslash.
std::u16string shownPath(const tw::RegistryPath& p)
{
    return p.rest.empty() ? p.rootName : p.rootName + u"\\" + p.rest;
}

// Turns the result of a registry call into an exception, so the callers can write their calls one
// after another. A key deleted while it was open counts as not found.
void check(LONG e)
{
    if (e == ERROR_SUCCESS) return;
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_KEY_DELETED) throw Failure{kNotFound};
    if (e == ERROR_ACCESS_DENIED) throw Failure{"ERROR: Access is denied."};
    if (e == ERROR_REGISTRY_IO_FAILED)
        throw Failure{"ERROR: The registry files of the machine (" + tw::machineDir() + ") cannot be opened."};
    if (e == ERROR_DISK_FULL)
        throw Failure{"ERROR: There is not enough space on the disk for the registry files of the machine (" +
                      tw::machineDir() + ")."};
    if (e == ERROR_REGISTRY_CORRUPT)
        throw Failure{"ERROR: The registry files of the machine (" + tw::machineDir() +
                      ") are damaged: the configuration registry database is corrupt."};
    throw Failure{"ERROR: The registry call failed with error " + std::to_string(e) + "."};
}

// Closes the key on each way out, including an exception. h stays null if opening failed, and then
// there's nothing to close.
struct KeyHandle {
    HKEY h = nullptr;
    ~KeyHandle()
    {
        if (h) RegCloseKey(h);
    }
};

// The value name the switches select: /v name, /ve (the default value), or
// none.
std::optional<std::u16string> selectedValue(const Args& a)
{
    // An empty name and no name are different: the first selects the default value, the second no
    // value at all. So /v with an empty text means the same as /ve.
    if (a.values.count("/v")) return tw::widen(a.values.at("/v"));
    if (a.has("/ve")) return std::u16string();
    return std::nullopt;
}

// The type name may be in any case; without /t it's REG_SZ.
DWORD parseType(const Args& a)
{
    if (!a.values.count("/t")) return REG_SZ;
    static const std::map<std::string, DWORD> types = {
        {"REG_SZ", REG_SZ},         {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_DWORD", REG_DWORD},
        {"REG_QWORD", REG_QWORD},   {"REG_BINARY", REG_BINARY},       {"REG_MULTI_SZ", REG_MULTI_SZ},
        {"REG_NONE", REG_NONE},
    };
    auto it = types.find(upper(a.values.at("/t")));
    if (it == types.end()) throw UsageError{"Unknown data type \"" + a.values.at("/t") + "\"."};
    return it->second;
}

// Copies the units as they lie in memory, two bytes each. The explicit length keeps NULs inside
// the text, which REG_MULTI_SZ needs.
std::string utf16(const std::u16string& s)
{
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

uint64_t parseNumber(const std::string& text, DWORD type)
{
    // "0x" without digits isn't taken as hexadecimal; it's read as decimal and fails at the x.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = text.c_str() + (hex ? 2 : 0);
    char* end = nullptr;
    // strtoull sets errno on overflow but doesn't clear it, so an older error would look like a
    // failure here.
    errno = 0;
    // strtoull would accept a sign and wrap "-1" to a huge number. For a sign or an empty text it
    // isn't called, and end stays null, which makes ok false.
    unsigned long long n = *digits && *digits != '-' && *digits != '+' ? std::strtoull(digits, &end, hex ? 16 : 10) : 0;
    // The whole text must have been read and must fit: 4294967296 is one too large for REG_DWORD
    // but valid for REG_QWORD.
    bool ok = end && *end == 0 && errno == 0 && (type == REG_QWORD || n <= 0xFFFFFFFFull);
    if (!ok)
        throw UsageError{"Invalid data \"" + text + "\" for " + typeName(type) + ": give a decimal or 0x-hexadecimal number of at most " +
                         (type == REG_QWORD ? "64" : "32") + " bits."};
    return n;
}

// The bytes `reg add` stores for /t and /d (and /s for REG_MULTI_SZ).
std::string valueBytes(const Args& a, DWORD type)
{
    // A missing /d differs from an empty one: for the number types the first stores 0, the second
    // is refused by parseNumber.
    bool hasData = a.values.count("/d") != 0;
    std::string data = hasData ? a.values.at("/d") : std::string();
    if (a.values.count("/s") && type != REG_MULTI_SZ) throw UsageError{"\"/s\" is only for REG_MULTI_SZ."};
    switch (type) {
    case REG_DWORD: {
        uint32_t n = static_cast<uint32_t>(hasData ? parseNumber(data, type) : 0);
        return std::string(reinterpret_cast<const char*>(&n), 4);
    }
    case REG_QWORD: {
        uint64_t n = hasData ? parseNumber(data, type) : 0;
        return std::string(reinterpret_cast<const char*>(&n), 8);
    }
    case REG_BINARY: {
        std::string out;
        // Empty data passes both tests and gives a value of no bytes; "0aFF" gives the two bytes
        // 0A and FF.
        if (data.size() % 2 || data.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw UsageError{"Invalid data \"" + data + "\" for REG_BINARY: give an even number of hexadecimal digits."};
        for (size_t i = 0; i < data.size(); i += 2)
            out.push_back(static_cast<char>(std::strtoul(data.substr(i, 2).c_str(), nullptr, 16)));
        return out;
    }
    case REG_MULTI_SZ: {
        // The default separator is two characters, a backslash and a zero, not a NUL.
        std::string sep = a.values.count("/s") ? a.values.at("/s") : "\\0";
        // Measured after widening, because one character can take several bytes in the argument.
        // For the same reason the step below adds sep.size().
        if (a.values.count("/s") && tw::widen(sep).size() != 1)
            throw UsageError{"The separator of \"/s\" must be one character."};
        std::u16string all;
        size_t start = 0;
        // data doesn't change in the loop; the test only keeps empty data from adding an item.
        // `a\0b` gives a, NUL, b, NUL and the closing NUL, 10 bytes in all.
        while (!data.empty()) {
            size_t cut = data.find(sep, start);
            all += tw::widen(data.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
            all += u'\0';
            if (cut == std::string::npos) break;
            start = cut + sep.size();
        }
        // The extra NUL ends the list, and is all that an empty list holds.
        all += u'\0';
        return utf16(all);
    }
    default:  // REG_SZ, REG_EXPAND_SZ and REG_NONE hold the text with its NUL
        // The NUL is part of the stored size: "hi" takes 6 bytes.
        return utf16(tw::widen(data) + u'\0');
    }
}

int doAdd(const Args& a, const tw::RegistryPath& p)
{
    std::optional<std::u16string> name = selectedValue(a);
    // /t or /d alone set the default value.
    if (!name && (a.has("/t") || a.has("/d") || a.has("/s"))) name = std::u16string();
    // Type and data are worked out before the key is created, so a wrong argument leaves the
    // registry untouched.
    DWORD type = parseType(a);
    // Without a value name only the key is created.
    std::string bytes = name ? valueBytes(a, type) : std::string();
    KeyHandle k;
    // Opens the key if it exists already, so adding an existing key succeeds.
    check(RegCreateKeyExW(p.root, p.rest.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | viewOf(a), nullptr, &k.h, nullptr));
    if (name) {
        Value old;
        // With /f the old value isn't even looked up. A refusal here means the value existed.
        if (!a.has("/f") && readValue(k.h, *name, old))
            throw Failure{"ERROR: Value \"" + (name->empty() ? std::string("(Default)") : tw::narrow(*name)) +
                          "\" exists; add /f to overwrite it (reg never prompts)."};
        check(RegSetValueExW(k.h, name->c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())));
    }
    std::puts(kSuccess);
    return 0;
}

int doQuery(const Args& a, const tw::RegistryPath& p)
{
    KeyHandle k;
    check(RegOpenKeyExW(p.root, p.rest.c_str(), 0, KEY_READ | viewOf(a), &k.h));
    std::optional<std::u16string> name = selectedValue(a);
    // A null pointer asks for all values, while a pointer to an empty name asks for the default
    // one.
    if (runQuery(k.h, shownPath(p), name ? &*name : nullptr, a.has("/s")) != 0) throw Failure{kNotFound};
    return 0;
}

int doDelete(const Args& a, const tw::RegistryPath& p)
{
    KeyHandle k;
    check(RegOpenKeyExW(p.root, p.rest.c_str(), 0, KEY_ALL_ACCESS | viewOf(a), &k.h));
    std::optional<std::u16string> name = selectedValue(a);
    if (name) {
        Value old;
        // A missing value is reported before a missing /f.
        if (!readValue(k.h, *name, old)) throw Failure{kNotFound};
    }
    if (!a.has("/f")) throw Failure{"ERROR: Deleting needs /f (reg never prompts for confirmation)."};
    if (name) {
        check(RegDeleteValueW(k.h, name->c_str()));
    } else if (a.has("/va")) {
        // Works on a finished list, since deleting during an enumeration would shift the indexes.
        for (const Value& v : listValues(k.h)) check(RegDeleteValueW(k.h, v.name.c_str()));
    } else {
        // With an empty path the key is a root, which isn't deleted.
        if (p.rest.empty()) throw Failure{"ERROR: Access is denied."};
        // With a null subkey this removes all that's below the key and its values, but not the
        // key. It has to come first, because RegDeleteKeyExW refuses a key that still has subkeys.
        check(RegDeleteTreeW(k.h, nullptr));
        check(RegDeleteKeyExW(p.root, p.rest.c_str(), viewOf(a), 0));
    }
    std::puts(kSuccess);
    return 0;
}

// A drive path (C:\x.reg) names a file of the machine; anything else is a
// host path.
std::string hostFile(const std::string& file)
{
    // Needs a letter before the colon: "C:\x.reg" is translated, "/tmp/out.reg" is returned
    // unchanged.
    if (file.size() >= 2 && file[1] == ':' && std::isalpha(static_cast<unsigned char>(file[0]))) {
        std::optional<std::string> host = tw::dosToHost(tw::widen(file));
        if (!host) throw Failure{"ERROR: The path \"" + file + "\" is on no drive of this machine."};
        return *host;
    }
    return file;
}

int doExport(const Args& a, const tw::RegistryPath& p)
{
    KeyHandle k;
    check(RegOpenKeyExW(p.root, p.rest.c_str(), 0, KEY_READ | viewOf(a), &k.h));
    // Only the translated path is opened; messages show the name the user gave.
    std::string file = hostFile(a.positional[1]);
    // A file that can be opened for reading counts as existing.
    if (!a.has("/y") && std::ifstream(file).good())
        throw Failure{"ERROR: The file \"" + a.positional[1] + "\" exists; add /y to overwrite it (reg never prompts)."};
    std::u16string text = exportText(k.h, shownPath(p));
    std::string bytes;
    // Writes the low byte first whatever the host's byte order, so the leading U+FEFF becomes FF
    // FE.
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is buffered, so the test after it also catches a late write error,
    // along with a file that couldn't be opened.
    out.close();
    if (!out) throw Failure{"ERROR: Cannot write the file \"" + a.positional[1] + "\"."};
    std::puts(kSuccess);
    return 0;
}

void usage()
{
    std::puts(
        "REG ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] [/f] [/reg:32 | /reg:64]\n"
        "REG QUERY KeyName [/v ValueName | /ve] [/s] [/reg:32 | /reg:64]\n"
        "REG DELETE KeyName [/v ValueName | /ve | /va] [/f] [/reg:32 | /reg:64]\n"
        "REG EXPORT KeyName FileName [/y] [/reg:32 | /reg:64]\n"
        "\n"
        "  KeyName    ROOTKEY\\SubKey, ROOTKEY one of HKLM, HKCU, HKCR, HKU or their long names\n"
        "  Type       REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_BINARY, REG_MULTI_SZ, REG_NONE\n"
        "\n"
        "reg never prompts: overwriting a value needs /f, deleting needs /f, replacing a file needs /y.");
}

}  // namespace

int main(int argc, char** argv)
{
    // Looks through all arguments before parsing, so the help appears even when the rest is
    // incomplete, and the exit code is 0.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "/?") == 0 || std::strcmp(argv[i], "-?") == 0) {
            usage();
            return 0;
        }
    // Kept outside the try block because the handler needs it for its hint, even when parseArgs
    // throws.
    std::string op = argc > 1 ? upper(argv[1]) : std::string();
    try {
        if (argc < 2) throw UsageError{"No operation given."};
        Args a = parseArgs(argc, argv);
        tw::RegistryPath p = parseKey(a.positional[0]);
        if (a.op == "ADD") return doAdd(a, p);
        if (a.op == "QUERY") return doQuery(a, p);
        if (a.op == "DELETE") return doDelete(a, p);
        // parseArgs has refused other operations, so only EXPORT is left.
        return doExport(a, p);
    } catch (const UsageError& e) {
        // Names the operation only if it's a known one: a wrong switch for ADD points to "REG ADD
        // /?", an unknown or missing operation to "REG /?".
        std::string hint = switchesByOp().count(op) ? "REG " + op + " /?" : "REG /?";
        std::fprintf(stderr, "ERROR: Invalid syntax. %s\nType \"%s\" for usage.\n", e.text.c_str(), hint.c_str());
    } catch (const Failure& e) {
        std::fprintf(stderr, "%s\n", e.text.c_str());
    }
    return 1;
}
