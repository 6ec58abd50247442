// The `reg` command as a real process on a fresh machine folder.
#include <gtest/gtest.h>

#include "test_machine.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../unit/advapi32/registry/registry_machine.h"
#include "winreg.h"

namespace {

using Result = twtest::SplitResult;


// Runs the built reg program as a separate process and checks its exit code, its text and what it
// leaves in the registry. Tests change keys through ok() or reg(), then read the data back inside
// the test process with stored(), so the tool's own reading does not have to vouch for its
// writing. Both sides work on the same machine folder, dir_. Expected strings pass through w() to
// become the raw UTF-16 bytes that the registry holds. A successful change exits 0 with one fixed
// line, while a refusal exits 1 with its reason on standard error.
class RegCommand : public RegistryMachine {
protected:
    void SetUp() override
    {
        RegistryMachine::SetUp();
        const char* bin = std::getenv("TW_BUILD_BIN");
        // Stops SetUp here when the variable is unset, because building a std::string from a null
        // pointer on the next line is undefined.
        ASSERT_NE(bin, nullptr) << "TW_BUILD_BIN names the folder of the built programs";
        reg_ = std::string(bin) + "/reg";
    }

    // Runs reg with `args`, no standard input, optionally as another user.
    Result reg(const std::vector<std::string>& args, uid_t asUser = 0)
    {
        // argv[0] is the program's own path, so the caller's arguments start at argv[1].
        std::vector<std::string> argv{reg_};
        argv.insert(argv.end(), args.begin(), args.end());
        return twtest::RunSplit(reg_, argv, dir_, asUser);
    }
    // For commands that must succeed. The output is compared whole, so an additional warning fails
    // it too. ASSERT_EQ leaves just this helper, not the calling test, so after a failed setup
    // command the test goes on and its later checks may fail as a consequence.
    void ok(const std::vector<std::string>& args)
    {
        Result r = reg(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "The operation completed successfully.\n");
    }
    // Returns the value's exact bytes, terminators included, or a marker text that tells a missing
    // key from a missing value. `view` is added to the access rights to choose a registry view,
    // with 0 for this process's default. When the key cannot be opened, *type is left as the
    // caller set it.
    static std::string stored(HKEY root, const char16_t* path, const char16_t* name, REGSAM view, DWORD* type)
    {
        HKEY k = nullptr;
        if (RegOpenKeyExW(root, path, 0, KEY_READ | view, &k) != ERROR_SUCCESS) return "<no key>";
        DWORD cb = 0;
        std::string data;
        // The first call passes no buffer and just learns the size in cb; the second fills the
        // string resized to it. A value with no data therefore returns an empty string, not the
        // "<no value>" marker.
        if (RegQueryValueExW(k, name, nullptr, type, nullptr, &cb) == ERROR_SUCCESS) {
            data.resize(cb);
            RegQueryValueExW(k, name, nullptr, type, reinterpret_cast<BYTE*>(data.data()), &cb);
        } else {
            data = "<no value>";
        }
        RegCloseKey(k);
        return data;
    }

    std::string reg_;
};

// Takes a view with an explicit length because the expected data contains NULs, and a length found
// by scanning would stop at the first one. Two bytes per unit: u"dflt\0" with length 5 becomes 10
// bytes, including the terminator that reg stores.
std::string w(std::u16string_view s)
{
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

// The same text serves a missing key and a missing value, so a test that needs to tell them apart
// must use stored().
const char kNotFound[] = "ERROR: The system was unable to find the specified registry key or value.\n";

TEST_F(RegCommand, AddStoresEachTypeAndQueryShowsIt)
{
    struct Case {
        std::vector<std::string> args;
        const char16_t* name;
        DWORD type;
        std::string bytes;
        std::string line;  // reg query's line for the value
    };
    // Byte strings are given with their lengths so that embedded zeros count. "a\\0bc" reaches reg
    // as a backslash and a zero between two strings and is stored as a, NUL, b, c, NUL, NUL: 6
    // units, 12 bytes. 0x1F is stored low byte first as 1F 00 00 00. REG_NONE keeps "hi" as UTF-16
    // with its NUL, hence 680069000000. A REG_DWORD without /d becomes four zero bytes.
    const std::vector<Case> cases = {
        {{"/v", "command", "/d", "C:\\Program Files\\eng.exe -x"}, u"command", REG_SZ,
         w(std::u16string_view(u"C:\\Program Files\\eng.exe -x\0", 28)), "    command    REG_SZ    C:\\Program Files\\eng.exe -x"},
        {{"/ve", "/d", "dflt"}, u"", REG_SZ, w(std::u16string_view(u"dflt\0", 5)), "    (Default)    REG_SZ    dflt"},
        {{"/v", "path", "/t", "REG_EXPAND_SZ", "/d", "%SystemRoot%\\x"}, u"path", REG_EXPAND_SZ,
         w(std::u16string_view(u"%SystemRoot%\\x\0", 15)), "    path    REG_EXPAND_SZ    %SystemRoot%\\x"},
        {{"/v", "dec", "/t", "reg_dword", "/d", "4294967295"}, u"dec", REG_DWORD, std::string(4, '\xFF'),
         "    dec    REG_DWORD    0xffffffff"},
        {{"/v", "hex", "/t", "REG_DWORD", "/d", "0x1F"}, u"hex", REG_DWORD, std::string("\x1F\0\0\0", 4),
         "    hex    REG_DWORD    0x1f"},
        {{"/v", "big", "/t", "REG_QWORD", "/d", "0x100000000"}, u"big", REG_QWORD, std::string("\0\0\0\0\1\0\0\0", 8),
         "    big    REG_QWORD    0x100000000"},
        {{"/v", "bin", "/t", "REG_BINARY", "/d", "00ff7A"}, u"bin", REG_BINARY, std::string("\x00\xFF\x7A", 3),
         "    bin    REG_BINARY    00FF7A"},
        {{"/v", "multi", "/t", "REG_MULTI_SZ", "/d", "a\\0bc"}, u"multi", REG_MULTI_SZ,
         w(std::u16string_view(u"a\0bc\0\0", 6)), "    multi    REG_MULTI_SZ    a\\0bc"},
        {{"/v", "sep", "/t", "REG_MULTI_SZ", "/s", "#", "/d", "x#y"}, u"sep", REG_MULTI_SZ,
         w(std::u16string_view(u"x\0y\0\0", 5)), "    sep    REG_MULTI_SZ    x\\0y"},
        {{"/v", "none", "/t", "REG_NONE", "/d", "hi"}, u"none", REG_NONE, w(std::u16string_view(u"hi\0", 3)),
         "    none    REG_NONE    680069000000"},
        {{"/v", "zero", "/t", "REG_DWORD"}, u"zero", REG_DWORD, std::string(4, '\0'), "    zero    REG_DWORD    0x0"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"add", "HKLM\\Software\\Tidewell"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.line);
        ok(args);
        // 99 is none of the types in the table, so a read that does not set the type cannot pass
        // by accident.
        DWORD type = 99;
        EXPECT_EQ(stored(HKEY_LOCAL_MACHINE, u"Software\\Tidewell", c.name, 0, &type), c.bytes);
        EXPECT_EQ(type, c.type);
        // The key was added in another letter case, so this also checks that lookup ignores case.
        // The heading expected below repeats the query's spelling, with just the root's short name
        // expanded.
        std::vector<std::string> q{"query", "hklm\\software\\tidewell"};
        // An empty name stands for the key's default value, which is asked for with /ve. The named
        // cases begin with "/v" and the name, so args[1] is the name; a new named case must keep
        // that order.
        if (*c.name) {
            q.push_back("/v");
            q.push_back(c.args[1]);
        } else {
            q.push_back("/ve");
        }
        Result r = reg(q);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\software\\tidewell\n" + c.line + "\n\n");
    }
}

TEST_F(RegCommand, QueryListsValuesAndSubkeysAndRecurses)
{
    // No /t is given, so the value becomes REG_SZ, as the listing below shows.
    ok({"add", "HKCU\\Software\\T", "/v", "a", "/d", "1"});
    ok({"add", "HKCU\\Software\\T\\Sub", "/v", "b", "/t", "REG_DWORD", "/d", "2"});
    ok({"add", "HKCU\\Software\\T\\Sub\\Deep"});
    Result r = reg({"query", "HKEY_CURRENT_USER\\Software\\T"});
    EXPECT_EQ(r.code, 0);
    // Without /s the direct subkey appears by name alone: its value b is not listed, and Deep, one
    // level further down, is absent.
    EXPECT_EQ(r.out, "\nHKEY_CURRENT_USER\\Software\\T\n    a    REG_SZ    1\n\nHKEY_CURRENT_USER\\Software\\T\\Sub\n");
    r = reg({"query", "HKCU\\Software\\T", "/s"});
    EXPECT_EQ(r.code, 0);
    // With /s the subkeys get their own blocks, parent before child. Deep holds no values but
    // still has its heading and a blank line.
    EXPECT_EQ(r.out,
              "\nHKEY_CURRENT_USER\\Software\\T\n    a    REG_SZ    1\n\n"
              "HKEY_CURRENT_USER\\Software\\T\\Sub\n    b    REG_DWORD    0x2\n\n"
              "HKEY_CURRENT_USER\\Software\\T\\Sub\\Deep\n\n");
    r = reg({"query", "HKCU\\Software\\T", "/v", "nope"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, kNotFound);
    r = reg({"query", "HKCU\\Software\\Missing"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, kNotFound);
}

TEST_F(RegCommand, ThirtyTwoBitSwitchUsesTheRedirectedKey)
{
    ok({"add", "HKLM\\Software\\TWZaveduVoreva", "/v", "install", "/d", "C:\\TW", "/reg:32"});
    DWORD type = 0;
    // Reads the redirected key by its real path with no view flag, which proves where /reg:32 put
    // the value without relying on the same switch to find it.
    EXPECT_EQ(stored(HKEY_LOCAL_MACHINE, u"Software\\WOW6432Node\\TWZaveduVoreva", u"install", 0, &type),
              w(std::u16string_view(u"C:\\TW\0", 6)));
    EXPECT_EQ(reg({"query", "HKLM\\Software\\TWZaveduVoreva", "/reg:64"}).code, 1);
    EXPECT_EQ(reg({"query", "HKLM\\Software\\TWZaveduVoreva", "/v", "install", "/reg:32"}).code, 0);
    // /f is present, so a missing confirmation cannot be the cause of the exit code 1.
    EXPECT_EQ(reg({"delete", "HKLM\\Software\\TWZaveduVoreva", "/f"}).code, 1);  // not in the native view
    ok({"delete", "HKLM\\Software\\TWZaveduVoreva", "/f", "/reg:32"});
    EXPECT_EQ(stored(HKEY_LOCAL_MACHINE, u"Software\\WOW6432Node\\TWZaveduVoreva", u"install", 0, &type), "<no key>");
}

TEST_F(RegCommand, OverwriteAndDeleteNeedForce)
{
    ok({"add", "HKLM\\Software\\T\\Child", "/v", "x", "/d", "old"});
    ok({"add", "HKLM\\Software\\T", "/v", "y", "/d", "1"});
    ok({"add", "HKLM\\Software\\T", "/ve", "/d", "d"});
    // The value already exists and /f is absent, so reg must refuse and name the switch. The read
    // that follows proves that "old" survived the refusal.
    Result r = reg({"add", "HKLM\\Software\\T\\Child", "/v", "x", "/d", "new"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("/f"), std::string::npos) << r.err;
    DWORD type;
    EXPECT_EQ(stored(HKEY_LOCAL_MACHINE, u"Software\\T\\Child", u"x", 0, &type), w(std::u16string_view(u"old\0", 4)));
    ok({"add", "HKLM\\Software\\T\\Child", "/v", "x", "/d", "new", "/f"});
    EXPECT_EQ(stored(HKEY_LOCAL_MACHINE, u"Software\\T\\Child", u"x", 0, &type), w(std::u16string_view(u"new\0", 4)));

    r = reg({"delete", "HKLM\\Software\\T"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("/f"), std::string::npos) << r.err;
    // /ve with /f removes the default value and leaves the key, so stored() reports a missing
    // value and not a missing key. The same holds for /va on the child below.
    ok({"delete", "HKLM\\Software\\T", "/ve", "/f"});
    EXPECT_EQ(stored(HKEY_LOCAL_MACHINE, u"Software\\T", u"", 0, &type), "<no value>");
    ok({"delete", "HKLM\\Software\\T\\Child", "/va", "/f"});
    EXPECT_EQ(stored(HKEY_LOCAL_MACHINE, u"Software\\T\\Child", u"x", 0, &type), "<no value>");
    // /f answers the confirmation but does not turn a missing value into a success.
    r = reg({"delete", "HKLM\\Software\\T", "/v", "gone", "/f"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, kNotFound);
    // Deleting the parent takes its subkey along: the next read can no longer open Child, where
    // earlier it found the key without the value.
    ok({"delete", "HKLM\\Software\\T", "/f"});
    EXPECT_EQ(stored(HKEY_LOCAL_MACHINE, u"Software\\T\\Child", u"x", 0, &type), "<no key>");
    r = reg({"delete", "HKLM\\Software\\T", "/f"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, kNotFound);
}

TEST_F(RegCommand, ExportWritesRegFileInUtf16)
{
    ok({"add", "HKLM\\Software\\Exp", "/v", "path", "/d", "C:\\a \"b\""});
    ok({"add", "HKLM\\Software\\Exp", "/ve", "/t", "REG_DWORD", "/d", "0x2a"});
    ok({"add", "HKLM\\Software\\Exp\\Sub", "/v", "m", "/t", "REG_MULTI_SZ", "/d", "a\\0b"});
    ok({"add", "HKLM\\Software\\Exp\\Sub", "/v", "q", "/t", "REG_QWORD", "/d", "1"});
    ok({"add", "HKLM\\Software\\Exp\\Sub", "/v", "long", "/t", "REG_BINARY", "/d", std::string(60, 'a')});
    HKEY k = nullptr;
    // Written through the API because reg add stores strings with their NUL, as the table in the
    // first test shows. The size of 4 bytes covers the two units of "ab" and no terminator.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Exp\\Sub", 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
    // A string stored without its NUL keeps its exact bytes in the file.
    ASSERT_EQ(RegSetValueExW(k, u"bare", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"ab"), 4), ERROR_SUCCESS);
    RegCloseKey(k);

    std::string file = dir_ + "/out.reg";
    ok({"export", "HKLM\\Software\\Exp", file});
    // Values are expected in the order they were added, so "path" comes before the default value,
    // written as @. Backslashes and quotes inside a string are escaped. The 60 digits of "long"
    // make 30 bytes: 22 on the first line, then a backslash and the other 8 on an indented line.
    // "bare" has no NUL, so it appears as hex(1) bytes instead of a quoted string.
    std::u16string expect =
        u"\uFEFFWindows Registry Editor Version 5.00\r\n\r\n"
        u"[HKEY_LOCAL_MACHINE\\Software\\Exp]\r\n"
        u"\"path\"=\"C:\\\\a \\\"b\\\"\"\r\n"
        u"@=dword:0000002a\r\n\r\n"
        u"[HKEY_LOCAL_MACHINE\\Software\\Exp\\Sub]\r\n"
        u"\"m\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
        u"\"q\"=hex(b):01,00,00,00,00,00,00,00\r\n"
        u"\"long\"=hex:aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,\\\r\n"
        u"  aa,aa,aa,aa,aa,aa,aa,aa\r\n"
        u"\"bare\"=hex(1):61,00,62,00\r\n\r\n";
    // Compares the whole file as bytes, so the byte order mark, the line ends and the final blank
    // line count as well.
    EXPECT_EQ(twtest::ReadFile(file), w(expect));

    Result r = reg({"export", "HKLM\\Software\\Exp", file});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("/y"), std::string::npos) << r.err;
    ok({"export", "HKLM\\Software\\Exp\\Sub", file, "/y"});
    // The two bytes are the UTF-16 little-endian byte order mark, expected at the start of the
    // replaced file too.
    EXPECT_EQ(twtest::ReadFile(file).substr(0, 2), "\xFF\xFE");
    r = reg({"export", "HKLM\\Software\\Nope", dir_ + "/n.reg"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, kNotFound);
    // A failed export must not leave an empty or partial file behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/n.reg"));
}

TEST_F(RegCommand, BadArgumentsGiveAClearErrorAndExitOne)
{
    struct Case {
        std::vector<std::string> args;
        std::string fragment;
    };
    // Pairs a faulty command line with a fragment of the message it must cause. Several cases sit
    // just past a limit: 4294967296 is 2 to the power 32, one more than the 4294967295 accepted in
    // the first test, and "abc" has three digits where bytes need pairs.
    const std::vector<Case> cases = {
        {{}, "No operation given."},
        {{"frobnicate", "HKLM\\Software"}, "Unknown operation \"frobnicate\"."},
        {{"add"}, "No key name given."},
        {{"query", "HKXX\\Software"}, "Invalid key name \"HKXX\\Software\""},
        {{"query", "Software\\X"}, "Invalid key name"},
        {{"query", "\\\\server\\HKLM\\Software"}, "remote registries are not supported"},
        {{"add", "HKLM\\Software\\X", "/v"}, "\"/v\" needs a value."},
        {{"add", "HKLM\\Software\\X", "/v", "a", "/ve"}, "exclude each other"},
        {{"add", "HKLM\\Software\\X", "/v", "a", "/v", "b"}, "\"/v\" is given twice."},
        {{"add", "HKLM\\Software\\X", "/t", "REG_WORD", "/v", "a"}, "Unknown data type \"REG_WORD\"."},
        {{"add", "HKLM\\Software\\X", "/v", "a", "/t", "REG_DWORD", "/d", "12ab"}, "for REG_DWORD"},
        {{"add", "HKLM\\Software\\X", "/v", "a", "/t", "REG_DWORD", "/d", "4294967296"}, "at most 32 bits"},
        {{"add", "HKLM\\Software\\X", "/v", "a", "/t", "REG_DWORD", "/d", "-1"}, "for REG_DWORD"},
        {{"add", "HKLM\\Software\\X", "/v", "a", "/t", "REG_QWORD", "/d", "0x"}, "for REG_QWORD"},
        {{"add", "HKLM\\Software\\X", "/v", "a", "/t", "REG_BINARY", "/d", "abc"}, "even number"},
        {{"add", "HKLM\\Software\\X", "/v", "a", "/t", "REG_BINARY", "/d", "zz"}, "hexadecimal"},
        {{"add", "HKLM\\Software\\X", "/v", "a", "/t", "REG_MULTI_SZ", "/s", "ab"}, "one character"},
        {{"add", "HKLM\\Software\\X", "/v", "a", "/s", "#"}, "only for REG_MULTI_SZ"},
        {{"add", "HKLM\\Software\\X", "/reg:32", "/reg:64"}, "exclude each other"},
        {{"add", "HKLM\\Software\\X", "HKLM\\Software\\Y"}, "Too many command-line parameters."},
        {{"query", "HKLM\\Software", "/va"}, "Unknown switch \"/va\" for REG QUERY."},
        {{"query", "HKLM\\Software", "/d", "x"}, "Unknown switch \"/d\""},
        {{"delete", "HKLM\\Software\\X", "/s"}, "Unknown switch \"/s\""},
        {{"delete", "HKLM\\Software\\X", "/v", "a", "/va"}, "exclude each other"},
        {{"export", "HKLM\\Software"}, "No file name given."},
        {{"export", "HKLM\\Software", "a.reg", "b.reg"}, "Too many command-line parameters."},
        {{"export", "HKLM\\Software", "a.reg", "/f"}, "Unknown switch \"/f\""},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        Result r = reg(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        // rfind with position 0 can match just at the start, so this checks the prefix and not
        // merely that the word occurs.
        EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
    }
    // Nothing was written by any of them.
    HKEY k = nullptr;
    // The faulty add cases name Software\X, including those where just the data is wrong, so a
    // missing key proves that the arguments are checked before the key is created.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\X", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegCommand, OrdinaryUserIsDeniedTheMachineHive)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ok({"add", "HKLM\\Software\\T", "/v", "a", "/d", "1"});
    // Run with /f so that the refusal comes from access rights and not from the existing value.
    // The same applies to the delete.
    Result r = reg({"add", "HKLM\\Software\\T", "/v", "a", "/d", "2", "/f"}, nobody->pw_uid);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ERROR: Access is denied.\n");
    r = reg({"delete", "HKLM\\Software\\T", "/f"}, nobody->pw_uid);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ERROR: Access is denied.\n");
    // Reading stays allowed for the other user, and the answer of 1 also shows that neither
    // refused command changed the value.
    r = reg({"query", "HKLM\\Software\\T", "/v", "a"}, nobody->pw_uid);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\Software\\T\n    a    REG_SZ    1\n\n");
    r = reg({"add", "HKCU\\Software\\Mine", "/v", "a", "/d", "2"}, nobody->pw_uid);
    EXPECT_EQ(r.code, 0) << r.err;
    // The user's HKCU is theirs: root reaches it through HKU, other users do not.
    std::string mine = "HKU\\" + std::to_string(nobody->pw_uid) + "\\Software\\Mine";
    r = reg({"query", mine, "/v", "a"});
    // substr(4) drops the leading "HKU\" so that the full root name can take its place in the
    // expected heading.
    EXPECT_EQ(r.out, "\nHKEY_USERS\\" + mine.substr(4) + "\n    a    REG_SZ    2\n\n") << r.err;
    // Hives under HKU are named by user id, so 0 is root's own, which the ordinary user may not
    // read.
    r = reg({"query", "HKU\\0"}, nobody->pw_uid);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ERROR: Access is denied.\n");
}

}  // namespace
