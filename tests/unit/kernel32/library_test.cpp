// LoadLibrary and friends: where a library is found, the errors when it or
// one of its entry points is not there, and the machine a library that carries
// its own copy of the layer works on.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj_core.h>

#include <filesystem>
#include <string>

#include "library_machine.h"
#include "test_machine.h"

namespace {

using twtest::LibraryMachine;

TEST(Library, FoundInSystem32ByName)
{
    LibraryMachine machine;
    struct Case {
        const char16_t* name;
        bool found;
    } cases[] = {
        {u"zlibwapi.dll", true},
        {u"ZLIBWAPI.DLL", true},  // names compare without case
        {u"zlibwapi", true},      // ".dll" is implied
        {u"C:\\Windows\\system32\\zlibwapi.dll", true},
        {u"nothere.dll", false},
        {u"C:\\Windows\\nothere.dll", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::filesystem::path(std::u16string(c.name)).string());
        SetLastError(0);
        HMODULE h = LoadLibraryW(c.name);
        EXPECT_EQ(h != nullptr, c.found);
        if (!h) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
            continue;
        }
        EXPECT_NE(GetProcAddress(h, "gzopen"), nullptr);
        EXPECT_EQ(GetModuleHandleW(u"zlibwapi.dll"), h);
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(h, "noSuchEntry"), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
        EXPECT_TRUE(FreeLibrary(h));
    }
    HMODULE a = LoadLibraryA("dbghelp.dll");
    ASSERT_NE(a, nullptr);
    EXPECT_NE(GetProcAddress(a, "MiniDumpWriteDump"), nullptr);
    EXPECT_TRUE(FreeLibrary(a));

    // A removed link is a missing library.
    machine.removeLibrary("dbghelp.dll");
    EXPECT_EQ(LoadLibraryW(u"dbghelp.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
}

TEST(Library, EntryPointSeesAttachAndDetach)
{
    LibraryMachine machine;
    std::filesystem::create_directories(machine.hostC("lib"));
    std::filesystem::create_symlink(TW_PROBE_DLL_PATH, machine.hostC("lib/probe.dll"));
    const std::string log = machine.hostC("lib/calls");
    setenv("TW_PROBE_DLL_LOG", log.c_str(), 1);

    HMODULE first = LoadLibraryW(u"C:\\lib\\probe.dll");
    ASSERT_NE(first, nullptr);
    HMODULE second = LoadLibraryW(u"C:\\LIB\\PROBE");
    EXPECT_EQ(second, first);
    typedef int (*AnswerFn)();
    AnswerFn answer = reinterpret_cast<AnswerFn>(reinterpret_cast<void*>(GetProcAddress(first, "ProbeAnswer")));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(twtest::ReadFile(log), "1\n");  // attached once
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_EQ(twtest::ReadFile(log), "1\n");  // still referenced
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(twtest::ReadFile(log), "1\n0\n");
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    // An entry point that says no fails the load.
    setenv("TW_PROBE_DLL_REFUSE", "1", 1);
    EXPECT_EQ(LoadLibraryW(u"C:\\lib\\probe.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(GetModuleHandleW(u"probe.dll"), nullptr);
    unsetenv("TW_PROBE_DLL_REFUSE");
    unsetenv("TW_PROBE_DLL_LOG");
}

TEST(Library, LibraryWithItsOwnLayerWorksOnTheProgramsMachine)
{
    // zlibwapi.dll carries its own copy of the layer, which maps the DOS
    // paths handed to gzopen: they must land on the machine this program
    // chose, not on $TW_MACHINE's (none under ctest), also after it moves.
    typedef void* (*GzOpen)(const char*, const char*);
    typedef int (*GzPuts)(void*, const char*);
    typedef int (*GzClose)(void*);
    LibraryMachine first;
    HMODULE zlib = LoadLibraryW(u"zlibwapi.dll");
    ASSERT_NE(zlib, nullptr);
    auto open = reinterpret_cast<GzOpen>(reinterpret_cast<void*>(GetProcAddress(zlib, "gzopen")));
    auto puts = reinterpret_cast<GzPuts>(reinterpret_cast<void*>(GetProcAddress(zlib, "gzputs")));
    auto close = reinterpret_cast<GzClose>(reinterpret_cast<void*>(GetProcAddress(zlib, "gzclose")));
    ASSERT_TRUE(open && puts && close);
    auto writeOn = [&](const char* dosPath) {
        void* gz = open(dosPath, "wb");
        if (!gz) return false;
        puts(gz, "x");
        return close(gz) == 0;
    };
    EXPECT_TRUE(writeOn("C:\\first.gz"));
    EXPECT_TRUE(std::filesystem::exists(first.hostC("first.gz")));

    // shell32.dll the same: the folder settings it writes land on the
    // program's machine.
    std::filesystem::create_symlink(TW_SHELL32DLL_PATH, first.system32() + "/shell32.dll");
    std::filesystem::create_directories(first.hostC("Folder"));
    HMODULE shell = LoadLibraryW(u"shell32.dll");
    ASSERT_NE(shell, nullptr);
    typedef HRESULT(WINAPI * SetSettings)(LPSHFOLDERCUSTOMSETTINGS, LPCWSTR, DWORD);
    auto set = reinterpret_cast<SetSettings>(reinterpret_cast<void*>(GetProcAddress(shell, "SHGetSetFolderCustomSettings")));
    ASSERT_NE(set, nullptr);
    char16_t tip[] = u"kept here";
    SHFOLDERCUSTOMSETTINGS fcs{};
    fcs.dwSize = sizeof fcs;
    fcs.dwMask = FCSM_INFOTIP;
    fcs.pszInfoTip = tip;
    EXPECT_EQ(set(&fcs, u"C:\\Folder", FCS_FORCEWRITE), S_OK);
    EXPECT_NE(twtest::ReadFile(first.hostC("Folder/desktop.ini")).find("InfoTip=kept here"), std::string::npos);
    EXPECT_TRUE(FreeLibrary(shell));

    {
        twtest::ScratchMachine second("tw-library-second");
        EXPECT_TRUE(writeOn("C:\\second.gz"));
        EXPECT_TRUE(std::filesystem::exists(second.hostC("second.gz")));
        EXPECT_FALSE(std::filesystem::exists(first.hostC("second.gz")));
    }
    EXPECT_TRUE(FreeLibrary(zlib));
}

}  // namespace
