// DOS paths, host paths, device names and drives of the machine.
#include <windows.h>

#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "test_machine.h"
#include "tw/paths.h"
#include "tw/text.h"

namespace {

// Checks how DOS paths, host paths and device names turn into one another, and what the drive
// queries say of the same machine. Each test starts from one layout: C: is the machine's own
// drive_c, D: links to a folder outside the machine, and E: links to nothing. Expected host paths
// are built on c and d, the resolved roots of the two live drives. Some tests change the machine
// through setConf or a link under dosdevices and ask again in the same process, so the answers
// have to follow the change.
class KernelPaths : public MachineTest {
protected:
    void SetUp() override
    {
        // Runs first: it creates the scratch machine and fills in machine and root, which the
        // lines below build on.
        MachineTest::SetUp();
        // Resolved, because translation gives the link's target and the tests compare plain
        // strings: D:\x becomes d + "/x", not a path through dosdevices.
        c = std::filesystem::canonical(machine + "/drive_c").string();
        d = std::filesystem::canonical(addDrive('d', "data")).string();
        ASSERT_EQ(symlink((root + "/gone").c_str(), (machine + "/dosdevices/e:").c_str()), 0);  // dangling
        // The mixed case matters: rows that ask for windows\SYSTEM32 must come back spelled as on
        // disk.
        std::filesystem::create_directories(c + "/Windows/System32");
    }
    std::string c, d;
};

TEST_F(KernelPaths, DosToHost)
{
    // Its spelling differs from both rows that ask for it, KERNEL32.DLL and kernel32.dll, so they
    // pass only if the name is read from the disk.
    std::ofstream(c + "/Windows/System32/Kernel32.dll") << "x";
    struct Case { const char16_t* dos; std::string host; DWORD error; };
    // A row has either a host path and error 0, or an error and an empty host. Volume numbers
    // follow the letters, C: being 3 and D: 4, and HarddiskVolume30 must not be read as volume 3
    // with a tail. Names that are not on disk keep the caller's spelling: in
    // C:\WINDOWS\gone\new.txt only Windows is corrected.
    const std::vector<Case> cases = {
        {u"C:\\a\\b", c + "/a/b", 0},
        {u"c:/a/b", c + "/a/b", 0},
        {u"C:", c, 0},
        {u"C:\\", c, 0},
        {u"\\\\?\\C:\\a", c + "/a", 0},
        {u"\\\\.\\c:\\a", c + "/a", 0},
        {u"C:\\a\\.\\b\\", c + "/a/b", 0},
        {u"C:\\a\\..\\..\\..\\x", c + "/x", 0},  // ".." stops at the drive's root
        {u"C:\\windows\\SYSTEM32\\new.txt", c + "/Windows/System32/new.txt", 0},  // names without case
        {u"C:\\Windows\\System32\\KERNEL32.DLL", c + "/Windows/System32/Kernel32.dll", 0},  // the last name only
        {u"C:\\WINDOWS\\gone\\new.txt", c + "/Windows/gone/new.txt", 0},  // a missing folder on the way
        {u"C:\\Windows\\System32\\kernel32.dll\\x", c + "/Windows/System32/Kernel32.dll/x", 0},  // below a file
        {u"D:\\x\\y", d + "/x/y", 0},
        {u"\\Device\\HarddiskVolume3\\a", c + "/a", 0},
        {u"\\device\\harddiskvolume4", d, 0},
        {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume4\\y", d + "/y", 0},
        {u"Z:\\usr\\bin", "/usr/bin", 0},  // the stand-in Z: for the host's root
        {u"\\\\?\\unix\\usr\\lib", "/usr/lib", 0},
        {u"Q:\\x", "", ERROR_PATH_NOT_FOUND},
        {u"E:\\x", "", ERROR_PATH_NOT_FOUND},
        {u"\\Device\\HarddiskVolume30\\a", "", ERROR_PATH_NOT_FOUND},
        {u"\\\\server\\share\\x", "", ERROR_BAD_NETPATH},
        {u"\\\\?\\UNC\\server\\share", "", ERROR_BAD_NETPATH},
        {u"\\??\\C:\\k", c + "/k", 0},
        {u"C:\\a.txt:stream", "", ERROR_INVALID_NAME},
        {u"\\Device\\HarddiskVolume3\\a:s", "", ERROR_INVALID_NAME},
        {u"\\\\?\\Volume{12345678-0000-0000-0000-000000000000}\\a", "", ERROR_INVALID_NAME},
        {u"", "", ERROR_INVALID_NAME},
    };
    for (const Case& k : cases) {
        // Cleared for each row, since neighbours such as Q: and E: expect the same code and a
        // stale one would pass.
        SetLastError(0);
        auto host = tw::dosToHost(k.dos);
        if (k.error) {
            EXPECT_FALSE(host) << tw::narrow(k.dos);
            EXPECT_EQ(GetLastError(), k.error) << tw::narrow(k.dos);
        } else {
            // Has to stop the test on failure, because the next line dereferences the result.
            ASSERT_TRUE(host) << tw::narrow(k.dos);
            EXPECT_EQ(*host, k.host) << tw::narrow(k.dos);
        }
    }
}

TEST_F(KernelPaths, HostToDosAndRelativePaths)
{
    struct Case { std::string host; const char16_t* dos; };
    // A drive's root gets a backslash with or without the host's trailing slash, while other paths
    // get none. What lies on no drive falls to Z:.
    const std::vector<Case> cases = {
        {c + "/a/b", u"C:\\a\\b"},
        {c, u"C:\\"},
        {c + "/", u"C:\\"},
        {d + "/x", u"D:\\x"},
        {machine + "/dosdevices/c:/a", u"C:\\a"},  // through the drive link itself
        {"/usr/bin/env", u"Z:\\usr\\bin\\env"},
        {"/", u"Z:\\"},
    };
    for (const Case& k : cases) EXPECT_EQ(tw::hostToDos(k.host), k.dos) << k.host;

    std::filesystem::create_directories(c + "/work/sub");
    // Relative names are taken from the host process's working directory, so moving it here moves
    // the DOS one too. The fixture's TearDown moves it back before the scratch folder goes.
    std::filesystem::current_path(c + "/work");
    EXPECT_EQ(*tw::fullDosPath(u"sub\\f.txt"), u"C:\\work\\sub\\f.txt");
    EXPECT_EQ(*tw::fullDosPath(u"..\\x"), u"C:\\x");
    // A leading backslash without a letter means the root of the current drive, here C:, not of
    // the host.
    EXPECT_EQ(*tw::fullDosPath(u"\\top"), u"C:\\top");
    // The prefix stays, while the letter is raised and the slash turned.
    EXPECT_EQ(*tw::fullDosPath(u"\\\\?\\d:/q"), u"\\\\?\\D:\\q");
    EXPECT_EQ(*tw::dosToHost(u"sub"), c + "/work/sub");

    WCHAR buf[MAX_PATH];
    LPWSTR part = nullptr;
    EXPECT_EQ(GetFullPathNameW(u"sub\\f.txt", MAX_PATH, buf, &part), 17u);
    EXPECT_EQ(std::u16string(buf), u"C:\\work\\sub\\f.txt");
    EXPECT_EQ(std::u16string(part), u"f.txt");
    EXPECT_EQ(GetFullPathNameW(u"sub\\f.txt", 5, buf, nullptr), 18u);  // size needed, NUL included
    EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buf), 7u);
    EXPECT_EQ(std::u16string(buf), u"C:\\work");
    ASSERT_TRUE(SetCurrentDirectoryW(u"D:\\"));
    EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buf), 3u);
    EXPECT_EQ(std::u16string(buf), u"D:\\");
}

TEST_F(KernelPaths, DeviceNamesBothWays)
{
    struct Case { const char16_t* device; std::optional<std::u16string> dos; };
    // No value means that no live drive has that volume, or that the name is no device name at
    // all. A bare volume gives C: without a backslash, as nothing follows it.
    const std::vector<Case> cases = {
        {u"\\Device\\HarddiskVolume3\\a\\b", u"C:\\a\\b"},
        {u"\\Device\\HarddiskVolume3", u"C:"},
        {u"\\DEVICE\\HARDDISKVOLUME4\\x", u"D:\\x"},
        {u"\\Device\\HarddiskVolume30\\a", std::nullopt},  // a longer number is another volume
        {u"\\Device\\HarddiskVolume5", std::nullopt},      // E: has no target, so no volume
        {u"C:\\a", std::nullopt},
    };
    for (const Case& k : cases) EXPECT_EQ(tw::deviceToDos(k.device), k.dos) << tw::narrow(k.device);
    EXPECT_EQ(tw::dosToDevice(u"c:\\a\\b"), u"\\Device\\HarddiskVolume3\\a\\b");
    EXPECT_EQ(tw::dosToDevice(u"Q:\\a"), std::nullopt);

    // The machine may number a drive's volume itself.
    setConf("drive.d.volume=7\n");
    EXPECT_EQ(tw::deviceToDos(u"\\Device\\HarddiskVolume7\\x"), u"D:\\x");
    // The configured number replaces the default 4 instead of standing beside it.
    EXPECT_EQ(tw::deviceToDos(u"\\Device\\HarddiskVolume4\\x"), std::nullopt);
}

// Roots are kept between calls; whatever changes a link or a root behind the
// layer's back decides the next call: a drive link pointed elsewhere (at once
// or removed and made again), the drive's folder renamed or replaced by a
// link, a shadow copy's number given to a new snapshot, a forked child
// changing a link (parent and child both see it).
TEST_F(KernelPaths, RootsFollowEveryChangeOfTheirLinks)
{
    namespace fs = std::filesystem;
    auto folderWith = [&](const std::string& name) {
        fs::create_directories(root + "/" + name);
        writeFile(root + "/" + name + "/x", name);
        return root + "/" + name;
    };
    // What the file x names through the layer, or the error.
    auto read = [](const std::u16string& dos) {
        HANDLE h = CreateFileW(dos.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return "error " + std::to_string(GetLastError());
        char buf[64];
        DWORD got = 0;
        ReadFile(h, buf, sizeof buf, &got, nullptr);
        CloseHandle(h);
        return std::string(buf, got);
    };
    auto pointAt = [](const std::string& link, const std::string& target) {
        std::string next = link + ".new";
        ASSERT_EQ(symlink(target.c_str(), next.c_str()), 0);
        ASSERT_EQ(rename(next.c_str(), link.c_str()), 0);  // replaced at once
    };
    const std::string data = folderWith("data"), other = folderWith("other");
    const std::string driveLink = machine + "/dosdevices/d:";
    const std::u16string onD = u"D:\\x";
    ASSERT_EQ(read(onD), "data");
    ASSERT_EQ(read(onD), "data");  // from the kept root

    pointAt(driveLink, other);
    EXPECT_EQ(read(onD), "other");
    ASSERT_EQ(unlink(driveLink.c_str()), 0);
    EXPECT_EQ(read(onD), "error " + std::to_string(ERROR_PATH_NOT_FOUND));
    ASSERT_EQ(symlink(data.c_str(), driveLink.c_str()), 0);
    EXPECT_EQ(read(onD), "data");

    const DWORD driveD = 1u << 3;
    ASSERT_TRUE(GetLogicalDrives() & driveD);
    fs::rename(data, root + "/data.old");
    EXPECT_EQ(read(onD), "error " + std::to_string(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(GetLogicalDrives() & driveD);  // a link to nothing is no drive
    fs::create_directory_symlink(other, data);  // the drive's folder is now a link
    EXPECT_EQ(read(onD), "other");
    fs::remove(data);
    fs::rename(root + "/data.old", data);
    EXPECT_EQ(read(onD), "data");

    // A shadow copy's link, its number given again to another snapshot.
    fs::create_directories(machine + "/run/vss");
    const std::string shadowLink = machine + "/run/vss/HarddiskVolumeShadowCopy7";
    const std::u16string inShadow = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7\\x";
    ASSERT_EQ(symlink(folderWith("snapA").c_str(), shadowLink.c_str()), 0);
    EXPECT_EQ(read(inShadow), "snapA");
    EXPECT_EQ(read(inShadow), "snapA");
    ASSERT_EQ(unlink(shadowLink.c_str()), 0);
    EXPECT_EQ(read(inShadow), "error " + std::to_string(ERROR_PATH_NOT_FOUND));
    ASSERT_EQ(symlink(folderWith("snapB").c_str(), shadowLink.c_str()), 0);
    EXPECT_EQ(read(inShadow), "snapB");
    pointAt(shadowLink, folderWith("snapC"));
    EXPECT_EQ(read(inShadow), "snapC");

    // The child starts with the parent's kept roots and its watches.
    ASSERT_EQ(read(onD), "data");
    pid_t child = fork();
    if (child == 0) {
        bool ok = read(onD) == "data";
        pointAt(driveLink, other);
        _exit(ok && read(onD) == "other" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read(onD), "other");
    pointAt(driveLink, data);
    EXPECT_EQ(read(onD), "data");
}

TEST_F(KernelPaths, DrivesAndTheirTypes)
{
    std::vector<tw::Volume> vols = tw::listVolumes();
    // Stops here on a wrong count, as the lines below index the list.
    ASSERT_EQ(vols.size(), 2u);  // C: and D:; the dangling E: and the stand-in Z: are not drives
    EXPECT_EQ(vols[0].dosName, u"C:");
    EXPECT_EQ(vols[0].deviceName, u"\\Device\\HarddiskVolume3");
    EXPECT_EQ(vols[0].hostRoot, c);
    EXPECT_EQ(vols[1].hostRoot, d);
    // One bit per letter with A: at bit 0, so C: and D: give 4 + 8 = 12, and E: would add 16.
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3));

    WCHAR buf[64];
    // Each root takes 4 characters with its NUL, so two give 8 without the list's closing NUL. The
    // short buffer below gets 9, the size needed with that NUL.
    EXPECT_EQ(GetLogicalDriveStringsW(64, buf), 8u);
    EXPECT_EQ(std::u16string(buf, 8), std::u16string(u"C:\\\0D:\\\0", 8));
    EXPECT_EQ(GetLogicalDriveStringsW(4, buf), 9u);
    // The name has 23 characters; its own NUL and the one that closes the list make 25.
    EXPECT_EQ(QueryDosDeviceW(u"C:", buf, 64), 25u);
    EXPECT_EQ(std::u16string(buf), u"\\Device\\HarddiskVolume3");
    // A short buffer gives 0 and an error here, unlike GetLogicalDriveStringsW, which returns the
    // size needed.
    EXPECT_EQ(QueryDosDeviceW(u"C:", buf, 10), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(QueryDosDeviceW(u"Q:", buf, 64), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

    // The test folders sit on a local disk; machine.conf overrides the host's answer per drive.
    struct Case { const char* conf; UINT type; bool readOnly, remote, removable; };
    // The type cdrom brings read-only and removable with it, while readonly=1 alone leaves the
    // type fixed. The last row also has blanks around one equals sign.
    const Case cases[] = {
        {"", DRIVE_FIXED, false, false, false},
        {"drive.d.type=remote\n", DRIVE_REMOTE, false, true, false},
        {"drive.d.type=removable\n", DRIVE_REMOVABLE, false, false, true},
        {"drive.d.type=cdrom\n", DRIVE_CDROM, true, false, true},
        {"drive.d.type = fixed\ndrive.d.readonly=1\n", DRIVE_FIXED, true, false, false},
    };
    for (const Case& k : cases) {
        // Replaces the whole file, so no setting from an earlier row lingers.
        setConf(k.conf);
        auto v = tw::findVolume(u'd');
        ASSERT_TRUE(v) << k.conf;
        EXPECT_EQ(v->driveType, k.type) << k.conf;
        EXPECT_EQ(v->readOnly, k.readOnly) << k.conf;
        EXPECT_EQ(v->remote, k.remote) << k.conf;
        EXPECT_EQ(v->removable, k.removable) << k.conf;
        EXPECT_EQ(GetDriveTypeW(u"D:\\"), k.type) << k.conf;
    }
    // The last row's settings for D: are still in force and must not touch C:.
    EXPECT_EQ(GetDriveTypeW(u"C:\\"), (UINT)DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(u"c:"), (UINT)DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(u"Q:\\"), (UINT)DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(GetDriveTypeW(u"C:\\Windows"), (UINT)DRIVE_NO_ROOT_DIR);  // not a root

    DWORD serial = 0, flags = 0;
    WCHAR fs[16];
    ASSERT_TRUE(GetVolumeInformationW(u"C:\\", nullptr, 0, &serial, nullptr, &flags, fs, 16));
    EXPECT_EQ(std::u16string(fs), u"NTFS");
    EXPECT_NE(serial, 0u);
    // Nothing exists at D:\x, so the root has to come from the name alone.
    ASSERT_TRUE(GetVolumePathNameW(u"D:\\x\\y.txt", buf, 64));
    EXPECT_EQ(std::u16string(buf), u"D:\\");
}

TEST_F(KernelPaths, ReadOnlyMountShowsAsOpticalDrive)
{
    // A private mount namespace in a child, so the host's mounts stay as they are.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A new namespace may still share mount events with the host, so the whole tree is made
        // private before the tmpfs goes over D:'s folder. Exit code 77 says that this account may
        // not do one of these steps.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", d.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0)
            _exit(77);
        // The verdict travels in the exit code, because a failed EXPECT would be noted only in the
        // child's copy of the test's state.
        auto v = tw::findVolume(u'D');
        // C: is the control: the mount on D: must not change its type.
        auto c = tw::findVolume(u'C');
        bool ok = v && v->driveType == DRIVE_CDROM && v->readOnly && v->fsType == "tmpfs" && c &&
                  c->driveType == DRIVE_FIXED && !c->readOnly;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Lack of rights is a skip, not a failure; exit code 1 still fails below.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for this account";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(KernelPaths, ExecutablePathIsADosPath)
{
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string dir = std::filesystem::path(exe).parent_path().string();
    std::string name = std::filesystem::path(exe).filename().string();
    ASSERT_EQ(symlink(dir.c_str(), (machine + "/dosdevices/y:").c_str()), 0);
    std::u16string want = u"Y:\\" + tw::widen(name);

    WCHAR buf[MAX_PATH];
    // Cleared because the call is expected to leave ERROR_SUCCESS, which an older error would
    // hide.
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf, MAX_PATH), want.size());
    EXPECT_EQ(std::u16string(buf), want);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);

    // Too small: truncated and terminated, the buffer's size returned, as on Windows.
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf, 5), 5u);
    EXPECT_EQ(std::u16string(buf), want.substr(0, 4));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    char abuf[MAX_PATH];
    EXPECT_EQ(GetModuleFileNameA(nullptr, abuf, MAX_PATH), want.size());

    // A loaded library's handle names the library; the program's own handle the program.
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(dlopen(nullptr, RTLD_NOW)), buf, MAX_PATH), want.size());
    void* lib = dlopen("libm.so.6", RTLD_NOW);
    ASSERT_NE(lib, nullptr);
    DWORD n = GetModuleFileNameW(reinterpret_cast<HMODULE>(lib), buf, MAX_PATH);
    ASSERT_GT(n, 12u);
    EXPECT_EQ(std::u16string(buf).substr(0, 3), u"Z:\\");
    // Only the start of the file name is checked, since the soname may be a link to a file with a
    // longer name.
    EXPECT_NE(std::u16string(buf).find(u"\\libm"), std::u16string::npos);
    dlclose(lib);

    // Outside every drive it still has a DOS form, through the stand-in Z:.
    unlink((machine + "/dosdevices/y:").c_str());
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf, MAX_PATH), exe.size() + 2);
    EXPECT_EQ(std::u16string(buf).substr(0, 3), u"Z:\\");
}

}  // namespace

namespace {

// A program that links only kernel32 and reaches the layer through nothing
// but SQLite's open path still opens a DOS name on the machine's drive, in
// each of the forms SQLite may be handed, never as a file of that name in
// its working folder.
TEST_F(KernelPaths, SqliteOpensDosNamesInAProgramThatLinksOnlyKernel32)
{
    // An empty folder outside the drives, where a DOS name mistaken for a host name would leave
    // its file.
    const std::string cwd = root + "/cwd";
    std::filesystem::create_directories(cwd);
    struct Case {
        const char* name;
        const char* host;  // under drive D:
    } cases[] = {
        {"D:\\plain.sqlite", "plain.sqlite"},
        {"d:/forward.sqlite", "forward.sqlite"},
        {"\\\\?\\D:\\long.sqlite", "long.sqlite"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        twtest::RunResult r = twtest::Run({twtest::BuildBin("sqlite-probe"), cwd, k.name});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_TRUE(std::filesystem::exists(d + "/" + k.host));
    }
    // Checked after the loop, so a stray file from any of the three forms shows.
    EXPECT_TRUE(std::filesystem::is_empty(cwd));
}

}  // namespace
