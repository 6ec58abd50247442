// The taskbar, as the desktop has it: while a tray host owns the X tray
// selection, "Shell_TrayWnd" stands for its panel (the dock window that
// holds the tray). Its rectangle and the screen edge it sits on answer
// ABM_GETTASKBARPOS.
//
// A watch on the tray selection notices when a tray host comes up after the
// process started or after the previous one went away: that is the shell
// coming back, so the icons it held are dropped and "TaskbarCreated" is
// broadcast to the top-level windows, as Explorer does when it restarts.
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>

#include "shell_internal.h"
#include "tw/notifyarea.h"
#include "tw/text.h"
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

bool isMappedDock(Display* dpy, Window w)
{
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return false;
    Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
    Atom dock = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DOCK", False);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(dpy, w, type, 0, 16, False, XA_ATOM, &actual, &format, &count, &after, &data) == Success &&
        data) {
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == dock;
        XFree(data);
    }
    return found;
}

// The panel that holds the tray: a mapped dock window (the window manager
// may have put it in a frame, one level down), else the tray owner's window.
Window panelWindow(Display* dpy, Window owner)
{
    Window root = DefaultRootWindow(dpy), r = 0, p = 0, *kids = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(dpy, root, &r, &p, &kids, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i) {
            if (isMappedDock(dpy, kids[i])) {
                found = kids[i];
                break;
            }
            Window *sub = nullptr, r2 = 0, p2 = 0;
            unsigned int m = 0;
            if (XQueryTree(dpy, kids[i], &r2, &p2, &sub, &m)) {
                for (unsigned int j = 0; j < m && !found; ++j)
                    if (isMappedDock(dpy, sub[j])) found = kids[i];
                if (sub) XFree(sub);
            }
        }
        if (kids) XFree(kids);
    }
    return found ? found : topLevelOf(dpy, owner);
}

bool ownerRect(RECT* out)
{
    Display* dpy = display();
    if (!dpy) return false;
    Window owner = trayOwner(dpy);
    if (!owner) return false;
    Window panel = panelWindow(dpy, owner);
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, panel, &a)) return false;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy, panel, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    *out = RECT{x, y, x + a.width, y + a.height};
    return true;
}

RECT proxyRect()
{
    RECT r{0, 0, 0, 0};
    ownerRect(&r);
    return r;
}

// Which edge of the screen a bar lies against: the one it touches, the
// bottom and the top first (a bar in a corner touches two); else the nearest.
UINT edgeOf(const RECT& r)
{
    QScreen* s = QGuiApplication::primaryScreen();
    QRect screen = s ? s->geometry() : QRect(0, 0, r.right, r.bottom);
    long gaps[4];
    gaps[ABE_LEFT] = r.left - screen.left();
    gaps[ABE_TOP] = r.top - screen.top();
    gaps[ABE_RIGHT] = screen.left() + screen.width() - r.right;
    gaps[ABE_BOTTOM] = screen.top() + screen.height() - r.bottom;
    for (UINT e : {ABE_BOTTOM, ABE_TOP, ABE_LEFT, ABE_RIGHT})
        if (gaps[e] <= 0) return e;
    UINT best = ABE_BOTTOM;
    for (UINT e : {ABE_TOP, ABE_LEFT, ABE_RIGHT})
        if (gaps[e] < gaps[best]) best = e;
    return best;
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

namespace {
// A program that looks for the taskbar before it made any icon finds it too.
const bool hooked = (tw::setFindWindowHook([](const std::u16string& cls) {
    if (tw::equalsNoCase(cls, u"Shell_TrayWnd") && tw::ensureGuiApplication()) tw::shell32::watchTaskbar();
}), true);
}  // namespace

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
