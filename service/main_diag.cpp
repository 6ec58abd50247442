// The diagnostic build's entry: the service's startup and shutdown run in an
// ordinary windowed program started by hand, with the diagnostic log on.
// A message box waits first, so that a debugger can be attached; the window
// then runs until File > Exit (or Ctrl+C on a console, which closes it).
#include "Service.h"
#include "crashdump.h"
#include "diaglog.h"
#include "globals.h"
#include "resource.h"

namespace {

// One thread starts the service, pumps the window's messages and shuts the service down, so
// ServiceShutdown runs only after the loop has ended. The ways out meet in WM_DESTROY: the menu
// destroys the window directly, a console control posts WM_CLOSE, and PostQuitMessage then ends
// the loop. mainWindow is shared with the console handler's thread and tells it whether there is a
// window to close.
const int MaxLoadString = 100;
HINSTANCE instance;
HWND mainWindow;

// The system calls this on a thread of its own, and a window can be destroyed only by the thread
// that created it; the posted WM_CLOSE reaches DefWindowProcW there, which destroys it.
BOOL WINAPI OnConsoleControl(DWORD)
{
    if (mainWindow) PostMessageW(mainWindow, WM_CLOSE, 0, 0);
    else SetEvent(StopEvent);
    // TRUE keeps the default handler from ending the process before the shutdown has run.
    return TRUE;
}

INT_PTR CALLBACK About(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
        break;
    }
    return FALSE;
}

LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDM_ABOUT:
            DialogBoxW(instance, MAKEINTRESOURCEW(IDD_ABOUTBOX), window, About);
            return 0;
        case IDM_EXIT:
            DestroyWindow(window);
            return 0;
        }
        break;
    case WM_DESTROY:
        // A console control that comes during the shutdown now sets StopEvent instead of posting
        // to a dead window.
        mainWindow = nullptr;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

ATOM RegisterWindowClass(const WCHAR* className)
{
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_SERVICE));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A system colour is passed as its index plus one, here 5 + 1 = 6, so that index 0 is not
    // taken for a null brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszMenuName = MAKEINTRESOURCEW(IDC_SERVICE);
    wc.lpszClassName = className;
    wc.hIconSm = LoadIconW(instance, MAKEINTRESOURCEW(IDI_SMALL));
    return RegisterClassExW(&wc);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int nCmdShow)
{
    SetUnhandledExceptionFilter(CrashFilter);
    DiagLogSwitchOn();
    // Manual reset, initially unset; it must exist before the handler below can signal it.
    StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    instance = hInstance;

    MessageBoxW(nullptr, TEXT("Stop"), TEXT("Waiting..."), MB_OK);
    ServiceStartup();

    WCHAR title[MaxLoadString], className[MaxLoadString];
    LoadStringW(hInstance, IDS_APP_TITLE, title, MaxLoadString);
    LoadStringW(hInstance, IDC_SERVICE, className, MaxLoadString);
    RegisterWindowClass(className);
    mainWindow = CreateWindowW(className, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, nullptr,
                               nullptr, hInstance, nullptr);
    int code = 0;
    if (mainWindow) {
        ShowWindow(mainWindow, nCmdShow);
        UpdateWindow(mainWindow);
        HACCEL accelerators = LoadAcceleratorsW(hInstance, MAKEINTRESOURCEW(IDC_SERVICE));
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0)) {
            if (!TranslateAcceleratorW(msg.hwnd, accelerators, &msg)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        code = static_cast<int>(msg.wParam);
    }
    ServiceShutdown();
    DiagLogClose();
    return code;
}
