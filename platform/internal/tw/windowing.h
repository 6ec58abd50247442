// The window manager of the layer over Qt: what shell32 and the tests need to
// see of user32's objects. Layer-internal.
//
// Windows and their message queues live on the thread that created them; the
// queue of a thread is drained by Qt's event loop (a program built on Qt) or
// by GetMessageW (a program with its own message loop), never both at once.
#pragma once

#include <functional>
#include <string>

#include <QIcon>
#include <QImage>

#include "../../include/winuser.h"

class QWidget;

namespace tw {

// The Qt application every window on screen needs, created on first use
// when the program made none (a Win32 program with its own message loop).
// False when there is no desktop to show anything on (no display): windows
// then exist without a picture, and boxes and dialogs fail.
bool ensureGuiApplication();

// The picture behind an icon handle; a null icon for 0 or an unknown handle.
QIcon iconPicture(HICON icon);
// A new icon handle for a picture (DestroyIcon frees it).
HICON makeIcon(const QImage& picture);

// The title of a window ("" for an unknown one).
std::u16string windowTitle(HWND hwnd);
// The on-screen widget of a window that has one (overlapped windows), else null.
QWidget* windowWidget(HWND hwnd);
// Every top-level window of this process, in creation order.
void forEachTopLevelWindow(const std::function<void(HWND)>& visit);

// A window that stands for something outside the process (the taskbar): it
// has a class and a title, is found by FindWindow, and answers
// GetWindowRect with `rect()`; its procedure is DefWindowProcW.
HWND makeProxyWindow(const std::u16string& className, const std::function<RECT()>& rect);

// Asked by FindWindow before it looks, with the class name it looks for, so
// that the part of the layer that stands for an outside window (the shell's
// taskbar) can bring it up to date first.
void setFindWindowHook(void (*hook)(const std::u16string& className));

}  // namespace tw
