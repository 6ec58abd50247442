// The taskbar, as the desktop has it: the window that holds the system tray
// (the owner of the X tray selection) stands for "Shell_TrayWnd". Its
// rectangle and the screen edge it sits on answer ABM_GETTASKBARPOS.
//
// A watch on the tray selection notices when a tray host comes up after the
// process started or after the previous one went away: that is the shell
// coming back, so the icons it held are dropped and "TaskbarCreated" is
// broadcast to the top-level windows, as Explorer does when it restarts.
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <X11/Xlib.h>

#include <atomic>

#include "shell_internal.h"
#include "tw/notifyarea.h"
#include "tw/windowing.h"

namespace {

std::atomic<int> restarts{0};
HWND trayProxy = nullptr;
Window lastOwner = 0;
bool watching = false;

Display* display()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

Window trayOwner(Display* dpy)
{
    Atom sel = XInternAtom(dpy, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy))).c_str(), False);
    return XGetSelectionOwner(dpy, sel);
}

// The tray host's top-level window: the selection owner may be a small window inside it.
Window topLevelOf(Display* dpy, Window w)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    for (int guard = 0; guard < 32; ++guard) {
        if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) break;
        if (children) XFree(children);
        if (parent == root || parent == 0) break;
        w = parent;
    }
    return w;
}

bool ownerRect(RECT* out)
{
    Display* dpy = display();
    if (!dpy) return false;
    Window owner = trayOwner(dpy);
    if (!owner) return false;
    Window top = topLevelOf(dpy, owner);
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, top, &a)) return false;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy, top, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    *out = RECT{x, y, x + a.width, y + a.height};
    return true;
}

RECT proxyRect()
{
    RECT r{0, 0, 0, 0};
    ownerRect(&r);
    return r;
}

// Which edge of the screen a bar lies against: a wide bar is at the top or
// the bottom, a tall one at the left or the right, whichever it is nearer.
UINT edgeOf(const RECT& r)
{
    QScreen* s = QGuiApplication::primaryScreen();
    QRect screen = s ? s->geometry() : QRect(0, 0, r.right, r.bottom);
    int w = r.right - r.left, h = r.bottom - r.top;
    if (w >= h) return (r.top + r.bottom) / 2 < screen.height() / 2 ? ABE_TOP : ABE_BOTTOM;
    return (r.left + r.right) / 2 < screen.width() / 2 ? ABE_LEFT : ABE_RIGHT;
}

void check()
{
    Display* dpy = display();
    if (!dpy) return;
    Window owner = trayOwner(dpy);
    if (owner && !trayProxy) trayProxy = tw::makeProxyWindow(u"Shell_TrayWnd", proxyRect);
    if (!owner && trayProxy) {
        DestroyWindow(trayProxy);
        trayProxy = nullptr;
    }
    if (owner && owner != lastOwner) {
        bool cameBack = watching;  // the first look only learns what is there
        lastOwner = owner;
        if (cameBack) {
            tw::shell32::dropAllIcons();
            restarts.fetch_add(1);
            PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(u"TaskbarCreated"), 0, 0);
        }
    }
    if (!owner) lastOwner = 0;
    watching = true;
}

}  // namespace

void tw::shell32::watchTaskbar()
{
    static bool started = false;
    if (started || !display()) return;
    started = true;
    check();
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, check);
    timer->start(250);
}

int tw::taskbarRestarts() { return restarts.load(); }

UINT_PTR WINAPI SHAppBarMessage(DWORD dwMessage, PAPPBARDATA pData)
{
    if (dwMessage != ABM_GETTASKBARPOS || !pData || !tw::ensureGuiApplication()) return 0;
    tw::shell32::watchTaskbar();
    RECT r;
    if (!ownerRect(&r)) return 0;
    pData->rc = r;
    pData->uEdge = edgeOf(r);
    pData->hWnd = trayProxy;
    return 1;
}
