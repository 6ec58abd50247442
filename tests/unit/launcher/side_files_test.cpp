// Side files and the sync folder, on a small machine with a real registry and
// a real task database.
#include <sqlite3.h>

#include <algorithm>

#include <windows.h>

#include "SideFiles.h"
#include "probe_machine.h"
#include "globals.h"
#include "pathhash.h"
#include "tw/text.h"
#include "wide.h"

using lt::MiniMachine;

namespace {

// The service's folders on the mini machine.
class ServiceFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        installFolder = WDup(TEXT("C:\\Tidewell"));
        settingsFolder = WConcat(installFolder, TEXT("\\settings"));
        databaseFolder = WConcat(settingsFolder, TEXT("\\database"));
    }
    // Also called in the middle of a test to start a new case, so it has to leave every global as
    // if nothing had been loaded: pointers null, length and hash zero.
    void TearDown() override
    {
        if (tasksDb) {
            // The database is closed before its object is deleted, and its file can then be
            // removed by the next case.
            tasksDb->Close();
            delete tasksDb;
            tasksDb = nullptr;
        }
        for (LPWSTR* s : {&installFolder, &settingsFolder, &databaseFolder, &syncFolderPath}) {
            delete[] *s;
            *s = nullptr;
        }
        syncFolderLength = 0;
        syncFolderHash = 0;
    }

    // Creates the task database with plain SQLite, closes it, and only then opens it through the
    // Database class that the service code uses. A null rowText leaves the settings table empty.
    // The text is pasted into the SQL, so it must not contain a single quote.
    void OpenTasks(const char* rowText = nullptr)
    {
        std::string file = m.settings() + "/database/tasks.sqlite";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA encoding = \"UTF-16\"; create table settings (name text, text text);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        if (rowText) {
            std::string sql = std::string("insert into settings values ('ifolder_path', '") + rowText + "')";
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
        sqlite3_close(db);
        tasksDb = new Database(databaseFolder, TEXT("tasks.sqlite"));
        ASSERT_EQ(tasksDb->Open(), 0);
    }

    // Returns every stored folder row, not just the first, so that a test can tell a replaced row
    // from an added one. The texts are copied before the result is freed, and a null result gives
    // an empty list.
    std::vector<std::u16string> StoredRows()
    {
        std::vector<std::u16string> out;
        int rows = 0;
        // SQLite reads the double-quoted ifolder_path as a string, since no column has that name,
        // while "text" does name a column.
        ResultRows* r = tasksDb->Query(TEXT("select \"text\" from settings where name=\"ifolder_path\""), &rows);
        for (int i = 0; r && i < rows; ++i) out.emplace_back(CellText(r, static_cast<size_t>(i)));
        Database::FreeRows(r);
        return out;
    }

    MiniMachine m;
};

// Joins byte pairs, low byte first: 0x13 0x27 becomes U+2713. The casts to unsigned char stop
// bytes from 0x80 up from being sign-extended over the high half. An odd last byte is dropped.
std::u16string FromUtf16le(const std::string& bytes)
{
    std::u16string s;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        s.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return s;
}

}  // namespace

TEST_F(ServiceFolders, DrivesFileListsOnlyFixedDrivesInLetterOrder)
{
    // Added out of letter order, so that the expected c, e sequence cannot come from the order of
    // creation.
    m.addDrive('e', "fixed");
    m.addDrive('d', "removable");
    m.addDrive('g', "network");
    m.addDrive('h', "cdrom");
    m.setting("drive.c.type=fixed");
    WriteDrivesFile();
    EXPECT_EQ(lt::ReadFile(m.settings() + "/drives.properties"), "c:\\\r\ne:\\\r\n");

    // Rewritten from scratch at every start.
    m.setting("drive.e.type=removable");
    // Drive e is no longer fixed; if the file were appended to or kept, its old line would still
    // be there.
    WriteDrivesFile();
    EXPECT_EQ(lt::ReadFile(m.settings() + "/drives.properties"), "c:\\\r\n");
}

TEST_F(ServiceFolders, DrivesFileWithoutSettingsFolderWritesNothing)
{
    // With the folder gone the file has nowhere to go, and the call must neither fail loudly nor
    // recreate the folder.
    lt::fs::remove_all(m.settings());
    WriteDrivesFile();
    EXPECT_FALSE(lt::fs::exists(m.settings() + "/drives.properties"));
}

TEST_F(ServiceFolders, FileDescriptionsFromTheClassesRoot)
{
    if (::geteuid() != 0) GTEST_SKIP() << "writing HKCR needs root";
    std::u16string longText(1500, u'x');  // 3000 bytes: needs the second read
    // A description takes two steps: .txt names the class txtfile, whose own default value is
    // "Text Document". The other entries break one of the steps: no class, a class that does not
    // exist, a class without a description, a value that is not a string, or a key without a
    // leading dot.
    struct Key {
        std::u16string key;
        DWORD type;
        std::u16string value;  // type 0: the key has no default value
    } keys[] = {
        {u".txt", REG_SZ, u"txtfile"},
        {u"txtfile", REG_SZ, u"Text Document"},
        {u".log", REG_SZ, u"txtfile"},
        {u".long", REG_SZ, u"longfile"},
        {u"longfile", REG_SZ, longText},
        {u".nodesc", REG_SZ, u"nodescfile"},
        {u"nodescfile", 0, u""},
        {u".notype", 0, u""},
        {u".dangling", REG_SZ, u"missingfile"},
        {u".num", REG_DWORD, u""},
        {u"nodot", REG_SZ, u"Not an extension"},
        {u".ünï", REG_SZ, u"unifile"},
        {u"unifile", REG_EXPAND_SZ, u"Ünïcode ✓"},
    };
    for (const Key& k : keys) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, k.key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        if (k.type == REG_DWORD) {
            DWORD one = 1;
            RegSetValueExW(h, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
        } else if (k.type != 0) {
            // Registry strings are stored with their terminator and sized in bytes: "txtfile" has
            // 7 characters, so 8 * 2 = 16 bytes.
            RegSetValueExW(h, nullptr, 0, k.type, reinterpret_cast<const BYTE*>(k.value.c_str()),
                           static_cast<DWORD>((k.value.size() + 1) * sizeof(WCHAR)));
        }
        RegCloseKey(h);
    }
    WriteFileDescriptions();
    std::string bytes = lt::ReadFile(m.settings() + "/file_descriptions.txt");
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_FALSE(bytes[0] == '\xFF' && bytes[1] == '\xFE');  // no byte-order mark
    std::u16string text = FromUtf16le(bytes);
    std::vector<std::u16string> lines;
    // Cuts the text at each CR LF and insists that the last line has one too; end + 2 steps over
    // the pair.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(u"\r\n", at);
        ASSERT_NE(end, std::u16string::npos) << "every line ends in CR LF";
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    // Both lists are sorted, so the test does not depend on the order in which the registry lists
    // its keys.
    std::sort(lines.begin(), lines.end());
    // Four of the keys give a line. .log and .txt share one class, so they share its description.
    std::vector<std::u16string> expected = {u".log\tText Document", u".long\t" + longText, u".txt\tText Document",
                                            u".ünï\tÜnïcode ✓"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(ServiceFolders, SyncFolderImportAndLoad)
{
    struct Case {
        const char* name;
        const char* stored;        // the row before the start, or null
        const char* ifolder;       // content of ifolder.db, or null for no file
        std::u16string expected;   // the row afterwards
    } cases[] = {
        {"one line without end", nullptr, "D:\\Sync", u"D:\\Sync"},
        {"CR LF ends the line", nullptr, "D:\\Sync\r\nsecond line", u"D:\\Sync"},
        {"LF ends the line", nullptr, "E:\\My Files\\Sync\n", u"E:\\My Files\\Sync"},
        {"bytes widen one by one", nullptr, "D:\\Caf\xE9", u"D:\\Caf\u00E9"},
        {"replaces the stored folder", "C:\\Old", "D:\\New", u"D:\\New"},
        {"no file keeps the stored folder", "C:\\Kept", nullptr, u"C:\\Kept"},
        {"empty file stores an empty path", nullptr, "", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh fixture. The database must be closed before its file is
        // removed, and SetUp must run before OpenTasks, which needs databaseFolder.
        TearDown();
        lt::fs::remove(m.settings() + "/database/tasks.sqlite");
        lt::fs::remove(m.settings() + "/ifolder.db");
        SetUp();
        OpenTasks(c.stored);
        if (c.ifolder) lt::WriteFile(m.settings() + "/ifolder.db", c.ifolder);
        // The order matters: the import moves the first line of ifolder.db into the table, and the
        // load then fills the globals from the table.
        ImportSyncFolder();
        LoadSyncFolder();
        std::vector<std::u16string> rows = StoredRows();
        // Exactly one row even when a folder was stored before: the import replaces and does not
        // add.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], c.expected);
        // An empty stored path still gives a string, unlike the case with no row at all, where the
        // pointer stays null.
        ASSERT_NE(syncFolderPath, nullptr);
        EXPECT_EQ(std::u16string(syncFolderPath), c.expected);
        EXPECT_EQ(syncFolderLength, c.expected.size());
        // Recomputes the hash independently: each folded character is added after multiplying by
        // 65599, so two characters a and b give a * 65599 + b. Overflow wraps, as the type is
        // unsigned, and an empty path gives 0.
        ULONGLONG h = 0;
        for (char16_t ch : c.expected) h = h * 65599 + FoldAscii(ch);
        EXPECT_EQ(syncFolderHash, h);
        if (c.ifolder) {
            EXPECT_TRUE(lt::fs::exists(m.settings() + "/ifolder.db"));  // the engine's file stays
        }
    }
}

TEST_F(ServiceFolders, NoSyncFolderAnywhere)
{
    OpenTasks();
    ImportSyncFolder();
    LoadSyncFolder();
    // Null, not an empty string, is how "no sync folder" is told apart from an empty path.
    EXPECT_EQ(syncFolderPath, nullptr);
    EXPECT_EQ(syncFolderLength, 0u);
    EXPECT_EQ(syncFolderHash, 0u);
    EXPECT_TRUE(StoredRows().empty());
}

TEST_F(ServiceFolders, FirstLineOfFilesOthersLeave)
{
    // The line ends at LF, and a CR just before it is dropped. At most 4095 characters come back,
    // so 5000 bytes without a line end are cut. Each byte becomes one character: C3 A9 gives two,
    // not one é.
    struct Case {
        std::string content;
        std::u16string line;
    } cases[] = {
        {"cmd a b\r\nsecond", u"cmd a b"},
        {"cmd\n", u"cmd"},
        {"a\rb\r\n", u"a\rb"},  // a lone CR is text
        {"", u""},
        {std::string(5000, 'y'), std::u16string(4095, u'y')},
        {"\xC3\xA9", u"\u00C3\u00A9"},  // bytes, not UTF-8
    };
    // The same file under its host path; the reader is given the Windows path.
    std::string path = m.install() + "/first.txt";
    for (const Case& c : cases) {
        lt::WriteFile(path, c.content);
        LPWSTR line = ReadFirstLine(TEXT("C:\\Tidewell\\first.txt"));
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(std::u16string(line), c.line) << c.content.substr(0, 20);
        // The returned line belongs to the caller and was allocated with new[].
        delete[] line;
    }
    // Null means there is no file, whereas an empty file gives an empty string.
    EXPECT_EQ(ReadFirstLine(TEXT("C:\\Tidewell\\absent.txt")), nullptr);
}
