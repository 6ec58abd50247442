// user32's own objects: windows, the message queue of a thread, menus.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <QObject>

#include "tw/windowing.h"

class QMenuBar;
class QThread;
class QWidget;

namespace tw::user32 {

class Waker;

class MessageQueue {
public:
    static MessageQueue& current();

    void post(const MSG& m);
    // The first message that passes the filter (WM_QUIT always passes).
    bool take(MSG* out, HWND filter, UINT lo, UINT hi, bool remove);
    // Runs the thread's Qt events (or sleeps a little) until something may have come.
    void waitForMore();
    void drainFromEventLoop();
    void enterOwnLoop() { ++ownLoops_; }
    void leaveOwnLoop() { --ownLoops_; }
    QThread* thread() const { return thread_; }
    QObject* waker() const { return reinterpret_cast<QObject*>(waker_); }

private:
    MessageQueue();
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<MSG> q_;
    QThread* thread_;
    Waker* waker_;
    int ownLoops_ = 0;
};

class FrameWidget;

class Window {
public:
    Window(const WNDCLASSEXW& wc, std::u16string cls, std::u16string title, HWND parent);
    ~Window();

    static Window* find(HWND h);
    HWND handle();
    LRESULT call(UINT msg, WPARAM wp, LPARAM lp);
    void show(bool visible);
    void setMenu(HMENU menu);
    void setDefaultSize(int w, int h);
    void setProxyRect(std::function<RECT()> rect);
    bool rect(RECT* out) const;

    bool topLevel() const;
    bool isProxy() const { return static_cast<bool>(proxyRect_); }
    const std::u16string& className() const { return className_; }
    const std::u16string& title() const { return title_; }
    QWidget* widget() const;
    MessageQueue* queue() const { return queue_; }
    HINSTANCE instance() const { return instance_; }
    // GWLP_USERDATA: the program's own value, 0 until it sets one.
    LONG_PTR exchangeUserData(LONG_PTR v) { return userData_.exchange(v); }
    LONG_PTR userData() const { return userData_.load(); }

private:
    WNDPROC proc_;
    std::u16string className_, title_;
    HWND parent_;
    MessageQueue* queue_;
    HINSTANCE instance_;
    HMENU menu_ = nullptr;
    std::atomic<LONG_PTR> userData_{0};
    FrameWidget* frame_ = nullptr;
    int defaultWidth_ = 640, defaultHeight_ = 400;
    std::function<RECT()> proxyRect_;
};

// Menus of a module's resources (resources.cpp).
HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name);
// Fills a Qt menu bar from a menu; choosing an item sends WM_COMMAND to `owner`.
void fillMenuBar(HMENU menu, QMenuBar* bar, HWND owner);

}  // namespace tw::user32
