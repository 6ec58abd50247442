// A process pointed at its machine with tw::useMachine, not through its
// environment: what it starts is on the same machine unless the caller's
// environment block names another.
#include <windows.h>

#include <filesystem>
#include <string>

#include "machine_fixture.h"

namespace {

using MachineChoice = MachineTest;

TEST_F(MachineChoice, ChildrenAreOnTheChosenMachine)
{
    // Whatever TW_MACHINE the environment holds (none under ctest) is not this machine.
    std::filesystem::create_symlink("/bin/sh", machine + "/drive_c/sh.exe");
    struct Case {
        const char* name;
        const char16_t* block;  // nullptr: the caller's environment
        std::string want;
    } cases[] = {
        {"caller's environment", nullptr, machine},
        {"block without it", u"A=1\0", machine},
        {"block that names one", u"TW_MACHINE=/elsewhere\0", "/elsewhere"},
    };
    for (auto& c : cases) {
        std::u16string line = u"C:\\sh.exe -c \"echo $TW_MACHINE > '" + std::u16string(machine.begin(), machine.end())
                              + u"/drive_c/out'\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                   const_cast<char16_t*>(c.block), nullptr, &si, &pi))
            << c.name << " " << GetLastError();
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0) << c.name;
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        EXPECT_EQ(readFile(machine + "/drive_c/out"), c.want + "\n") << c.name;
    }
}

}  // namespace
