// The Qt application behind every window, the cursor position and the
// system settings the programs change.
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tw/object.h"
#include "tw/windowing.h"

bool tw::ensureGuiApplication()
{
    if (QCoreApplication::instance()) return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) return false;
    // A Win32 program has no argv for Qt: give it the program's own name.
    static std::string name;
    {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::getline(in, name, '\0');
    }
    if (name.empty()) name = "program";
    static int argc = 1;
    static char* argv[] = {name.data(), nullptr};
    // Kept for the rest of the process, as the system keeps a GUI thread's state.
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    return true;
}

BOOL WINAPI GetCursorPos(LPPOINT lpPoint)
{
    if (!lpPoint) {
        tw::setLastError(ERROR_NOACCESS);
        return FALSE;
    }
    // Without a display there is no pointer to ask.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()) || QGuiApplication::platformName() == "offscreen" ||
        QGuiApplication::platformName() == "minimal") {
        tw::setLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    QPoint p = QCursor::pos();
    lpPoint->x = p.x();
    lpPoint->y = p.y();
    return TRUE;
}

BOOL WINAPI SystemParametersInfoW(UINT uiAction, UINT, PVOID, UINT fWinIni)
{
    switch (uiAction) {
    case SPI_SETICONS:
        // The icons are reloaded from the settings; with SPIF_SENDCHANGE the
        // top-level windows hear of it.
        if (fWinIni & SPIF_SENDCHANGE) PostMessageW(HWND_BROADCAST, WM_SETTINGCHANGE, SPI_SETICONS, 0);
        return TRUE;
    default:
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

BOOL WINAPI SystemParametersInfoA(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni)
{
    return SystemParametersInfoW(uiAction, uiParam, pvParam, fWinIni);
}
