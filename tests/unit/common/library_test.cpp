// LoadLibrary and friends: where a library is found, and the errors when it
// or one of its entry points is not there.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "common_machine.h"

namespace {

TEST(Library, FoundInSystem32ByName)
{
    twtest::CommonMachine machine;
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

}  // namespace
