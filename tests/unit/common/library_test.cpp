// LoadLibrary and friends: where a library is found, and the errors when it
// or one of its entry points is not there.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "common_machine.h"

namespace {

TEST(CommonLibrary, FoundInSystem32ByName)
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
        // Clears the error left by the previous case, so that the check after a failed load sees
        // only what this load set.
        SetLastError(0);
        HMODULE h = LoadLibraryW(c.name);
        EXPECT_EQ(h != nullptr, c.found);
        if (!h) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
            continue;
        }
        EXPECT_NE(GetProcAddress(h, "gzopen"), nullptr);
        // GetModuleHandleW adds no reference, so the one FreeLibrary below still balances the
        // load.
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
    // The earlier load was released before the link was removed, so this call has to look for the
    // file again.
    EXPECT_EQ(LoadLibraryW(u"dbghelp.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    // A null name means the running program itself, which has a handle whatever libraries are
    // present.
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
}

TEST(CommonLibrary, EntryPointSeesAttachAndDetach)
{
    twtest::CommonMachine machine;
    std::filesystem::create_directories(machine.hostC("lib"));
    std::filesystem::create_symlink(TW_PROBE_DLL_PATH, machine.hostC("lib/probe.dll"));
    const std::string log = machine.hostC("lib/calls");
    // Set before the first load, because the attach call is already expected in the log.
    setenv("TW_PROBE_DLL_LOG", log.c_str(), 1);

    HMODULE first = LoadLibraryW(u"C:\\lib\\probe.dll");
    ASSERT_NE(first, nullptr);
    // Another case and no extension still name the same module, so this adds a second reference
    // instead of a second copy.
    HMODULE second = LoadLibraryW(u"C:\\LIB\\PROBE");
    EXPECT_EQ(second, first);
    typedef int (*AnswerFn)();
    AnswerFn answer = reinterpret_cast<AnswerFn>(reinterpret_cast<void*>(GetProcAddress(first, "ProbeAnswer")));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(twtest::ReadFileBytes(log), "1\n");  // attached once
    // The count goes from 2 to 1 here and to 0 with the next FreeLibrary. Only that last release
    // runs the detach call, which logs the 0.
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_EQ(twtest::ReadFileBytes(log), "1\n");  // still referenced
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(twtest::ReadFileBytes(log), "1\n0\n");
    // The module is gone, so its old handle must be refused and not counted down again.
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    // An entry point that says no fails the load.
    setenv("TW_PROBE_DLL_REFUSE", "1", 1);
    // After the refusal the module must not stay registered either, hence the handle lookup below.
    EXPECT_EQ(LoadLibraryW(u"C:\\lib\\probe.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(GetModuleHandleW(u"probe.dll"), nullptr);
    // The environment belongs to the whole process, so leftover values would reach later tests
    // that load the probe.
    unsetenv("TW_PROBE_DLL_REFUSE");
    unsetenv("TW_PROBE_DLL_LOG");
}

}  // namespace
