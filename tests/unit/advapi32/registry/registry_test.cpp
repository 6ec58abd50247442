// The machine registry through the Reg* calls, on a fresh machine folder per
// test.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "registry_machine.h"
#include "winreg.h"

namespace {

// Checks registry behaviour by its return codes and by what can be read back after the writing
// handle is closed, or from a forked child. The helpers prepare state through create and setBytes,
// and observe it through open and getBytes. inChild runs a body in another process where a test
// needs a second registry client or a different user. The fresh folder made by the base fixture's
// SetUp is the only state the processes have in common after a fork, so the tests need no cleanup
// of keys. Handles are plain values that a test closes itself.
class Registry : public RegistryMachine {
protected:
    // Creates the key or opens it if it exists, and hands ownership of the handle to the caller. A
    // failure is recorded with EXPECT, since gtest's ASSERT macros need a void function, and the
    // test runs on with whatever handle is left, null at the start.
    static HKEY create(HKEY root, const char16_t* path, REGSAM sam = KEY_ALL_ACCESS)
    {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, sam, nullptr, &k, nullptr), ERROR_SUCCESS);
        return k;
    }
    // Returns the error code unchecked, because many tests expect the open to fail. The caller
    // closes *k only after ERROR_SUCCESS.
    static LONG open(HKEY root, const char16_t* path, REGSAM sam, HKEY* k)
    {
        return RegOpenKeyExW(root, path, 0, sam, k);
    }
    // Stores the bytes exactly as given: no terminator is added, and embedded NULs count because
    // the length comes from size(). A failed ASSERT leaves this helper only, not the test that
    // called it.
    static void setBytes(HKEY k, const char16_t* name, DWORD type, const std::string& bytes)
    {
        ASSERT_EQ(RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
    }
    // Reads in two steps: a call with no buffer learns the size, then a second fills a string of
    // that size. With an empty value the second call still passes a non-null pointer, with a size
    // of 0.
    static std::string getBytes(HKEY k, const char16_t* name, DWORD* type = nullptr)
    {
        DWORD cb = 0;
        EXPECT_EQ(RegQueryValueExW(k, name, nullptr, type, nullptr, &cb), ERROR_SUCCESS);
        std::string out(cb, '\0');
        EXPECT_EQ(RegQueryValueExW(k, name, nullptr, type, reinterpret_cast<BYTE*>(out.data()), &cb),
                  ERROR_SUCCESS);
        // The second call must report the same count as the first, so a size query that over- or
        // understates the data is caught here.
        EXPECT_EQ(cb, out.size());
        return out;
    }
    // Runs `body` in a child process and returns its exit status.
    static int inChild(const std::function<int()>& body)
    {
        // The child gets a copy of this process's memory, open handles included, so changes it
        // makes to variables are not seen by the parent. Results come back only through the exit
        // status.
        pid_t pid = fork();
        // _exit ends the child without running the parent's copied destructors or exit handlers,
        // so the child cannot tear down the machine folder. Only the low 8 bits of the result
        // survive, so a body must return values from 0 to 255.
        if (pid == 0) _exit(body());
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal is reported as 255, which keeps a crash apart from the 0 that
        // bodies return for success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    }

};

// Gives the in-memory bytes of the text, two for each UTF-16 unit. A terminator is included only
// if the view counts it: u"1" gives 2 bytes, while u"default\0" with length 8 gives 16.
std::string utf16Bytes(std::u16string_view s)
{
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

// Writes values of many types under one key and expects type and bytes back unchanged, including
// data that does not fit its declared type.
TEST_F(Registry, EveryTypeRoundTripsByteExact)
{
    struct Case {
        const char16_t* name;
        DWORD type;
        std::string bytes;
    };
    uint32_t dw = 0xDEADBEEF;
    uint64_t qw = 0x0123456789ABCDEFull;
    // Literals with embedded NULs carry an explicit length, since otherwise the view would stop at
    // the first one. For u"a\0bc\0\0" the 6 units are a, NUL, b, c, NUL, NUL. The 3-byte REG_SZ is
    // not a whole number of UTF-16 units and must still not be padded or cut. The unnamed default
    // value has to stay last, because the null-name check below uses cases.back().
    const std::vector<Case> cases = {
        {u"sz", REG_SZ, utf16Bytes(std::u16string_view(u"C:\\Tidewell\0", 12))},
        {u"sz without NUL", REG_SZ, utf16Bytes(u"no terminator")},
        {u"expand", REG_EXPAND_SZ, utf16Bytes(std::u16string_view(u"%SystemRoot%\\x\0", 15))},
        {u"binary", REG_BINARY, std::string("\x00\x01\xFF\x7F\x00", 5)},
        {u"empty binary", REG_BINARY, std::string()},
        {u"dword", REG_DWORD, std::string(reinterpret_cast<const char*>(&dw), 4)},
        {u"qword", REG_QWORD, std::string(reinterpret_cast<const char*>(&qw), 8)},
        {u"multi", REG_MULTI_SZ, utf16Bytes(std::u16string_view(u"a\0bc\0\0", 6))},
        {u"none", REG_NONE, std::string("\x01\x02", 2)},
        {u"odd sized string", REG_SZ, std::string("abc", 3)},
        {u"", REG_SZ, utf16Bytes(std::u16string_view(u"default\0", 8))},
    };
    HKEY k = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\RoundTrip");
    for (const Case& c : cases) setBytes(k, c.name, c.type, c.bytes);
    RegCloseKey(k);

    // Read back through a new handle, as another program would.
    ASSERT_EQ(open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\RoundTrip", KEY_READ, &k), ERROR_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)).c_str());
        // 99 is none of the types in the table, so a query that leaves the type unwritten fails
        // the comparison.
        DWORD type = 99;
        EXPECT_EQ(getBytes(k, c.name, &type), c.bytes);
        EXPECT_EQ(type, c.type);
        // Empty data is skipped because size() - 1 would wrap around. For the 2-byte "none" value
        // the buffer offers 1 byte, and the call must answer ERROR_MORE_DATA with cb set to 2.
        if (!c.bytes.empty()) {
            // One byte short: the size is reported and nothing succeeds.
            std::string small(c.bytes.size() - 1, '\0');
            DWORD cb = static_cast<DWORD>(small.size());
            EXPECT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, reinterpret_cast<BYTE*>(small.data()), &cb),
                      ERROR_MORE_DATA);
            EXPECT_EQ(cb, c.bytes.size());
        }
    }
    // The default value is also reached with a null name.
    EXPECT_EQ(getBytes(k, nullptr), cases.back().bytes);
    DWORD cb = 0;
    EXPECT_EQ(RegQueryValueExW(k, u"missing", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
    BYTE buf[4];
    // A data buffer without a size pointer is refused, since the call could not know how much it
    // may write.
    EXPECT_EQ(RegQueryValueExW(k, u"dword", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
    RegCloseKey(k);
}

// Writing "FIRST" over "First" replaces type and data but leaves the name's spelling and its place
// at index 0.
TEST_F(Registry, OverwriteKeepsOrderAndFirstSpelling)
{
    HKEY k = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Order");
    setBytes(k, u"First", REG_SZ, utf16Bytes(u"1"));
    setBytes(k, u"second", REG_DWORD, std::string(4, '\x02'));
    setBytes(k, u"FIRST", REG_BINARY, "xy");
    DWORD type = 0;
    EXPECT_EQ(getBytes(k, u"first", &type), "xy");
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));

    std::vector<std::u16string> names;
    // The loop ends normally only on ERROR_NO_MORE_ITEMS. Any other error stops the test, so a
    // broken enumeration cannot loop forever.
    for (DWORD i = 0;; ++i) {
        char16_t name[32];
        // This is set again on each pass because the call replaces the buffer capacity with the
        // length of the name, terminator not counted.
        DWORD cch = 32;
        LONG e = RegEnumValueW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(e, ERROR_SUCCESS);
        names.emplace_back(name, cch);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"First", u"second"}));
    // Index 1 is "second", whose 6 characters do not fit in 3 units, so the call must report the
    // shortage rather than return a cut name.
    char16_t tiny[3];
    DWORD cch = 3;
    EXPECT_EQ(RegEnumValueW(k, 1, tiny, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(RegDeleteValueW(k, u"SECOND"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(k, u"second"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
}

TEST_F(Registry, KeysMatchWithoutCaseAndKeepTheirSpelling)
{
    // Every hive opens on a new machine, HKCU included.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE, HKEY_USERS}) {
        HKEY self = nullptr;
        EXPECT_EQ(open(root, u"", KEY_READ, &self), ERROR_SUCCESS);
        RegCloseKey(self);
    }
    // One call creates every missing level of the path. The lower-case last name is the spelling
    // that the enumeration further down must return.
    HKEY k = create(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\tallyflt");
    RegCloseKey(k);
    DWORD disp = 0;
    // The same path in other letter case must reach the existing key, which the disposition
    // proves: a second key would give REG_CREATED_NEW_KEY.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"system\\CURRENTCONTROLSET\\services\\TallyFlt", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(k);
    // Doubled and trailing separators add no level.
    ASSERT_EQ(open(HKEY_LOCAL_MACHINE, u"System\\\\CurrentControlSet\\Services\\", KEY_READ, &k), ERROR_SUCCESS);
    char16_t name[64];
    DWORD cch = 64;
    ASSERT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), u"tallyflt");
    cch = 64;
    // Index 1 must be past the end, which shows that the differently spelled create added no
    // second subkey.
    EXPECT_EQ(RegEnumKeyExW(k, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(k);
    // A leading separator is an error of its own, unlike the doubled and trailing ones accepted
    // above, and is told apart from a path that is simply absent.
    EXPECT_EQ(open(HKEY_LOCAL_MACHINE, u"\\SYSTEM", KEY_READ, &k), ERROR_BAD_PATHNAME);
    EXPECT_EQ(open(HKEY_LOCAL_MACHINE, u"SYSTEM\\Nope", KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, SubkeysEnumerateSortedAndInfoCountsThem)
{
    HKEY k = create(HKEY_CLASSES_ROOT, u".txt");
    setBytes(k, u"", REG_SZ, utf16Bytes(std::u16string_view(u"txtfile\0", 8)));
    RegCloseKey(k);
    // The names are created out of order, so the sorted result cannot come from creation order.
    for (const char16_t* n : {u"txtfile", u"_under", u"Zeta", u"alpha"}) RegCloseKey(create(HKEY_CLASSES_ROOT, n));

    // HKCR is HKLM\Software\Classes.
    ASSERT_EQ(open(HKEY_LOCAL_MACHINE, u"Software\\Classes", KEY_READ, &k), ERROR_SUCCESS);
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        char16_t name[64];
        DWORD cch = 64;
        if (RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, cch);
    }
    // Sorted as upper case, so '_' comes after the letters.
    EXPECT_EQ(names, (std::vector<std::u16string>{u".txt", u"alpha", u"txtfile", u"Zeta", u"_under"}));
    DWORD subKeys = 0, maxSub = 0, values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // The five subkeys are .txt and the four made in the loop, and the longest name, "txtfile",
    // has 7 characters. The value count is 0 because the default value written earlier belongs to
    // .txt, not to its parent.
    EXPECT_EQ(subKeys, 5u);
    EXPECT_EQ(maxSub, 7u);
    EXPECT_EQ(values, 0u);
    RegCloseKey(k);

    ASSERT_EQ(open(HKEY_CLASSES_ROOT, u".TXT", KEY_READ, &k), ERROR_SUCCESS);
    // maxName starts at 9 so that the expected 0 must have been written by the call. The only
    // value is the default one, whose name is empty, and its data is 8 units of 2 bytes, hence 16.
    DWORD vals = 0, maxName = 9, maxData = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &vals, &maxName, &maxData,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(vals, 1u);
    EXPECT_EQ(maxName, 0u);
    EXPECT_EQ(maxData, 16u);
    RegCloseKey(k);
}

TEST_F(Registry, ThirtyTwoBitViewRedirectsSoftware)
{
    HKEY k = nullptr;
    // Creating with KEY_WOW64_32KEY places the key under Software\WOW6432Node, and the cases below
    // look for it from both views.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TWZaveduVoreva", 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    setBytes(k, u"command", REG_SZ, utf16Bytes(u"engine.exe"));
    RegCloseKey(k);

    struct Case {
        const char16_t* path;
        REGSAM view;
        LONG expect;
    };
    // With no view flag the call behaves as the 64-bit view: the plain path is not found, but the
    // path spelled with WOW6432Node is. Naming that node and also asking for the 32-bit view must
    // not redirect twice, and the node's name matches in any case.
    const Case cases[] = {
        {u"Software\\TWZaveduVoreva", KEY_WOW64_32KEY, ERROR_SUCCESS},
        {u"Software\\TWZaveduVoreva", KEY_WOW64_64KEY, ERROR_FILE_NOT_FOUND},
        {u"Software\\TWZaveduVoreva", 0, ERROR_FILE_NOT_FOUND},
        {u"Software\\WOW6432Node\\TWZaveduVoreva", 0, ERROR_SUCCESS},
        {u"Software\\Wow6432Node\\TWZaveduVoreva", KEY_WOW64_32KEY, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(open(HKEY_LOCAL_MACHINE, c.path, KEY_READ | c.view, &k), c.expect) << c.view;
        if (c.expect == ERROR_SUCCESS) {
            EXPECT_EQ(getBytes(k, u"command"), utf16Bytes(u"engine.exe"));
            RegCloseKey(k);
        }
    }
    // A handle on Software opened in the 32-bit view carries the view to its subkeys.
    HKEY sw = nullptr;
    ASSERT_EQ(open(HKEY_LOCAL_MACHINE, u"Software", KEY_READ | KEY_WOW64_32KEY, &sw), ERROR_SUCCESS);
    // No view flag is passed here, so success can come only from the view remembered in sw.
    EXPECT_EQ(open(sw, u"TWZaveduVoreva", KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);
    RegCloseKey(sw);
    // Classes is shared by both views.
    RegCloseKey(create(HKEY_CLASSES_ROOT, u"CLSID"));
    // CLSID was made through HKCR without a view flag, yet the 32-bit view finds it under the
    // plain path, so Classes is exempt from the redirection tested above.
    EXPECT_EQ(open(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID", KEY_READ | KEY_WOW64_32KEY, &k), ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST_F(Registry, DeleteKeyRulesAndTrees)
{
    RegCloseKey(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\a\\b"));
    // The key already exists as the parent of b. It is reopened to gain a value, so the later tree
    // delete has to remove values as well as subkeys.
    HKEY k = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\a");
    setBytes(k, u"v", REG_DWORD, std::string(4, '\0'));
    RegCloseKey(k);
    RegCloseKey(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Treetop"));

    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\a"), ERROR_ACCESS_DENIED);  // has a subkey
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\a\\b"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\a\\b"), ERROR_FILE_NOT_FOUND);
    // Rebuilds b with a child, so the tree delete has several levels to go through, and it is
    // asked for in another letter case.
    RegCloseKey(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\a\\b\\c"));
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"software\\tree"), ERROR_SUCCESS);
    EXPECT_EQ(open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree", KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    // A sibling whose name merely starts the same stays.
    EXPECT_EQ(open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Treetop", KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);

    // With no subkey, RegDeleteTree empties the key and keeps it.
    k = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Treetop");
    RegCloseKey(create(k, u"child"));
    setBytes(k, u"v", REG_SZ, "");
    EXPECT_EQ(RegDeleteTreeW(k, nullptr), ERROR_SUCCESS);
    // Both counts start at 1, so the zero sum below shows that the call wrote them and that both
    // the child key and the value are gone.
    DWORD subKeys = 1, values = 1;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys + values, 0u);
    RegCloseKey(k);

    // The hives and the home of HKCR cannot be deleted.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes", KEY_WOW64_64KEY, 0), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, KeyDeletedByAnotherProcessFailsLaterCalls)
{
    HKEY k = create(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\gone");
    setBytes(k, u"Start", REG_DWORD, std::string(4, '\x03'));
    // The delete runs in a child, so this process learns of it only through the shared registry.
    // The body turns the result into 0 or 1 to fit an exit status.
    ASSERT_EQ(inChild([] {
                  return RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\gone") ==
                                 ERROR_SUCCESS
                             ? 0
                             : 1;
              }),
              0);
    // Even once the same path exists again, the old handle is of the deleted key.
    RegCloseKey(create(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\gone"));
    DWORD cb = 0;
    HKEY sub = nullptr;
    char16_t name[8];
    DWORD cch = 8;
    EXPECT_EQ(RegQueryValueExW(k, u"Start", nullptr, nullptr, nullptr, &cb), ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueExW(k, u"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\0\0\0\0"), 4),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegCreateKeyExW(k, u"sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    // Closing still works on a handle whose key is deleted, and it must release the handle: the
    // second close finds it invalid.
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, TwoProcessesWriteConcurrentlyWithoutLoss)
{
    // Two processes with two threads each race to create the same keys and
    // write their own values into them.
    constexpr int kWriters = 2, kThreads = 2, kEach = 100;
    // All the children are started before any is waited for, so that their writes can overlap.
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            // Both threads of a child count failures here, hence the atomic. No gtest macros are
            // used in the child, as their results would be lost with the process; the count
            // becomes the exit status instead.
            std::atomic<int> failures{0};
            auto writer = [&](int t) {
                for (int i = 0; i < kEach; ++i) {
                    HKEY k = nullptr;
                    // The index picks one of seven keys, ka to kg, so writers keep meeting on the
                    // same ones: i = 8 gives 8 % 7 = 1, which is kb.
                    std::u16string path = u"SOFTWARE\\Race\\k" + std::u16string(1, static_cast<char16_t>(u'a' + i % 7));
                    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                        nullptr) != ERROR_SUCCESS) {
                        ++failures;
                        continue;
                    }
                    // Writer, thread and index make each value name unique, such as w0-1-8. No
                    // write replaces another, so a lost update shows up as a missing value.
                    std::string n = "w" + std::to_string(w) + "-" + std::to_string(t) + "-" + std::to_string(i);
                    std::u16string name(n.begin(), n.end());
                    DWORD v = static_cast<DWORD>(i);
                    if (RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) !=
                        ERROR_SUCCESS)
                        ++failures;
                    RegCloseKey(k);
                }
            };
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) threads.emplace_back(writer, t);
            for (std::thread& th : threads) th.join();
            // The child must end here. If it went on, it would fork further writers and run the
            // parent's checks.
            _exit(failures ? 1 : 0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    DWORD total = 0;
    // Each thread writes 15 values into ka and kb and 14 into the other five keys. Four threads
    // make 2 * 60 + 5 * 56 = 400, the total expected below.
    for (int i = 0; i < 7; ++i) {
        HKEY k = nullptr;
        std::u16string path = u"SOFTWARE\\Race\\k" + std::u16string(1, static_cast<char16_t>(u'a' + i));
        ASSERT_EQ(open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &k), ERROR_SUCCESS);
        DWORD values = 0;
        ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                                   nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        total += values;
        RegCloseKey(k);
    }
    EXPECT_EQ(total, static_cast<DWORD>(kWriters * kThreads * kEach));
}

TEST_F(Registry, OrdinaryUserReadsMachineHiveButCannotWriteIt)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Copied out at once, because getpwnam returns storage that later lookups may overwrite.
    uid_t uid = nobody->pw_uid;
    // The keys are made while still root, so the children meet existing keys that belong to
    // someone else.
    HKEY k = create(HKEY_LOCAL_MACHINE, u"Software\\TWZaveduVoreva", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    setBytes(k, u"TrayletNotify", REG_SZ, utf16Bytes(u"1"));
    RegCloseKey(k);
    RegCloseKey(create(HKEY_CLASSES_ROOT, u".txt"));

    struct Case {
        HKEY root;
        const char16_t* path;
        REGSAM sam;
        bool create;
        LONG expect;
    };
    // Asking for any write right on the machine hive must fail at the open or create itself, not
    // at a later write. KEY_READ works even through the create call, because the key exists. The
    // HKCU case is the one that really creates something, and the last check of the test relies on
    // it.
    const Case cases[] = {
        {HKEY_LOCAL_MACHINE, u"Software\\TWZaveduVoreva", KEY_READ | KEY_WOW64_32KEY, false, ERROR_SUCCESS},
        {HKEY_LOCAL_MACHINE, u"Software\\TWZaveduVoreva", KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY, false,
         ERROR_ACCESS_DENIED},
        {HKEY_LOCAL_MACHINE, u"Software\\TWZaveduVoreva", KEY_CREATE_SUB_KEY | KEY_WOW64_32KEY, false,
         ERROR_ACCESS_DENIED},
        {HKEY_LOCAL_MACHINE, u"Software\\TWZaveduVoreva", KEY_WRITE | KEY_WOW64_32KEY, false, ERROR_ACCESS_DENIED},
        {HKEY_LOCAL_MACHINE, u"Software\\TWZaveduVoreva", DELETE | KEY_WOW64_32KEY, false, ERROR_ACCESS_DENIED},
        {HKEY_LOCAL_MACHINE, u"Software\\TWZaveduVoreva", KEY_ALL_ACCESS | KEY_WOW64_32KEY, true,
         ERROR_ACCESS_DENIED},
        // RegCreateKeyEx for reading opens an existing key.
        {HKEY_LOCAL_MACHINE, u"Software\\TWZaveduVoreva", KEY_READ | KEY_WOW64_32KEY, true, ERROR_SUCCESS},
        {HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", KEY_ALL_ACCESS, true,
         ERROR_ACCESS_DENIED},
        {HKEY_LOCAL_MACHINE, u"Software\\TWZaveduVoreva", GENERIC_WRITE | KEY_WOW64_32KEY, false,
         ERROR_ACCESS_DENIED},
        {HKEY_CLASSES_ROOT, u".txt", KEY_SET_VALUE, false, ERROR_ACCESS_DENIED},
        {HKEY_CLASSES_ROOT, u".txt", KEY_READ, false, ERROR_SUCCESS},
        {HKEY_CURRENT_USER, u"Software\\Mine", KEY_ALL_ACCESS, true, ERROR_SUCCESS},
        {HKEY_USERS, u"0\\Software", KEY_READ, true, ERROR_ACCESS_DENIED},  // root's own tree
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i++);
        // Each case has its own child, since a process that has given up root by setuid cannot
        // take it back. 250 marks a failed setuid and differs from the expected codes, which are
        // small enough to pass through the exit status.
        int got = inChild([&] {
            if (setuid(uid) != 0) return 250;
            HKEY k = nullptr;
            LONG e = c.create ? RegCreateKeyExW(c.root, c.path, 0, nullptr, 0, c.sam, nullptr, &k, nullptr)
                              : RegOpenKeyExW(c.root, c.path, 0, c.sam, &k);
            return static_cast<int>(e);
        });
        EXPECT_EQ(got, c.expect);
    }
    // A read handle does not become a write handle, and the value is unchanged.
    EXPECT_EQ(inChild([&] {
                  if (setuid(uid) != 0) return 250;
                  HKEY k = nullptr;
                  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TWZaveduVoreva", 0, KEY_READ | KEY_WOW64_32KEY,
                                    &k) != ERROR_SUCCESS)
                      return 251;
                  // Three ways to write are tried: through a handle opened for reading, straight
                  // on the predefined root, and by deleting the tree under its WOW6432Node path.
                  // Each must be denied, and 251 separately marks a failure to open the key at
                  // all.
                  int a = RegSetValueExW(k, u"TrayletNotify", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"0"), 2);
                  int b = RegSetValueExW(HKEY_LOCAL_MACHINE, u"x", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"0"), 2);
                  int c = RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\WOW6432Node\\TWZaveduVoreva");
                  return (a == ERROR_ACCESS_DENIED && b == ERROR_ACCESS_DENIED && c == ERROR_ACCESS_DENIED) ? 0 : 1;
              }),
              0);
    // Read again as root, to show that the denied calls changed nothing in the stored value.
    ASSERT_EQ(open(HKEY_LOCAL_MACHINE, u"Software\\TWZaveduVoreva", KEY_READ | KEY_WOW64_32KEY, &k), ERROR_SUCCESS);
    EXPECT_EQ(getBytes(k, u"TrayletNotify"), utf16Bytes(u"1"));
    RegCloseKey(k);
    // The user's HKCU lives under HKEY_USERS\<uid>.
    std::u16string mine;
    // Widening char by char is enough because the text is ASCII. A uid of 65534 would give
    // 65534\Software\Mine, the key created by the HKCU case above.
    for (char ch : std::to_string(uid) + "\\Software\\Mine") mine += static_cast<char16_t>(ch);
    EXPECT_EQ(open(HKEY_USERS, mine.c_str(), KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST_F(Registry, GetValueTerminatesStringsAndFiltersTypes)
{
    HKEY k = create(HKEY_CURRENT_USER, u"Software\\Get");
    // Stored as 6 bytes with no terminator. RegGetValueW must add one, so the size reported below
    // is 8.
    setBytes(k, u"bare", REG_SZ, utf16Bytes(u"abc"));
    setBytes(k, u"num", REG_DWORD, std::string("\x05\x00\x00\x00", 4));
    // Set in this process, where the expansion takes place. NOPE_X must not exist in the
    // environment, since the test expects its reference to stay as written.
    setenv("TW_REG_TEST_DIR", "/opt/x", 1);
    setBytes(k, u"exp", REG_EXPAND_SZ, utf16Bytes(std::u16string_view(u"%TW_REG_TEST_DIR%\\bin;%NOPE_X%\0", 31)));
    RegCloseKey(k);

    char16_t buf[64];
    DWORD cb = sizeof(buf), type = 0;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get", u"bare", RRF_RT_REG_SZ, &type, buf, &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(cb, 8u);
    EXPECT_EQ(std::u16string(buf), u"abc");
    cb = sizeof(buf);
    // The filter asks for REG_SZ only, yet the REG_EXPAND_SZ value passes because it is expanded
    // first, and the type is then reported as REG_SZ.
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get", u"exp", RRF_RT_REG_SZ, &type, buf, &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::u16string(buf), u"/opt/x\\bin;%NOPE_X%");
    DWORD n = 0;
    cb = sizeof(n);
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get", u"num", RRF_RT_REG_DWORD, nullptr, &n, &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(n, 5u);
    cb = sizeof(buf);
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get", u"num", RRF_RT_REG_SZ, nullptr, buf, &cb),
              ERROR_UNSUPPORTED_TYPE);
    // Room for one unit is too little for "abc" with its terminator. The size reported must be the
    // 8 bytes including the added terminator, not the 6 stored.
    cb = 2;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get", u"bare", RRF_RT_ANY, nullptr, buf, &cb),
              ERROR_MORE_DATA);
    EXPECT_EQ(cb, 8u);
}

TEST_F(Registry, AnsiFormsTranslateText)
{
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Ansi", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    const char text[] = "caf\xC3\xA9";  // UTF-8 is the multibyte code page here
    // sizeof counts the terminator, so 6 bytes go in. The two bytes C3 A9 become the single unit
    // U+00E9, and the stored value is 5 units, or 10 bytes.
    ASSERT_EQ(RegSetValueExA(k, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)), ERROR_SUCCESS);
    EXPECT_EQ(getBytes(k, u"name"), utf16Bytes(std::u16string_view(u"caf\u00e9\0", 5)));
    char back[16];
    DWORD cb = sizeof(back);
    ASSERT_EQ(RegQueryValueExA(k, "NAME", nullptr, nullptr, reinterpret_cast<BYTE*>(back), &cb), ERROR_SUCCESS);
    // Reading through the A form turns the 10 stored bytes back into the original 6, terminator
    // included, so cb counts multibyte text and not the stored size.
    EXPECT_EQ(std::string(back, cb), std::string(text, sizeof(text)));
    EXPECT_EQ(RegDeleteValueA(k, "name"), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Ansi"), ERROR_SUCCESS);
}

}  // namespace
