// Windows' own values: what a program keeps on its window (GWLP_USERDATA)
// and finds again in the window's procedure.
#include <gtest/gtest.h>

#include <windows.h>

#include "fixture_window.h"

namespace {

struct Owner {
    UINT lastMessage = 0;
};

LRESULT CALLBACK ownerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (auto* owner = reinterpret_cast<Owner*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
        owner->lastMessage = msg;
        return 7;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

TEST(WindowUserData, EachWindowKeepsItsOwnAndItsProcedureFindsIt)
{
    HWND a = fixtureWindow(u"UserDataFixture", ownerProc);
    HWND b = fixtureWindow(u"UserDataFixture", ownerProc);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    EXPECT_EQ(GetWindowLongPtrW(a, GWLP_USERDATA), 0);  // nothing until the program sets it
    EXPECT_EQ(SendMessageW(a, WM_USER, 0, 0), 0);
    Owner first, second;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(SetWindowLongPtrW(a, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&first)), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);  // a 0 before, not a failure
    EXPECT_EQ(SetWindowLongPtrW(b, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&second)), 0);
    EXPECT_EQ(SendMessageW(a, WM_USER + 1, 0, 0), 7);
    EXPECT_EQ(SendMessageW(b, WM_USER + 2, 0, 0), 7);
    EXPECT_EQ(first.lastMessage, (UINT)WM_USER + 1);
    EXPECT_EQ(second.lastMessage, (UINT)WM_USER + 2);
    // Setting answers the value it replaces.
    EXPECT_EQ(SetWindowLongPtrW(a, GWLP_USERDATA, 0), reinterpret_cast<LONG_PTR>(&first));
    EXPECT_EQ(GetWindowLongPtrW(a, GWLP_USERDATA), 0);

    struct Bad { HWND window; int index; DWORD error; };
    DestroyWindow(b);
    const Bad bad[] = {
        {a, -4, ERROR_INVALID_INDEX},  // the procedure's index: not kept here
        {a, 12345, ERROR_INVALID_INDEX},
        {b, GWLP_USERDATA, ERROR_INVALID_WINDOW_HANDLE},  // destroyed
        {nullptr, GWLP_USERDATA, ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const Bad& k : bad) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetWindowLongPtrW(k.window, k.index), 0) << k.index;
        EXPECT_EQ(GetLastError(), k.error) << k.index;
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(SetWindowLongPtrW(k.window, k.index, 1), 0) << k.index;
        EXPECT_EQ(GetLastError(), k.error) << k.index;
    }
    DestroyWindow(a);
}

}  // namespace
