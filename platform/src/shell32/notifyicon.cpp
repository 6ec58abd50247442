// Notification-area icons over Qt's system-tray icon, so they show in the
// desktop's real tray. An icon is known by its owner window and id; mouse
// events on it and clicks on its balloon reach the owner as the icon's
// callback message, with the icon's id in wParam and the event in lParam.
//
// When the tray host goes away and a new one comes up, the icons are lost, as
// they are when Explorer restarts; the shell then broadcasts "TaskbarCreated"
// to the top-level windows (taskbar.cpp) so their programs add them again.
#include <QApplication>
#include <QSystemTrayIcon>

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "shell_internal.h"
#include "tw/notifyarea.h"
#include "tw/object.h"
#include "tw/windowing.h"

namespace {

struct Entry {
    UINT callback = 0;
    HICON icon = nullptr;
    std::string tip, balloonTitle, balloonText;
    DWORD balloonFlags = 0;
    QSystemTrayIcon* qt = nullptr;
};

using Key = std::pair<HWND, UINT>;

// Icons are made and changed on the GUI thread only; the lock keeps the
// inspection calls of other threads safe.
std::mutex iconsMutex;
std::map<Key, Entry>& icons()
{
    static std::map<Key, Entry> m;
    return m;
}

std::string boundedText(const char* s, size_t cap)
{
    size_t n = 0;
    while (n < cap && s[n]) ++n;
    return std::string(s, n);
}

void notifyOwner(HWND owner, UINT id, LPARAM event)
{
    std::lock_guard<std::mutex> g(iconsMutex);
    auto it = icons().find({owner, id});
    if (it == icons().end() || !it->second.callback) return;
    UINT msg = it->second.callback;
    // Posted: the owner handles it from its own message loop, as on Windows.
    PostMessageW(owner, msg, id, event);
}

void showIfReady(Entry& e)
{
    if (e.qt->icon().isNull()) return;  // an icon without a picture takes no place in the tray
    if (!e.qt->isVisible()) e.qt->show();
}

void applyBalloon(Entry& e)
{
    if (e.balloonText.empty() && e.balloonTitle.empty()) {
        e.qt->showMessage(QString(), QString(), QIcon(), 0);  // withdraws any balloon
        return;
    }
    QIcon picture = (e.balloonFlags & 0xF) == NIIF_USER ? e.qt->icon() : QIcon();
    QString title = QString::fromLocal8Bit(e.balloonTitle.c_str());
    QString text = QString::fromLocal8Bit(e.balloonText.c_str());
    switch (e.balloonFlags & 0xF) {
    case NIIF_INFO: e.qt->showMessage(title, text, QSystemTrayIcon::Information, 0); break;
    case NIIF_WARNING: e.qt->showMessage(title, text, QSystemTrayIcon::Warning, 0); break;
    case NIIF_ERROR: e.qt->showMessage(title, text, QSystemTrayIcon::Critical, 0); break;
    default: e.qt->showMessage(title, text, picture, 0); break;
    }
}

// The fields of the record that the flags select.
void apply(Entry& e, const NOTIFYICONDATAA& d, bool adding)
{
    if (d.uFlags & NIF_MESSAGE) e.callback = d.uCallbackMessage;
    if (d.uFlags & NIF_ICON) {
        e.icon = d.hIcon;
        e.qt->setIcon(tw::iconPicture(d.hIcon));
    }
    if (d.uFlags & NIF_TIP) {
        e.tip = boundedText(d.szTip, sizeof d.szTip);
        e.qt->setToolTip(QString::fromLocal8Bit(e.tip.c_str()));
    }
    showIfReady(e);
    if ((d.uFlags & NIF_INFO) && d.cbSize >= NOTIFYICONDATAA_V2_SIZE && !adding) {
        e.balloonText = boundedText(d.szInfo, sizeof d.szInfo);
        e.balloonTitle = boundedText(d.szInfoTitle, sizeof d.szInfoTitle);
        e.balloonFlags = d.dwInfoFlags;
        if (e.qt->isVisible()) applyBalloon(e);
    }
}

bool validSize(DWORD size)
{
    return size == NOTIFYICONDATAA_V2_SIZE || size == NOTIFYICONDATAA_V3_SIZE || size == sizeof(NOTIFYICONDATAA);
}

}  // namespace

BOOL WINAPI Shell_NotifyIconA(DWORD dwMessage, PNOTIFYICONDATAA lpData)
{
    if (!lpData || !validSize(lpData->cbSize)) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!tw::ensureGuiApplication()) {
        tw::setLastError(ERROR_INVALID_WINDOW_HANDLE);  // no desktop, no notification area
        return FALSE;
    }
    tw::shell32::watchTaskbar();
    Key key{lpData->hWnd, lpData->uID};
    std::lock_guard<std::mutex> g(iconsMutex);
    auto it = icons().find(key);
    switch (dwMessage) {
    case NIM_ADD: {
        // Without a tray (the shell not up yet) there is nowhere to add to.
        if (it != icons().end() || !IsWindow(lpData->hWnd) || !QSystemTrayIcon::isSystemTrayAvailable()) {
            tw::setLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        Entry e;
        e.qt = new QSystemTrayIcon();
        HWND owner = lpData->hWnd;
        UINT id = lpData->uID;
        QObject::connect(e.qt, &QSystemTrayIcon::activated, [owner, id](QSystemTrayIcon::ActivationReason why) {
            switch (why) {
            case QSystemTrayIcon::Trigger:
                notifyOwner(owner, id, WM_LBUTTONDOWN);
                notifyOwner(owner, id, WM_LBUTTONUP);
                break;
            case QSystemTrayIcon::DoubleClick: notifyOwner(owner, id, WM_LBUTTONDBLCLK); break;
            case QSystemTrayIcon::Context:
                notifyOwner(owner, id, WM_RBUTTONDOWN);
                notifyOwner(owner, id, WM_RBUTTONUP);
                break;
            case QSystemTrayIcon::MiddleClick: notifyOwner(owner, id, WM_MBUTTONUP); break;
            default: break;
            }
        });
        QObject::connect(e.qt, &QSystemTrayIcon::messageClicked,
                         [owner, id] { notifyOwner(owner, id, NIN_BALLOONUSERCLICK); });
        apply(e, *lpData, true);
        icons().emplace(key, std::move(e));
        return TRUE;
    }
    case NIM_MODIFY:
        if (it == icons().end()) {
            tw::setLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        apply(it->second, *lpData, false);
        return TRUE;
    case NIM_DELETE:
        if (it == icons().end()) {
            tw::setLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        it->second.qt->hide();
        it->second.qt->deleteLater();
        icons().erase(it);
        return TRUE;
    default:
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

void tw::shell32::dropAllIcons()
{
    std::lock_guard<std::mutex> g(iconsMutex);
    for (auto& [key, e] : icons()) {
        e.qt->hide();
        e.qt->deleteLater();
    }
    icons().clear();
}
