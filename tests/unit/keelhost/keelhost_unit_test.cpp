// keelhost's mode selection and configuration, in-process against a private
// machine registry.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "Service.h"
#include "ServiceEntry.h"
#include "globals.h"
#include "scratch_machine.h"
#include "tw/text.h"

namespace {

// The slash is part of what is searched for. "/uninstall" does not contain "/install", because
// "un" stands between, but "x/installer" does. When both switches are present, install wins even
// if it comes second.
TEST(KeelhostMode, SwitchesAreFoundAsSubstringsInAnyCase)
{
    struct {
        const char16_t* line;
        ProcessMode mode;
    } cases[] = {
        {u"/install", ProcessMode::Install},
        {u"/INSTALL", ProcessMode::Install},
        {u"-q /InStAlL now", ProcessMode::Install},
        {u"x/installer", ProcessMode::Install},
        {u"/uninstall /install", ProcessMode::Install},
        {u"/UNINSTALL", ProcessMode::Uninstall},
        {u"", ProcessMode::Service},
        {u"/instal", ProcessMode::Service},
        {u"\\install", ProcessMode::Service},
    };
    for (const auto& c : cases) {
        // c.line points to constant text, so SelectMode is given a writable copy.
        std::u16string line = c.line;
        EXPECT_EQ(SelectMode(line.data()), c.mode) << tw::narrow(c.line);
    }
}

// Outside the service control manager the status reports go nowhere; what
// the handler answers and the stop signal are what count.
TEST(KeelhostControlHandler, StopsOnStopShutdownAndPreShutdownOnly)
{
    struct {
        DWORD control;
        DWORD result;
        bool stops;
    } cases[] = {
        {SERVICE_CONTROL_INTERROGATE, NO_ERROR, false},
        {SERVICE_CONTROL_SESSIONCHANGE, NO_ERROR, false},
        {SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED, false},
        {SERVICE_CONTROL_CONTINUE, ERROR_CALL_NOT_IMPLEMENTED, false},
        {0x80, ERROR_CALL_NOT_IMPLEMENTED, false},  // a user-defined control
        {SERVICE_CONTROL_STOP, NO_ERROR, true},
        {SERVICE_CONTROL_SHUTDOWN, NO_ERROR, true},
        {SERVICE_CONTROL_PRESHUTDOWN, NO_ERROR, true},
    };
    for (const auto& c : cases) {
        // The handler signals this global, so it must exist before the call. It is a manual-reset
        // event: the wait below does not consume the signal, and the repeated request meets an
        // event that is still set.
        StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        EXPECT_EQ(ServiceCtrlHandler(c.control, 0, nullptr, nullptr), c.result) << c.control;
        // A zero timeout polls the event, so cases that must not stop do not delay the test.
        EXPECT_EQ(WaitForSingleObject(StopEvent, 0) == WAIT_OBJECT_0, c.stops) << c.control;
        if (c.stops) {  // a second request while stopping changes nothing
            EXPECT_EQ(ServiceCtrlHandler(c.control, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
        }
        CloseHandle(StopEvent);
        StopEvent = nullptr;
    }
}

// Each test case runs in a process of its own (tests are discovered per case),
// so the machine folder can be chosen before the registry is first touched.
class KeelhostConfiguration : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "writing HKLM needs root";
        scratch_.emplace("twconfig", twtest::ScratchMachine::Layout::Empty);
        dir_ = scratch_->dir();
    }
    // Runs after a skipped SetUp too, where the optional is empty and the pointers may be null;
    // both are harmless here. The four strings are arrays owned by these globals, and clearing
    // them keeps one load from leaking into the next.
    void TearDown() override
    {
        scratch_.reset();
        for (LPWSTR* s : {&installFolder, &settingsFolder, &databaseFolder, &engineCommand}) {
            delete[] *s;
            *s = nullptr;
        }
    }
    // Opens the product key, creating it if it is absent, in the 32-bit registry view unless told
    // otherwise. The caller closes the key.
    static HKEY Key(REGSAM view = KEY_WOW64_32KEY)
    {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TWZaveduVoreva", 0, nullptr, 0,
                                  KEY_ALL_ACCESS | view, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
    // Registry sizes are in bytes: "engine" is stored as 14 bytes with its NUL and as 12 without
    // it.
    static void Set(HKEY key, const char16_t* name, std::u16string value, bool withNul = true)
    {
        DWORD bytes = static_cast<DWORD>((value.size() + (withNul ? 1 : 0)) * sizeof(char16_t));
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes),
                  ERROR_SUCCESS);
    }
    // Optional, so that the folder is made in SetUp after the check for root, not when the fixture
    // is constructed.
    std::optional<twtest::ScratchMachine> scratch_;
    std::string dir_;
};

TEST_F(KeelhostConfiguration, FoldersFollowTheInstallValueAsStored)
{
    HKEY key = Key();
    Set(key, u"command", u"\"C:\\Engine\\run.exe\" -x", false);  // stored without its NUL
    Set(key, u"install", u"C:\\X\\");
    DWORD odd = 7;
    // A one-byte binary value under this name must not make the load fail.
    RegSetValueExW(key, u"writelogs", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&odd), 1);
    RegCloseKey(key);

    ASSERT_EQ(LoadConfiguration(), 0);
    EXPECT_EQ(tw::narrow(engineCommand), "\"C:\\Engine\\run.exe\" -x");
    EXPECT_EQ(tw::narrow(installFolder), "C:\\X\\");
    // The stored folder is used unchanged and "\settings" is appended, so the trailing backslash
    // of "C:\X\" results in two in a row.
    EXPECT_EQ(tw::narrow(settingsFolder), "C:\\X\\\\settings");
    EXPECT_EQ(tw::narrow(databaseFolder), "C:\\X\\\\settings\\database");
}

TEST_F(KeelhostConfiguration, WithoutInstallTheExecutablesFolderIsUsed)
{
    HKEY key = Key();
    Set(key, u"command", u"engine");
    RegCloseKey(key);

    WCHAR exe[4096] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, exe, 4096), 0u);
    std::string expected = tw::narrow(exe);
    // Cuts from the last backslash onwards, so "C:\a\b.exe" would leave "C:\a" and just one
    // backslash precedes "settings".
    expected.erase(expected.rfind('\\'));

    ASSERT_EQ(LoadConfiguration(), 0);
    EXPECT_EQ(tw::narrow(installFolder), expected);
    EXPECT_EQ(tw::narrow(databaseFolder), expected + "\\settings\\database");
}

TEST_F(KeelhostConfiguration, MissingKeyOrCommandIsResultTwo)
{
    // Has to come before the first call to Key, which would create the key.
    EXPECT_EQ(LoadConfiguration(), 2);  // no key at all

    HKEY native = Key(KEY_WOW64_64KEY);  // the native view is not where the product key lives
    Set(native, u"command", u"engine");
    RegCloseKey(native);
    EXPECT_EQ(LoadConfiguration(), 2);

    // Creates the key in the 32-bit view for the first time in this test, so what is missing now
    // is the value and no longer the key.
    HKEY key = Key();
    Set(key, u"install", u"C:\\X");
    RegCloseKey(key);
    EXPECT_EQ(LoadConfiguration(), 2);  // key without "command"
}

}  // namespace
