// A bare window of a class the test names, run by the procedure it gives.
#pragma once

#include <windows.h>

// Registers the class the first time it is asked for and creates one window
// of it; null when either fails.
inline HWND fixtureWindow(LPCWSTR className, WNDPROC proc)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = className;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
    return CreateWindowExW(0, className, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}
