// Window classes, windows, and the message queue of each thread, over Qt.
//
// A window is an object of this file; its handle is its address, checked
// against the table before use. Message-only and hidden windows have no
// widget; an overlapped window gets a Qt main window (title, menu bar from its
// class's menu) when it is shown. Posted messages go to the queue of the
// window's thread: a Qt event wakes that thread's event loop, which
// dispatches them, unless a GetMessageW loop of the thread takes them itself.
#include "windows_internal.h"

#include "winbase.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "tw/object.h"
#include "tw/text.h"

namespace tw::user32 {

namespace {

// Guards the class list, the window list and the registered messages. It is recursive because a
// holder may lock again: windowLong takes it and then calls Window::find, which takes it too.
std::recursive_mutex& tableMutex()
{
    static std::recursive_mutex m;
    return m;
}

// The copy in wc is shallow, so its string pointers may dangle once the caller returns. Look a
// class up by name; wc.lpszMenuName is still good when it holds an integer resource id, and
// menuName is then empty.
struct ClassInfo {
    WNDCLASSEXW wc;
    std::u16string name;
    std::u16string menuName;  // kept: lpszMenuName may point into the caller's memory
};

std::vector<ClassInfo>& classes()
{
    static std::vector<ClassInfo> list;
    return list;
}

// Windows in order of creation, from which FindWindowW returns the first match. DestroyWindow
// takes a window out before deleting it.
std::vector<Window*>& windows()
{
    static std::vector<Window*> list;
    return list;
}

// Keyed by the folded name. Entries are never removed, which keeps the ids made from the map's
// size distinct.
std::map<std::u16string, UINT>& registeredMessages()
{
    static std::map<std::u16string, UINT> m;
    return m;
}

// The result points into the vector, and a later registration may move the elements: use it only
// while tableMutex is held.
const ClassInfo* findClass(const std::u16string& name)
{
    for (const ClassInfo& c : classes())
        if (tw::equalsNoCase(c.name, name)) return &c;
    return nullptr;
}

// An integer resource id is a small number in a pointer's place and must not be read as a string;
// it gives the empty string, as null does.
std::u16string textOrEmpty(LPCWSTR s)
{
    if (!s || IS_INTRESOURCE(s)) return {};
    return std::u16string(s);
}

}  // namespace

// ---- the thread's queue -------------------------------------------------

class Waker : public QObject {
public:
    explicit Waker(MessageQueue* q) : queue_(q) {}
    bool event(QEvent* e) override
    {
        // The calls SendMessageW queues on this object arrive as another event type, so the base
        // class must get whatever is not a wake-up.
        if (e->type() != QEvent::User) return QObject::event(e);
        queue_->drainFromEventLoop();
        return true;
    }

private:
    MessageQueue* queue_;
};

// Must run on the thread the queue is for: thread_ and the waker's Qt thread affinity are both
// taken from the running thread.
MessageQueue::MessageQueue() : thread_(QThread::currentThread())
{
    waker_ = new Waker(this);
}

MessageQueue& MessageQueue::current()
{
    // Queues outlive their threads' windows: a window may be posted to while
    // its thread ends, and the message is then simply never taken.
    thread_local MessageQueue* q = new MessageQueue();
    return *q;
}

void MessageQueue::post(const MSG& m)
{
    {
        // The lock covers the insertion alone; waking the receiver needs no lock.
        std::lock_guard<std::mutex> g(m_);
        q_.push_back(m);
    }
    // Two ways to wake the owner: the condition variable for a thread sleeping in waitForMore, the
    // Qt event for one in an event loop. The first event may drain several messages, and the later
    // ones then find the queue empty.
    cv_.notify_all();
    if (QCoreApplication::instance()) QCoreApplication::postEvent(waker_, new QEvent(QEvent::User));
}

// Messages that do not pass keep their place and order. With lo and hi both 0 there is no range;
// with both 0x400 only message 0x400 passes, or WM_QUIT. With remove false the message stays
// queued.
bool MessageQueue::take(MSG* out, HWND filter, UINT lo, UINT hi, bool remove)
{
    std::lock_guard<std::mutex> g(m_);
    for (auto it = q_.begin(); it != q_.end(); ++it) {
        // WM_QUIT is a thread message: no window filter or range keeps it back.
        bool quit = it->message == WM_QUIT;
        if (!quit && filter && it->hwnd != filter) continue;
        if (!quit && (lo || hi) && (it->message < lo || it->message > hi)) continue;
        *out = *it;
        if (remove) q_.erase(it);
        return true;
    }
    return false;
}

void MessageQueue::waitForMore()
{
    // The application's thread must keep running Qt events while it waits, or its widgets would
    // freeze; the event from post() ends the wait.
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return;
    }
    std::unique_lock<std::mutex> g(m_);
    // A post between the caller's failed take and this wait notifies nobody. The 50 ms limit makes
    // the caller look again.
    cv_.wait_for(g, std::chrono::milliseconds(50));
}

void MessageQueue::drainFromEventLoop()
{
    if (ownLoops_ > 0) return;  // a GetMessageW loop of this thread takes them
    MSG m;
    // take() has released the queue's lock by the time the message is dispatched, so a window
    // procedure can post further messages; this loop picks them up too.
    while (take(&m, nullptr, 0, 0, true)) {
        // Ends the Qt loop with the exit code PostQuitMessage put in wParam. Messages behind it
        // stay queued.
        if (m.message == WM_QUIT) {
            QCoreApplication::exit(static_cast<int>(m.wParam));
            return;
        }
        DispatchMessageW(&m);
    }
}

// ---- windows --------------------------------------------------------------

class FrameWidget : public QMainWindow {
public:
    explicit FrameWidget(Window* w) : window_(w) {}
    // Called by ~Window, since the widget lives on until its deferred deletion. The event handlers
    // test for null before they use the window.
    void forget() { window_ = nullptr; }

protected:
    void closeEvent(QCloseEvent* e) override
    {
        // The window procedure decides; DefWindowProcW destroys the window.
        e->ignore();
        // DefWindowProcW may destroy the window during this call. The widget survives until
        // control is back in the event loop, because ~Window uses deleteLater.
        if (window_) SendMessageW(window_->handle(), WM_CLOSE, 0, 0);
    }
    void keyPressEvent(QKeyEvent* e) override
    {
        if (!window_) return;
        bool alt = e->modifiers() & Qt::AltModifier;
        QString text = e->text();
        UINT vk = static_cast<UINT>(e->nativeVirtualKey());
        // The key message goes in before its character, and the queue keeps that order. With Alt
        // held both are the WM_SYS kinds.
        PostMessageW(window_->handle(), alt ? WM_SYSKEYDOWN : WM_KEYDOWN, vk, 0);
        // Keys that give no text post no character message.
        if (!text.isEmpty())
            PostMessageW(window_->handle(), alt ? WM_SYSCHAR : WM_CHAR, text.at(0).unicode(), 0);
    }

private:
    Window* window_;
};

// Ties the window to the creating thread's queue, which decides where its procedure runs. The
// caller still has to add it to windows(), or no handle lookup will find it.
Window::Window(const WNDCLASSEXW& wc, std::u16string cls, std::u16string title, HWND parent)
    : proc_(wc.lpfnWndProc), className_(std::move(cls)), title_(std::move(title)),
      parent_(parent), queue_(&MessageQueue::current()), instance_(wc.hInstance)
{
}

Window::~Window()
{
    if (frame_) {
        frame_->forget();
        // Not a plain delete: the window may be destroyed from within this widget's own
        // closeEvent.
        frame_->deleteLater();
    }
}

HWND Window::handle() { return reinterpret_cast<HWND>(this); }

// The handle is only compared, never dereferenced, so a stale or foreign value gives null. The
// lock ends with the call; windowLong holds it longer to keep the window in place while it is
// used.
Window* Window::find(HWND h)
{
    std::lock_guard<std::recursive_mutex> g(tableMutex());
    for (Window* w : windows())
        if (w->handle() == h) return w;
    return nullptr;
}

// A message-only window has HWND_MESSAGE as its parent, which is not null, and so does not count.
bool Window::topLevel() const { return parent_ == nullptr; }

QWidget* Window::widget() const { return frame_; }

// The widget is made at the first show, from the title, menu and size known by then. Hiding a
// window that was never shown does nothing.
void Window::show(bool visible)
{
    if (!visible) {
        if (frame_) frame_->hide();
        return;
    }
    if (parent_ == HWND_MESSAGE) return;
    if (!frame_) {
        // Without a display the window stays without a widget, but its messages still work.
        if (!ensureGuiApplication()) return;
        frame_ = new FrameWidget(this);
        frame_->setWindowTitle(QString::fromStdU16String(title_));
        if (menu_) fillMenuBar(menu_, frame_->menuBar(), handle());
        frame_->resize(defaultWidth_, defaultHeight_);
    }
    frame_->show();
    frame_->raise();
}

void Window::setMenu(HMENU menu) { menu_ = menu; }

// Values of 0 or less keep the present size: (800, 0) on a new window gives 800 by 400.
// CW_USEDEFAULT as a height is negative and is ignored likewise.
void Window::setDefaultSize(int w, int h)
{
    if (w > 0) defaultWidth_ = w;
    if (h > 0) defaultHeight_ = h;
}

// Having this function is what makes a window a proxy: forEachTopLevelWindow, and with it a
// broadcast, passes over it, while FindWindowW still finds it.
void Window::setProxyRect(std::function<RECT()> rect) { proxyRect_ = std::move(rect); }

bool Window::rect(RECT* out) const
{
    if (proxyRect_) {
        *out = proxyRect_();
        return true;
    }
    if (!frame_) {
        *out = RECT{0, 0, 0, 0};
        return true;
    }
    // RECT's right and bottom lie just outside the window, whereas QRect::right() is the last
    // column inside. Left 100 and width 640 give 740, not 739.
    QRect g = frame_->frameGeometry();
    *out = RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
    return true;
}

// Runs on the calling thread; SendMessageW picks the right one first. No member is read after the
// procedure returns, as it may have destroyed the window.
LRESULT Window::call(UINT msg, WPARAM wp, LPARAM lp)
{
    WNDPROC proc = proc_;
    return proc ? proc(handle(), msg, wp, lp) : DefWindowProcW(handle(), msg, wp, lp);
}

}  // namespace tw::user32

using tw::user32::MessageQueue;
using tw::user32::Window;

// ---- the interface --------------------------------------------------------

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx)
{
    if (!lpwcx || lpwcx->cbSize != sizeof(WNDCLASSEXW) || !lpwcx->lpszClassName || !lpwcx->lpfnWndProc) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Held over both the search and the insertion, so two threads cannot register the same name.
    std::lock_guard<std::recursive_mutex> g(tw::user32::tableMutex());
    std::u16string name = tw::user32::textOrEmpty(lpwcx->lpszClassName);
    if (tw::user32::findClass(name)) {
        tw::setLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    tw::user32::ClassInfo info{*lpwcx, name, {}};
    if (lpwcx->lpszMenuName && !IS_INTRESOURCE(lpwcx->lpszMenuName)) info.menuName = lpwcx->lpszMenuName;
    tw::user32::classes().push_back(info);
    // Counted after the insertion: the first class gets 0xC001. 0 is kept for failure.
    return static_cast<ATOM>(0xC000 + tw::user32::classes().size());
}

HWND WINAPI CreateWindowExW(DWORD, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int, int,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID)
{
    Window* w = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(tw::user32::tableMutex());
        const tw::user32::ClassInfo* cls = tw::user32::findClass(tw::user32::textOrEmpty(lpClassName));
        if (!cls) {
            tw::setLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        w = new Window(cls->wc, cls->name, tw::user32::textOrEmpty(lpWindowName), hWndParent);
        HMENU menu = hMenu;
        // A menu given by the caller wins over the class's. An empty menuName means the class
        // named its menu by integer id, which wc still holds.
        if (!menu && cls->wc.lpszMenuName)
            menu = tw::user32::LoadMenuW(hInstance ? hInstance : cls->wc.hInstance,
                             cls->menuName.empty() ? cls->wc.lpszMenuName : cls->menuName.c_str());
        w->setMenu(menu);
        if (nWidth != CW_USEDEFAULT) w->setDefaultSize(nWidth, nHeight);
        tw::user32::windows().push_back(w);
    }
    // The window is already in the table, so its procedure can use the handle. The table lock is
    // released first: a procedure sending to another thread's window would otherwise block while
    // that thread waits for the lock.
    if (w->call(WM_CREATE, 0, 0) == -1) {
        DestroyWindow(w->handle());
        // Set after DestroyWindow, so that nothing the destruction does replaces the error.
        tw::setLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    if (dwStyle & WS_VISIBLE) w->show(true);
    return w->handle();
}

HWND tw::makeProxyWindow(const std::u16string& className, const std::function<RECT()>& rect)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    Window* w = new Window(wc, className, u"", nullptr);
    // Set before the window enters the table, so no other thread sees it there as an ordinary
    // window.
    w->setProxyRect(rect);
    std::lock_guard<std::recursive_mutex> g(tw::user32::tableMutex());
    tw::user32::windows().push_back(w);
    return w->handle();
}

BOOL WINAPI DestroyWindow(HWND hWnd)
{
    Window* w = Window::find(hWnd);
    if (!w) {
        tw::setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Both messages go out while the handle is still valid, so the procedure can use it for its
    // last clean-up.
    w->call(WM_DESTROY, 0, 0);
    w->call(WM_NCDESTROY, 0, 0);
    {
        std::lock_guard<std::recursive_mutex> g(tw::user32::tableMutex());
        auto& list = tw::user32::windows();
        for (auto it = list.begin(); it != list.end(); ++it)
            if (*it == w) {
                list.erase(it);
                break;
            }
    }
    delete w;
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) { return Window::find(hWnd) ? TRUE : FALSE; }

// Under the table's lock, so the window cannot go away in between.
static LONG_PTR windowLong(HWND hWnd, int nIndex, const std::function<LONG_PTR(Window&)>& use)
{
    std::lock_guard<std::recursive_mutex> g(tw::user32::tableMutex());
    Window* w = Window::find(hWnd);
    if (!w) {
        tw::setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (nIndex != GWLP_USERDATA) {
        tw::setLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    return use(*w);
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong)
{
    // 0 may be the previous value or a failure; only a failure sets the last error.
    return windowLong(hWnd, nIndex, [&](Window& w) { return w.exchangeUserData(dwNewLong); });
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex)
{
    return windowLong(hWnd, nIndex, [](Window& w) { return w.userData(); });
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow)
{
    Window* w = Window::find(hWnd);
    if (!w) return FALSE;
    // Read before the change, because the result tells the earlier state, not success.
    bool was = w->widget() && w->widget()->isVisible();
    w->show(nCmdShow != SW_HIDE);
    return was ? TRUE : FALSE;
}

BOOL WINAPI UpdateWindow(HWND hWnd) { return Window::find(hWnd) ? TRUE : FALSE; }

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM, LPARAM)
{
    // The end of the path from the close button: closeEvent sends WM_CLOSE, and a procedure that
    // passes it on gets the window destroyed here.
    if (Msg == WM_CLOSE) DestroyWindow(hWnd);
    return 0;
}

namespace {
std::atomic<void (*)(const std::u16string&)> findWindowHook{nullptr};
}

void tw::setFindWindowHook(void (*hook)(const std::u16string& className)) { findWindowHook = hook; }

HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName)
{
    std::u16string cls = tw::user32::textOrEmpty(lpClassName), title = tw::user32::textOrEmpty(lpWindowName);
    // Runs before the lock and the search, so a window the hook adds is found by this same call.
    if (auto hook = findWindowHook.load()) hook(cls);
    std::lock_guard<std::recursive_mutex> g(tw::user32::tableMutex());
    for (Window* w : tw::user32::windows()) {
        if (!w->topLevel()) continue;  // message-only windows are not found, as on Windows
        // The pointer is tested, not the text: null matches any class. Classes compare without
        // regard to case, titles exactly.
        if (lpClassName && !tw::equalsNoCase(w->className(), cls)) continue;
        if (lpWindowName && w->title() != title) continue;
        return w->handle();
    }
    return nullptr;
}

HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName)
{
    std::u16string cls = lpClassName ? tw::widen(lpClassName) : std::u16string();
    std::u16string title = lpWindowName ? tw::widen(lpWindowName) : std::u16string();
    // Null must stay null: it matches any title, while an empty string matches only an empty one.
    return FindWindowW(lpClassName ? cls.c_str() : nullptr, lpWindowName ? title.c_str() : nullptr);
}

BOOL WINAPI SetForegroundWindow(HWND hWnd)
{
    Window* w = Window::find(hWnd);
    if (!w) return FALSE;
    if (QWidget* widget = w->widget()) widget->activateWindow();
    return TRUE;
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect)
{
    Window* w = Window::find(hWnd);
    if (!w || !lpRect) {
        tw::setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return w->rect(lpRect) ? TRUE : FALSE;
}

UINT WINAPI RegisterWindowMessageW(LPCWSTR lpString)
{
    if (!lpString || !*lpString) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> g(tw::user32::tableMutex());
    std::u16string key;
    for (const WCHAR* p = lpString; *p; ++p) key.push_back(tw::foldAscii(*p));
    auto& m = tw::user32::registeredMessages();
    auto it = m.find(key);
    if (it != m.end()) return it->second;
    // The size before the insertion: the first name gets 0xC000, the second 0xC001. Spellings that
    // differ only in ASCII case share one id.
    UINT id = 0xC000 + static_cast<UINT>(m.size());
    m.emplace(key, id);
    return id;
}

UINT WINAPI RegisterWindowMessageA(LPCSTR lpString)
{
    if (!lpString) return RegisterWindowMessageW(nullptr);
    std::u16string wide = tw::widen(lpString);
    return RegisterWindowMessageW(wide.c_str());
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (hWnd == HWND_BROADCAST) {
        std::vector<HWND> all;
        tw::forEachTopLevelWindow([&](HWND h) { all.push_back(h); });
        for (HWND h : all) SendMessageW(h, Msg, wParam, lParam);
        return 0;
    }
    Window* w = Window::find(hWnd);
    if (!w) {
        tw::setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (w->queue()->thread() == QThread::currentThread()) return w->call(Msg, wParam, lParam);
    // Another thread's window: its procedure runs on its own thread.
    LRESULT result = 0;
    // Blocks until the other thread's event loop has run the call, which is why the lambda may
    // capture locals by reference.
    QMetaObject::invokeMethod(
        w->queue()->waker(), [&] {
            // Looked up again, as the window may be destroyed before its thread gets here; the
            // result is then 0.
            if (Window* again = Window::find(hWnd)) result = again->call(Msg, wParam, lParam);
        },
        Qt::BlockingQueuedConnection);
    return result;
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (hWnd == HWND_BROADCAST) {
        std::vector<HWND> all;
        tw::forEachTopLevelWindow([&](HWND h) { all.push_back(h); });
        for (HWND h : all) PostMessageW(h, Msg, wParam, lParam);
        return TRUE;
    }
    Window* w = Window::find(hWnd);
    if (!w) {
        tw::setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    MSG m{hWnd, Msg, wParam, lParam, GetTickCount(), {0, 0}};
    w->queue()->post(m);
    return TRUE;
}

void WINAPI PostQuitMessage(int nExitCode)
{
    // Has no window, so DispatchMessageW ignores it. It queues behind the messages already posted.
    MSG m{nullptr, WM_QUIT, static_cast<WPARAM>(nExitCode), 0, GetTickCount(), {0, 0}};
    MessageQueue::current().post(m);
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    MessageQueue& q = MessageQueue::current();
    // While this is counted, drainFromEventLoop leaves the queue alone; otherwise the Qt events
    // run by waitForMore would dispatch the very message awaited here.
    q.enterOwnLoop();
    while (!q.take(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true)) q.waitForMore();
    q.leaveOwnLoop();
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }  // characters are posted with their key presses

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg)
{
    if (!lpMsg || !lpMsg->hwnd) return 0;
    Window* w = Window::find(lpMsg->hwnd);
    // A window destroyed since the message was posted is no longer in the table, and the message
    // is dropped.
    return w ? w->call(lpMsg->message, lpMsg->wParam, lpMsg->lParam) : 0;
}

std::u16string tw::windowTitle(HWND hwnd)
{
    Window* w = Window::find(hwnd);
    return w ? w->title() : std::u16string();
}

QWidget* tw::windowWidget(HWND hwnd)
{
    Window* w = Window::find(hwnd);
    return w ? w->widget() : nullptr;
}

void tw::forEachTopLevelWindow(const std::function<void(HWND)>& visit)
{
    // The visitor gets copied handles with the lock released, so it may create or destroy windows;
    // a handle can be stale by its turn.
    std::vector<HWND> list;
    {
        std::lock_guard<std::recursive_mutex> g(tw::user32::tableMutex());
        for (Window* w : tw::user32::windows())
            if (w->topLevel() && !w->isProxy()) list.push_back(w->handle());
    }
    for (HWND h : list) visit(h);
}
