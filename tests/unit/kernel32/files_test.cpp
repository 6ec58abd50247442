// File calls on DOS paths: dispositions, sharing, attributes, moves, copies, listings.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "tw/security.h"
#include "tw/text.h"

namespace {

// Fixture for the tests below, which act through the DOS path of a file and check through its host
// path, or the other way round. Looking from the other side keeps a test from passing merely
// because the layer agrees with itself.
class KernelFiles : public MachineTest {
protected:
    void SetUp() override
    {
        // The base SetUp has to run first: machine is used on the next line, and canonical throws
        // when drive_c does not exist.
        MachineTest::SetUp();
        c = std::filesystem::canonical(machine + "/drive_c").string();
    }
    // Shortens CreateFileW by fixing the security attributes and the template to null. Share comes
    // before disposition, both plain DWORDs, so swapped arguments still compile. The caller owns
    // the handle and has to close it.
    HANDLE open(const WCHAR* path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0)
    {
        return CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
    }
    // Host path of drive C with symbolic links resolved and no trailing slash, so C:\old.txt is c
    // + "/old.txt".
    std::string c;
};

TEST_F(KernelFiles, DispositionsAndTheirErrors)
{
    writeFile(c + "/old.txt", "previous");
    // The error is checked for successful opens too, since OPEN_ALWAYS and CREATE_ALWAYS report
    // ERROR_ALREADY_EXISTS on success. A null content means that nothing is read back.
    struct Case { const WCHAR* path; DWORD disposition; bool opens; DWORD error; const char* content; };
    const Case cases[] = {
        {u"C:\\old.txt", CREATE_NEW, false, ERROR_FILE_EXISTS, "previous"},
        {u"C:\\old.txt", OPEN_EXISTING, true, ERROR_SUCCESS, "previous"},
        {u"C:\\old.txt", OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "previous"},
        {u"C:\\old.txt", CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
        {u"C:\\missing.txt", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {u"C:\\missing.txt", TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {u"C:\\nodir\\x.txt", OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND, nullptr},
        {u"C:\\nodir\\x.txt", CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND, nullptr},
        {u"C:\\new1.txt", OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
        {u"C:\\new2.txt", CREATE_NEW, true, ERROR_SUCCESS, ""},
        {u"Q:\\x.txt", CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND, nullptr},
        {u"C:\\", OPEN_EXISTING, false, ERROR_ACCESS_DENIED, nullptr},  // a folder without backup semantics
    };
    for (const Case& k : cases) {
        // Restores old.txt for the rows that expect its text to survive. The CREATE_ALWAYS row
        // expects "" and so gets no rewrite; it finds "previous" left by the row before it, which
        // makes the truncation visible.
        if (std::string(k.content ? k.content : "") == "previous") writeFile(c + "/old.txt", "previous");
        // A value no row expects, so a successful open has to set the last error to ERROR_SUCCESS
        // itself; leaving it untouched would fail the row.
        SetLastError(12345);
        HANDLE h = open(k.path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, k.disposition);
        // Labels a failure with the disposition and the code of the first character after the
        // drive, for example "3 111" for OPEN_EXISTING on old.txt. For the bare root, index 3 is
        // the terminating zero, which is still inside the string.
        std::string what = std::to_string(k.disposition) + " " + std::to_string(k.path[3]);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, k.opens) << what;
        EXPECT_EQ(GetLastError(), k.error) << what;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        // The letter 'o' at index 3 picks out the old.txt rows. They are read back after refused
        // opens as well, so a failing CREATE_NEW must not have touched the content.
        if (k.content && k.path[3] == u'o') {
            EXPECT_EQ(readFile(c + "/old.txt"), k.content) << what;
        }
    }
}

TEST_F(KernelFiles, ReadWriteSizePointerAndTruncate)
{
    // The drive letter is lower case and the slash is a forward one here, while later opens say
    // C:\data.bin; both spellings have to reach the same file.
    HANDLE h = open(u"c:/data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    LARGE_INTEGER size, pos, to;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 11);
    // The write left the pointer at 11. Moving it to 6 leaves five bytes, "world", for a read that
    // asks for 32.
    to.QuadPart = 6;
    ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_BEGIN));
    char buf[32] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // short read at the end is success
    EXPECT_EQ(std::string(buf, n), "world");
    // With the pointer at the end, a read succeeds with a count of zero. Callers recognise the end
    // of a file by that count, not by a failure.
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u);
    // The pointer stands at 11, so moving by -100 would put it at -89, before the start of the
    // file.
    to.QuadPart = -100;
    EXPECT_FALSE(SetFilePointerEx(h, to, &pos, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NEGATIVE_SEEK);
    to.QuadPart = 5;
    ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
    // The file is cut at the current pointer, so the seek to 5 has to come first: "hello world"
    // becomes "hello".
    ASSERT_TRUE(SetEndOfFile(h));
    ASSERT_TRUE(FlushFileBuffers(h));
    EXPECT_EQ(GetFileSize(h, nullptr), 5u);

    OVERLAPPED ov{};
    // Offset 1 with a count of 3 in "hello" gives "ell". The pointer still stands at 5, the end of
    // the file, so a read that ignored the structure would return nothing.
    ov.Offset = 1;
    ASSERT_TRUE(ReadFile(h, buf, 3, &n, &ov));  // the offset comes from the OVERLAPPED
    EXPECT_EQ(std::string(buf, n), "ell");
    // Times go through FILETIME both ways (100 ns since 1601).
    SYSTEMTIME when{2021, 6, 0, 15, 10, 20, 30, 0};
    FILETIME ft, got;
    ASSERT_TRUE(SystemTimeToFileTime(&when, &ft));
    // Set after the last write and truncation, since those would move the time of last write
    // again. The checks after CloseHandle also show that closing leaves the chosen time alone.
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &got));
    EXPECT_EQ(CompareFileTime(&ft, &got), 0);
    CloseHandle(h);
    EXPECT_EQ(readFile(c + "/data.bin"), "hello");
    struct stat st;
    ASSERT_EQ(stat((c + "/data.bin").c_str(), &st), 0);
    // 10:20:30 is 37230 seconds into the day, and 1623715200 + 37230 = 1623752430. The conversion
    // therefore has to treat the fields as UTC and not shift them by a local time zone.
    EXPECT_EQ(st.st_mtime, 1623752430);  // the host sees the same moment
    WIN32_FILE_ATTRIBUTE_DATA info;
    ASSERT_TRUE(GetFileAttributesExW(u"C:\\data.bin", GetFileExInfoStandard, &info));
    EXPECT_EQ(info.nFileSizeLow, 5u);
    EXPECT_EQ(CompareFileTime(&info.ftLastWriteTime, &ft), 0);

    // A handle can only do what it was opened for.
    h = open(u"C:\\data.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(h);
    // The variable still holds the old handle value. Nothing may be opened between the close and
    // this read, because a new handle could be given the same value.
    EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

// Sharing is checked in both directions: the access of each open has to be allowed by the share
// mode of the other. Both handles belong to this process, so the layer has to compare its own
// opens with each other.
TEST_F(KernelFiles, ShareModesWithinTheProcess)
{
    writeFile(c + "/s.txt", "data");
    const DWORD RW = GENERIC_READ | GENERIC_WRITE;
    struct Case { DWORD access1, share1, access2, share2; bool second; };
    const Case cases[] = {
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        {GENERIC_READ, FILE_SHARE_READ, RW, FILE_SHARE_READ, false},        // the first did not share writing
        {RW, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},        // the second must share writing
        {RW, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, false},
        {0, 0, GENERIC_READ, FILE_SHARE_READ, true},                        // attribute-only opens never conflict
    };
    // In the third row the first handle holds read and write while the second shares reading
    // alone, so the second open is refused. Adding FILE_SHARE_WRITE to the second, as the fourth
    // row does, lets it through.
    for (const Case& k : cases) {
        HANDLE a = open(u"C:\\s.txt", k.access1, k.share1, OPEN_EXISTING);
        ASSERT_NE(a, INVALID_HANDLE_VALUE);
        HANDLE b = open(u"C:\\s.txt", k.access2, k.share2, OPEN_EXISTING);
        EXPECT_EQ(b != INVALID_HANDLE_VALUE, k.second) << k.access1 << "/" << k.share1 << " " << k.access2 << "/" << k.share2;
        if (b == INVALID_HANDLE_VALUE)
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
        else
            CloseHandle(b);
        // Closed in each round, otherwise this handle would take part in the conflicts of the next
        // row.
        CloseHandle(a);
    }
    // A refused CREATE_ALWAYS leaves the content alone; deletion needs delete sharing.
    HANDLE a = open(u"C:\\s.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    // The first handle does not share writing, so this open has to be refused before the file is
    // truncated. Truncating first and checking afterwards would lose "data".
    EXPECT_EQ(open(u"C:\\s.txt", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(readFile(c + "/s.txt"), "data");
    // The open handle shares reading but not deletion, so the delete fails until the handle is
    // closed, and the same call then succeeds.
    EXPECT_FALSE(DeleteFileW(u"C:\\s.txt"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    CloseHandle(a);
    EXPECT_TRUE(DeleteFileW(u"C:\\s.txt"));
}

TEST_F(KernelFiles, DeleteOnCloseAndDirectories)
{
    // Deleting on close needs DELETE access as well as the flag. The name stays visible on the
    // host while the handle is open and is gone once it is closed.
    HANDLE h = open(u"C:\\temp.txt", GENERIC_WRITE | DELETE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(std::filesystem::exists(c + "/temp.txt"));
    CloseHandle(h);
    EXPECT_FALSE(std::filesystem::exists(c + "/temp.txt"));

    EXPECT_TRUE(CreateDirectoryW(u"C:\\dir", nullptr));
    EXPECT_FALSE(CreateDirectoryW(u"C:\\dir", nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryW(u"C:\\no\\dir", nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    // A file inside the folder sets up the next refusals: the folder is not empty, DeleteFileW
    // does not take a folder, and RemoveDirectoryW does not take a file. Each has an error of its
    // own.
    writeFile(c + "/dir/f", "x");
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\dir"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(DeleteFileW(u"C:\\dir"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\dir\\f"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIRECTORY);
    EXPECT_TRUE(DeleteFileW(u"C:\\dir\\f"));
    // The folder still exists here and just the file is gone, hence ERROR_FILE_NOT_FOUND. With the
    // parent itself missing, as in C:\no\dir above, the error is ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(DeleteFileW(u"C:\\dir\\f"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(RemoveDirectoryW(u"C:\\dir"));
    HANDLE d = open(u"C:\\", 0, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_NE(d, INVALID_HANDLE_VALUE);
    CloseHandle(d);
}

TEST_F(KernelFiles, AttributesAndReadOnly)
{
    writeFile(c + "/plain.txt", "p");
    writeFile(c + "/.hidden", "h");
    std::filesystem::create_directories(c + "/folder");
    // Attributes are compared for equality, not as a mask, so an extra bit fails the row.
    // FILE_ATTRIBUTE_NORMAL is valid just on its own, and a leading dot in the host name is what
    // makes a file hidden.
    struct Case { const WCHAR* path; DWORD attrs; };
    const Case cases[] = {
        {u"C:\\plain.txt", FILE_ATTRIBUTE_NORMAL},
        {u"C:\\.hidden", FILE_ATTRIBUTE_HIDDEN},
        {u"C:\\folder", FILE_ATTRIBUTE_DIRECTORY},
        {u"C:\\", FILE_ATTRIBUTE_DIRECTORY},
        {u"C:\\PLAIN.TXT", FILE_ATTRIBUTE_NORMAL},
        {u"C:\\nothing", INVALID_FILE_ATTRIBUTES},
    };
    for (const Case& k : cases) EXPECT_EQ(GetFileAttributesW(k.path), k.attrs) << int(k.path[3]);
    // Reads the error of the last row, so the row for the missing name has to stay at the end of
    // the table.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

    // Read-only holds for every account (root included), for writing and for deleting.
    ASSERT_TRUE(SetFileAttributesW(u"C:\\plain.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(u"C:\\plain.txt"), (DWORD)FILE_ATTRIBUTE_READONLY);
    // Access is denied here by the attribute and not by a sharing conflict, as no other handle is
    // open; the error code tells the two apart.
    EXPECT_EQ(open(u"C:\\plain.txt", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(u"C:\\plain.txt"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    HANDLE r = open(u"C:\\plain.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(r, INVALID_HANDLE_VALUE);
    CloseHandle(r);
    // The attribute has to be cleared before the file can go; DeleteFileW does not do that by
    // itself.
    ASSERT_TRUE(SetFileAttributesW(u"C:\\plain.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileW(u"C:\\plain.txt"));
}

TEST_F(KernelFiles, MoveAndCopy)
{
    writeFile(c + "/a.txt", "alpha");
    writeFile(c + "/b.txt", "beta");
    // Without MOVEFILE_REPLACE_EXISTING an existing target stops the move, and both files stay as
    // they were. The next move of the same pair depends on that.
    EXPECT_FALSE(MoveFileExW(u"C:\\a.txt", u"C:\\b.txt", 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_EQ(readFile(c + "/b.txt"), "beta");
    EXPECT_TRUE(MoveFileExW(u"C:\\a.txt", u"C:\\b.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(readFile(c + "/b.txt"), "alpha");
    EXPECT_FALSE(std::filesystem::exists(c + "/a.txt"));
    EXPECT_FALSE(MoveFileExW(u"C:\\a.txt", u"C:\\c.txt", 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    // Looked up without case, the target already exists, but it is the source itself. The move
    // must not be refused for that, and the host name has to change to the new spelling.
    EXPECT_TRUE(MoveFileExW(u"C:\\b.txt", u"C:\\B.TXT", 0));  // a change of case only
    EXPECT_TRUE(std::filesystem::exists(c + "/B.TXT"));

    EXPECT_TRUE(CopyFileW(u"C:\\B.TXT", u"C:\\copy.txt", TRUE));
    EXPECT_EQ(readFile(c + "/copy.txt"), "alpha");
    EXPECT_FALSE(CopyFileW(u"C:\\B.TXT", u"C:\\copy.txt", TRUE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
    // New text in the source tells a real overwrite from a call that reports success and leaves
    // the old copy in place.
    writeFile(c + "/B.TXT", "changed");
    EXPECT_TRUE(CopyFileW(u"C:\\B.TXT", u"C:\\copy.txt", FALSE));
    EXPECT_EQ(readFile(c + "/copy.txt"), "changed");
    EXPECT_FALSE(CopyFileW(u"C:\\none.txt", u"C:\\copy2.txt", FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    // A missing source has to be noticed before the target is created, or an empty copy2.txt would
    // be left behind.
    EXPECT_FALSE(std::filesystem::exists(c + "/copy2.txt"));
}

// What CopyFileW refuses to overwrite, and what a copy keeps.
TEST_F(KernelFiles, CopyRefusalsAndWhatACopyKeeps)
{
    writeFile(c + "/src.txt", "source");
    writeFile(c + "/locked.txt", "locked");
    ASSERT_TRUE(SetFileAttributesW(u"C:\\locked.txt", FILE_ATTRIBUTE_READONLY));
    std::filesystem::create_directories(c + "/folder");
    // With failIfExists set, the existence of the target decides before its kind or attributes do:
    // locked.txt and folder both give ERROR_FILE_EXISTS then, and ERROR_ACCESS_DENIED otherwise.
    struct Case { const WCHAR* to; BOOL failIfExists; DWORD error; };
    const Case refusals[] = {
        {u"C:\\locked.txt", FALSE, ERROR_ACCESS_DENIED},  // read-only
        {u"C:\\locked.txt", TRUE, ERROR_FILE_EXISTS},
        {u"C:\\SRC.TXT", FALSE, ERROR_ACCESS_DENIED},     // the file itself, under another case
        {u"C:\\folder", FALSE, ERROR_ACCESS_DENIED},
        {u"C:\\folder", TRUE, ERROR_FILE_EXISTS},
        {u"C:\\missing\\to.txt", FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& k : refusals) {
        EXPECT_FALSE(CopyFileW(u"C:\\src.txt", k.to, k.failIfExists)) << tw::narrow(k.to);
        EXPECT_EQ(GetLastError(), k.error) << tw::narrow(k.to);
    }
    // Refusals must come before any writing. Copying src.txt onto SRC.TXT is the sharpest case,
    // because opening the target for truncation would empty the source.
    EXPECT_EQ(readFile(c + "/locked.txt"), "locked");
    EXPECT_EQ(readFile(c + "/src.txt"), "source");
    EXPECT_FALSE(std::filesystem::exists(c + "/missing"));

    // A name that exists under another case is that file: overwritten, not doubled.
    writeFile(c + "/Other.TXT", "old");
    ASSERT_TRUE(CopyFileW(u"C:\\src.txt", u"C:\\other.txt", FALSE));
    EXPECT_EQ(readFile(c + "/Other.TXT"), "source");
    EXPECT_FALSE(std::filesystem::exists(c + "/other.txt"));

    // The time of last write and the read-only attribute come along.
    const FILETIME written{0x12345678, 0x01d00000};
    // Read-only bars writing the data, not changing the attributes, so this open succeeds although
    // locked.txt is still read-only. SetFileTime needs this access right.
    HANDLE h = open(u"C:\\locked.txt", FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &written));
    CloseHandle(h);
    ASSERT_TRUE(CopyFileW(u"C:\\locked.txt", u"C:\\kept.txt", TRUE));
    EXPECT_EQ(readFile(c + "/kept.txt"), "locked");
    EXPECT_EQ(GetFileAttributesW(u"C:\\kept.txt"), (DWORD)FILE_ATTRIBUTE_READONLY);
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(u"C:\\kept.txt", GetFileExInfoStandard, &data));
    // Both halves are compared, so the full 100 ns precision has to survive the copy. The fraction
    // of a second in this time is 0.9164280, and a copy that kept whole seconds would fail.
    EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, written.dwHighDateTime);
    EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, written.dwLowDateTime);
}

// Reading and copying find a file under any case of its names, and tell a
// missing file from a missing folder.
TEST_F(KernelFiles, ReadsAndCopiesFindNamesUnderAnyCase)
{
    writeFile(c + "/Dir/File.txt", "content");
    // An error of 0 marks a path that must work. The open and the copy share the column, so both
    // calls have to give the same error for the same bad path.
    struct Case { const WCHAR* path; DWORD error; };
    const Case cases[] = {
        {u"C:\\Dir\\File.txt", 0},
        {u"C:\\DIR\\FILE.TXT", 0},
        {u"c:/dir/file.txt", 0},
        {u"C:\\Dir\\none.txt", ERROR_FILE_NOT_FOUND},
        {u"C:\\none\\File.txt", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& k : cases) {
        HANDLE h = open(k.path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
        EXPECT_EQ(h == INVALID_HANDLE_VALUE, k.error != 0) << tw::narrow(k.path);
        if (h == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), k.error) << tw::narrow(k.path);
        } else {
            char buf[16] = {};
            DWORD got = 0;
            EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
            EXPECT_EQ(std::string(buf, got), "content");
            CloseHandle(h);
        }
        // Clears the copy of the previous round, because the copy below fails if its target
        // exists. The result is ignored: in the first round, or after a failed copy, there is
        // nothing to delete.
        DeleteFileW(u"C:\\copy.txt");
        EXPECT_EQ(CopyFileW(k.path, u"C:\\copy.txt", TRUE), k.error == 0) << tw::narrow(k.path);
        if (k.error) EXPECT_EQ(GetLastError(), k.error) << tw::narrow(k.path);
        else EXPECT_EQ(readFile(c + "/copy.txt"), "content");
    }
}

// One name or two, as Windows sees them: the file made as `made` is opened,
// listed and refused as a new file under `asked` exactly when the two are
// the same name without case.
TEST_F(KernelFiles, NamesWithoutCaseBeyondAscii)
{
    // The made name is UTF-8 as it lies on the host and the asked name is UTF-16 as a program
    // passes it, so each row also tests the conversion between the two.
    struct Case { const char* made; const WCHAR* asked; bool same; };
    const Case cases[] = {
        {"File.txt", u"fILE.TXT", true},
        {"\xC3\x89t\xC3\xA9.txt", u"\u00e9T\u00c9.TXT", true},  // Été / éTÉ
        {"\xC3\xBF.txt", u"\u0178.txt", true},                  // ÿ / Ÿ
        {"stra\xC3\x9F" "e.txt", u"STRA\u00dfE.TXT", true},     // ß stays itself
        {"stra\xC3\x9F" "e.txt", u"STRASSE.TXT", false},         // and is never "SS"
        {"\xC3\x9F.txt", u"\u1e9e.txt", false},                  // nor U+1E9E
        {"\xCE\xA9.txt", u"\u03c9.txt", true},                   // Ω / ω
        {"I.txt", u"\u0131.txt", false},                         // dotless i
        {"\xC3\x97.txt", u"\u00f7.txt", false},                  // × / ÷
    };
    int n = 0;
    for (const Case& k : cases) {
        // Each row gets its own folder, case0 to case8. Two rows are made from the same host name,
        // and in a shared folder the files and copies of one row would answer for another.
        std::string dir = "case" + std::to_string(n++);
        std::u16string folder = u"C:\\" + tw::widen(dir) + u"\\";
        writeFile(c + "/" + dir + "/" + k.made, "made");
        std::u16string path = folder + k.asked;
        std::string label = std::string(k.made) + " / " + tw::narrow(k.asked);

        HANDLE h = open(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, k.same) << label;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);

        WIN32_FIND_DATAW fd;
        h = FindFirstFileW(path.c_str(), &fd);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, k.same) << label;
        if (h != INVALID_HANDLE_VALUE) {
            // The listing returns the name stored on disk, not the one asked for: asking for
            // fILE.TXT yields File.txt.
            EXPECT_EQ(tw::narrow(fd.cFileName), k.made) << label;  // its own spelling
            FindClose(h);
        }
        std::u16string asked = k.asked;
        // Drops the last four characters, so fILE.TXT becomes the pattern fILE*. Matching a
        // pattern is thus held to the same rule on case as looking up a whole name.
        std::u16string pattern = folder + asked.substr(0, asked.size() - 4) + u"*";  // the name without ".txt"
        h = FindFirstFileW(pattern.c_str(), &fd);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, k.same) << label << " as a pattern";
        if (h != INVALID_HANDLE_VALUE) FindClose(h);

        // Copied in under the other spelling: refused when it is the same name.
        std::u16string from = folder + tw::widen(k.made);
        // If the names are the same, the source is its own target and the copy is refused. If they
        // differ, the copy succeeds and leaves a second file under the asked name, which the
        // CREATE_NEW check below relies on.
        EXPECT_EQ(CopyFileW(from.c_str(), path.c_str(), TRUE) != FALSE, !k.same) << label;
        if (k.same) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS) << label;
        }
        h = open(path.c_str(), GENERIC_WRITE, 0, CREATE_NEW);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << label;  // there now, either way
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS) << label;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
}

// A folder being filled keeps its names between calls; whatever changes it
// behind the layer's back (another process, a rename, a new folder in its
// place, a forked child) still decides which file a name without case is.
TEST_F(KernelFiles, KeptFolderNamesFollowEveryChange)
{
    namespace fs = std::filesystem;
    writeFile(c + "/src.txt", "new");
    fs::create_directories(c + "/top/fill");
    // Overwriting is allowed, so a copy replaces a file whose name differs just in case and keeps
    // that file's spelling. A stale list of names would show up as a second file beside it.
    auto copyTo = [](const char16_t* name) {
        return CopyFileW(u"C:\\src.txt", (std::u16string(u"C:\\top\\fill\\") + name).c_str(), FALSE);
    };
    // Lists the folder through the host and not through the layer, so it shows the true spellings
    // and any doubled file.
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(c + "/top/fill")) out.insert(e.path().filename().string());
        return out;
    };
    // Copies that take turns between two folders (the parent of each new
    // folder of a tree, and the new folder) find each folder's names as they are now.
    fs::create_directories(c + "/top/left");
    fs::create_directories(c + "/top/right");
    for (const char* name : {"one", "two"}) {
        for (const char* dir : {"left", "right"}) {
            std::string upper = name;
            // Subtracting 32 turns an ASCII small letter into its capital, 'o' (111) into 'O'
            // (79). It holds for the plain letters of "one" and "two".
            for (char& ch : upper) ch = static_cast<char>(ch - 32);
            writeFile(c + "/top/" + dir + "/" + upper, "theirs");  // made behind the layer's back
            std::u16string target = u"C:\\top\\" + tw::widen(dir) + u"\\" + tw::widen(name);
            // The capital name appeared a moment ago, possibly after the layer last looked at the
            // folder. Had it been missed, the copy would create "one" and leave ONE with "theirs".
            ASSERT_TRUE(CopyFileW(u"C:\\src.txt", target.c_str(), FALSE));
            EXPECT_EQ(readFile(c + "/top/" + dir + "/" + upper), "new") << dir << "/" << name;
        }
    }

    ASSERT_TRUE(copyTo(u"a.txt"));
    ASSERT_TRUE(copyTo(u"a2.txt"));  // asked for twice in a row: the folder's names are kept from here on

    writeFile(c + "/top/fill/B.TXT", "theirs");  // made behind the layer's back
    ASSERT_TRUE(copyTo(u"b.txt"));
    EXPECT_EQ(readFile(c + "/top/fill/B.TXT"), "new");

    // The rename changes two answers at once: MOVED.TXT now names an existing file, and B.txt
    // names none and is created with exactly that spelling. The set of four names checks both.
    fs::rename(c + "/top/fill/B.TXT", c + "/top/fill/Moved.txt");
    ASSERT_TRUE(copyTo(u"MOVED.TXT"));
    ASSERT_TRUE(copyTo(u"B.txt"));
    EXPECT_EQ(names(), (std::set<std::string>{"B.txt", "Moved.txt", "a.txt", "a2.txt"}));

    // Another folder in its place, its parent renamed (nothing happens to the
    // kept folder itself): its own names count, not the kept ones.
    fs::rename(c + "/top", c + "/moved");
    fs::create_directories(c + "/top/fill");
    writeFile(c + "/top/fill/A.TXT", "theirs");
    // The kept names came from the folder now under /moved and include a.txt. Trusting them here
    // would create a.txt next to A.TXT.
    ASSERT_TRUE(copyTo(u"a.txt"));
    EXPECT_EQ(names(), (std::set<std::string>{"A.TXT"}));
    EXPECT_EQ(readFile(c + "/top/fill/A.TXT"), "new");

    // A forked child copies into the folder with the parent's kept names; the
    // parent still sees every change afterwards.
    pid_t child = fork();
    // The child reports through its exit code, 0 when both copies succeed. It leaves with _exit so
    // that it does not go on running the tests or flush and clean up what it shares with the
    // parent.
    if (child == 0) _exit(copyTo(u"child.txt") && copyTo(u"A.txt") ? 0 : 1);
    int status = 0;
    // Waiting first makes sure the child's files are there before the parent copies again, so the
    // set of names below does not depend on timing.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    writeFile(c + "/top/fill/LATE.TXT", "theirs");
    ASSERT_TRUE(copyTo(u"late.txt"));
    // child.txt was created by another process, so the parent has to find it on disk; a miss would
    // add CHILD.TXT as a fourth name.
    ASSERT_TRUE(copyTo(u"CHILD.TXT"));
    EXPECT_EQ(names(), (std::set<std::string>{"A.TXT", "LATE.TXT", "child.txt"}));
    EXPECT_EQ(readFile(c + "/top/fill/LATE.TXT"), "new");
}

// The kept folder is reached through folders above it; any of them renamed,
// replaced by a link, or a link on the way pointed elsewhere, between two
// copies: the next copy goes where the path leads now.
TEST_F(KernelFiles, KeptFolderFollowsTheFoldersAboveIt)
{
    namespace fs = std::filesystem;
    writeFile(c + "/src.txt", "new");
    // Builds a tree of the same shape as C:\a with one file in its fill folder. The file's
    // capitals tell whether the next copy found it or wrote a small-letter twin.
    auto treeWith = [&](const std::string& top, const std::string& name) {
        fs::create_directories(top + "/b/fill");
        writeFile(top + "/b/fill/" + name, "theirs");
    };
    auto copyTo = [](const char16_t* name) {
        return CopyFileW(u"C:\\src.txt", (std::u16string(u"C:\\a\\b\\fill\\") + name).c_str(), FALSE);
    };
    auto names = [](const std::string& dir) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    };
    fs::create_directories(c + "/a/b/fill");
    ASSERT_TRUE(copyTo(u"first.txt"));
    ASSERT_TRUE(copyTo(u"second.txt"));  // asked for twice in a row: the folder's names are kept from here on

    // The rename happens two levels above fill, so fill itself does not change. The same DOS path
    // now leads to a different folder, and the copy has to follow the path.
    fs::rename(c + "/a", c + "/a.old");
    treeWith(c + "/a", "X.TXT");
    ASSERT_TRUE(copyTo(u"x.txt"));
    EXPECT_EQ(names(c + "/a/b/fill"), (std::set<std::string>{"X.TXT"}));
    EXPECT_EQ(readFile(c + "/a/b/fill/X.TXT"), "new");

    fs::rename(c + "/a", c + "/a.2");
    treeWith(root + "/other", "Y.TXT");
    fs::create_directory_symlink(root + "/other", c + "/a");
    ASSERT_TRUE(copyTo(u"y.txt"));
    // A second copy in a row through the link, so the folder behind it becomes the one whose names
    // are in use before the link is changed below.
    ASSERT_TRUE(copyTo(u"more.txt"));
    EXPECT_EQ(names(root + "/other/b/fill"), (std::set<std::string>{"Y.TXT", "more.txt"}));

    // The link on the way pointed elsewhere: nothing above the kept folder itself moved.
    treeWith(root + "/third", "Z.TXT");
    // Removes the link itself and leaves the tree it points to, so both targets exist when the
    // link is made again.
    fs::remove(c + "/a");
    fs::create_directory_symlink(root + "/third", c + "/a");
    ASSERT_TRUE(copyTo(u"z.txt"));
    EXPECT_EQ(names(root + "/third/b/fill"), (std::set<std::string>{"Z.TXT"}));
    EXPECT_EQ(readFile(root + "/third/b/fill/Z.TXT"), "new");
    // The first tree must hold exactly its two early files. A copy that followed the remembered
    // folder instead of the path would have landed here.
    EXPECT_EQ(names(c + "/a.old/b/fill"), (std::set<std::string>{"first.txt", "second.txt"}));
}

// A folder opens only with backup semantics, whatever the access asked for.
TEST_F(KernelFiles, FolderOpensOnlyWithBackupSemantics)
{
    std::filesystem::create_directories(c + "/dir");
    // The accesses include 0, which asks for no rights at all. Even that does not open a folder
    // unless the backup flag is given.
    for (DWORD access : {DWORD(GENERIC_READ), DWORD(0), DWORD(FILE_READ_ATTRIBUTES)}) {
        EXPECT_EQ(open(u"C:\\dir", access, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE) << access;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED) << access;
        HANDLE d = open(u"C:\\dir", access, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
        EXPECT_NE(d, INVALID_HANDLE_VALUE) << access;
        CloseHandle(d);
    }
}

TEST_F(KernelFiles, FindListsWithWindowsPatterns)
{
    for (const char* n : {"b.txt", "A.TXT", "c.log", "noext", ".dot"}) writeFile(c + "/list/" + n, "x");
    std::filesystem::create_directories(c + "/list/sub");
    // Collects the names in the order they are handed out, so comparing with a vector also checks
    // the order. FindFirstFileW already returns the first entry, which is why the loop stores a
    // name before asking for the next.
    auto list = [](const WCHAR* pattern) {
        std::vector<std::u16string> names;
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW(pattern, &fd);
        if (h == INVALID_HANDLE_VALUE) return names;
        do names.push_back(fd.cFileName);
        while (FindNextFileW(h, &fd));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
        FindClose(h);
        return names;
    };
    using V = std::vector<std::u16string>;
    // The order ignores case: A.TXT precedes b.txt, and the dot entries come first. The count of
    // eight for *.* below is this same list.
    EXPECT_EQ(list(u"C:\\list\\*"), (V{u".", u"..", u".dot", u"A.TXT", u"b.txt", u"c.log", u"noext", u"sub"}));
    EXPECT_EQ(list(u"C:\\list\\*.txt"), (V{u"A.TXT", u"b.txt"}));
    EXPECT_EQ(list(u"C:\\list\\*.*").size(), 8u);  // names without a dot too
    EXPECT_EQ(list(u"C:\\list\\?.log"), (V{u"c.log"}));
    EXPECT_EQ(list(u"C:\\list\\a.txt"), (V{u"A.TXT"}));
    EXPECT_EQ(list(u"C:\\*").front(), u"list");  // a drive's root has no dot entries
    EXPECT_EQ(list(u"\\\\?\\C:\\*").front(), u"list");
    EXPECT_EQ(list(u"\\\\?\\C:\\list\\*.log"), (V{u"c.log"}));

    WIN32_FIND_DATAW fd;
    // A folder that exists without a match gives ERROR_FILE_NOT_FOUND; a folder that is missing
    // gives ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(FindFirstFileW(u"C:\\list\\*.none", &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FindFirstFileW(u"C:\\nolist\\*", &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    HANDLE h = FindFirstFileW(u"C:\\list\\sub", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);
    h = FindFirstFileW(u"C:\\list\\c.log", &fd);
    EXPECT_EQ(fd.nFileSizeLow, 1u);
    FindClose(h);

    // Every entry handed out, not only the first, carries its own file's
    // attributes, size and time of last write.
    writeFile(c + "/list/noext", "longer");
    const FILETIME written{0x12345678, 0x01d00000};
    HANDLE w = CreateFileW(u"C:\\list\\c.log", FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(w, nullptr, nullptr, &written));
    CloseHandle(w);
    h = FindFirstFileW(u"C:\\list\\*", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do {
        std::u16string name = fd.cFileName;
        // In a do-while loop, continue jumps to the condition, so FindNextFileW still runs and the
        // loop moves on past the dot entries.
        if (name == u"." || name == u"..") continue;
        WIN32_FILE_ATTRIBUTE_DATA data;
        ASSERT_TRUE(GetFileAttributesExW((u"C:\\list\\" + name).c_str(), GetFileExInfoStandard, &data));
        EXPECT_EQ(fd.dwFileAttributes, data.dwFileAttributes) << tw::narrow(name);
        EXPECT_EQ(fd.nFileSizeLow, data.nFileSizeLow) << tw::narrow(name);
        EXPECT_EQ(CompareFileTime(&fd.ftLastWriteTime, &data.ftLastWriteTime), 0) << tw::narrow(name);
        if (name == u"c.log") {
            EXPECT_EQ(CompareFileTime(&fd.ftLastWriteTime, &written), 0);
        } else if (name == u".dot") {
            EXPECT_EQ(fd.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_HIDDEN);
        } else if (name == u"noext") {
            EXPECT_EQ(fd.nFileSizeLow, 6u);
        }
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

}  // namespace

namespace {

// A DACL in text form becomes the mode of what CreateDirectoryW and
// CreateFileW make, whatever the umask; the owner reads back as an account SID.
TEST_F(KernelFiles, SecurityDescriptorsGiveNewFilesTheirMode)
{
    // With an empty umask the host takes nothing away from a requested mode, so the bits checked
    // below have to come from the descriptor. The umask belongs to the whole process, so the old
    // value is put back after the table.
    mode_t old = ::umask(0);
    struct Case {
        const char16_t* sddl;
        mode_t folder, file;
    };
    // The first row grants the system and the administrators alone, and group and others get
    // nothing. In the second, GR for everyone gives them 4 on the file and 5 on the folder, which
    // needs the extra bit to be entered. In the third, GX puts that bit on the file too, hence
    // 0655.
    const Case cases[] = {
        {u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", 0700, 0600},
        {u"D:(A;;FA;;;SY)(A;;GR;;;WD)", 0755, 0644},
        {u"D:(A;;GRGW;;;BA)(A;;GRGX;;;BU)", 0755, 0655},
    };
    int n = 0;
    for (const Case& t : cases) {
        SCOPED_TRACE(tw::narrow(t.sddl));
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(t.sddl, SDDL_REVISION_1, &sd, nullptr));
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        std::u16string folder = u"C:\\sd" + tw::widen(std::to_string(n++));
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), &sa));
        HANDLE h = CreateFileW((folder + u"\\f").c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
        struct stat st {};
        // Dropping the first three characters, C:\, turns C:\sd0 into sd0, the name below the host
        // folder.
        ASSERT_EQ(::stat((c + "/" + tw::narrow(folder.substr(3))).c_str(), &st), 0);
        // The mask removes the file type and keeps the permission, set-id and sticky bits, so a
        // stray special bit would fail as well.
        EXPECT_EQ(st.st_mode & 07777, t.folder);
        ASSERT_EQ(::stat((c + "/" + tw::narrow(folder.substr(3)) + "/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, t.file);
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR got = nullptr;
        ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                        nullptr, nullptr, &got),
                  DWORD(ERROR_SUCCESS));
        BYTE mine[28];
        // The expected owner is the effective user of the process. The first row names BA as owner
        // in its text, and even there the folder reads back as belonging to this account.
        tw::writeAccountSid(::geteuid(), mine);
        EXPECT_TRUE(EqualSid(owner, mine));
        // The owner pointer refers into this descriptor, so it is freed only after the comparison.
        LocalFree(got);
        LocalFree(sd);
    }
    ::umask(old);
    // Text the layer does not know is refused, never taken as "no rule".
    for (const char16_t* bad : {u"D:(D;;FA;;;WD)", u"O:XXD:(A;;FA;;;SY)", u"D:(A;;ZZ;;;SY)", u"D:(A;;FA;;;S-1-5-7)",
                                u"D:(A;;FA;;SY)"}) {
        SCOPED_TRACE(tw::narrow(bad));
        PSECURITY_DESCRIPTOR sd = nullptr;
        // Each text has one thing wrong: a deny entry, an unknown owner, an unknown right, an
        // account SID that is not accepted, and an entry with five fields instead of six. Ignoring
        // such a part could produce a wider mode than the text asks for.
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(bad, SDDL_REVISION_1, &sd, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
}

}  // namespace
