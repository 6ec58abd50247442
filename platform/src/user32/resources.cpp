// A program's resources and what is built from them: strings, menus,
// accelerator tables, dialog boxes, and message boxes. The resources are
// registered at start-up by the source file that `twrc` makes from the
// program's resource script (tw/uiresources.h).
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyle>

#include <map>
#include <mutex>

#include "tw/object.h"
#include "tw/uiresources.h"
#include "tw/text.h"
#include "windows_internal.h"

namespace {

struct Table {
    std::mutex m;
    std::map<UINT, std::u16string> strings;
    std::map<UINT, std::vector<tw::res::MenuEntry>> menus;
    std::map<UINT, std::vector<tw::res::AccelEntry>> accels;
    std::map<UINT, tw::res::DialogTemplate> dialogs;
    std::map<UINT, bool> icons;
};

Table& table()
{
    static Table* t = new Table;
    return *t;
}

// A resource name is a number here; names given as text are not used.
bool resourceId(LPCWSTR name, UINT* id)
{
    if (!name || !IS_INTRESOURCE(name)) return false;
    *id = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(name));
    return true;
}

// Handles of menus and accelerator tables carry the resource id.
constexpr ULONG_PTR kMenuTag = 0x4d450000, kAccelTag = 0x41430000;

QString qtText(const std::u16string& s) { return QString::fromStdU16String(s); }

QIcon programIcon()
{
    // The program's icon: a plain badge, drawn here (no icon files on this machine).
    QImage img(32, 32, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x1f, 0x6f, 0xb5));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(2, 2, 28, 28, 6, 6);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(18);
    p.setFont(f);
    p.drawText(img.rect(), Qt::AlignCenter, "S");
    return QIcon(QPixmap::fromImage(img));
}

// Dialogs: the dialog procedure of each open dialog, found by its window.
struct OpenDialog {
    DLGPROC proc;
    QDialog* widget;
};
std::map<HWND, OpenDialog>& openDialogs()
{
    static std::map<HWND, OpenDialog> m;
    return m;
}

LRESULT CALLBACK dialogWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    auto it = openDialogs().find(hwnd);
    if (it != openDialogs().end() && it->second.proc) it->second.proc(hwnd, msg, wp, lp);
    return 0;
}

}  // namespace

void tw::res::addString(UINT id, std::u16string text)
{
    std::lock_guard<std::mutex> g(table().m);
    table().strings[id] = std::move(text);
}

void tw::res::addMenu(UINT id, std::vector<MenuEntry> entries)
{
    std::lock_guard<std::mutex> g(table().m);
    table().menus[id] = std::move(entries);
}

void tw::res::addAccelerators(UINT id, std::vector<AccelEntry> entries)
{
    std::lock_guard<std::mutex> g(table().m);
    table().accels[id] = std::move(entries);
}

void tw::res::addDialog(UINT id, DialogTemplate dialog)
{
    std::lock_guard<std::mutex> g(table().m);
    table().dialogs[id] = std::move(dialog);
}

void tw::res::addIcon(UINT id)
{
    std::lock_guard<std::mutex> g(table().m);
    table().icons[id] = true;
}

int WINAPI LoadStringW(HINSTANCE, UINT uID, LPWSTR lpBuffer, int cchBufferMax)
{
    std::lock_guard<std::mutex> g(table().m);
    auto it = table().strings.find(uID);
    if (it == table().strings.end()) {
        tw::setLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        if (lpBuffer && cchBufferMax > 0) lpBuffer[0] = 0;
        return 0;
    }
    if (!lpBuffer || cchBufferMax <= 0) return 0;
    int n = std::min(static_cast<int>(it->second.size()), cchBufferMax - 1);
    std::copy(it->second.begin(), it->second.begin() + n, lpBuffer);
    lpBuffer[n] = 0;
    return n;
}

HMENU tw::user32::LoadMenuW(HINSTANCE, LPCWSTR name)
{
    UINT id;
    if (!resourceId(name, &id)) return nullptr;
    std::lock_guard<std::mutex> g(table().m);
    if (!table().menus.count(id)) return nullptr;
    return reinterpret_cast<HMENU>(kMenuTag | id);
}

void tw::user32::fillMenuBar(HMENU menu, QMenuBar* bar, HWND owner)
{
    UINT id = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(menu) & 0xffff);
    std::vector<tw::res::MenuEntry> entries;
    {
        std::lock_guard<std::mutex> g(table().m);
        auto it = table().menus.find(id);
        if (it == table().menus.end()) return;
        entries = it->second;
    }
    std::vector<QMenu*> stack;
    for (const tw::res::MenuEntry& e : entries) {
        stack.resize(static_cast<size_t>(e.depth));
        if (e.popup) {
            QMenu* m = stack.empty() ? bar->addMenu(qtText(e.text)) : stack.back()->addMenu(qtText(e.text));
            stack.push_back(m);
            continue;
        }
        if (stack.empty()) continue;
        if (e.separator) {
            stack.back()->addSeparator();
            continue;
        }
        QString text = qtText(e.text);
        // An accelerator hint after a tab belongs to the item's caption.
        QAction* a = stack.back()->addAction(text);
        UINT cmd = e.id;
        QObject::connect(a, &QAction::triggered, [owner, cmd] { SendMessageW(owner, WM_COMMAND, cmd, 0); });
    }
}

HACCEL WINAPI LoadAcceleratorsW(HINSTANCE, LPCWSTR lpTableName)
{
    UINT id;
    if (!resourceId(lpTableName, &id)) return nullptr;
    std::lock_guard<std::mutex> g(table().m);
    if (!table().accels.count(id)) {
        tw::setLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HACCEL>(kAccelTag | id);
}

int WINAPI TranslateAcceleratorW(HWND hWnd, HACCEL hAccTable, LPMSG lpMsg)
{
    if (!hAccTable || !lpMsg) return 0;
    UINT id = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(hAccTable) & 0xffff);
    std::vector<tw::res::AccelEntry> entries;
    {
        std::lock_guard<std::mutex> g(table().m);
        auto it = table().accels.find(id);
        if (it == table().accels.end()) return 0;
        entries = it->second;
    }
    for (const tw::res::AccelEntry& a : entries) {
        bool match = false;
        if (a.flags & FVIRTKEY) {
            bool alt = lpMsg->message == WM_SYSKEYDOWN;
            match = (lpMsg->message == WM_KEYDOWN || alt) && lpMsg->wParam == a.key &&
                    alt == static_cast<bool>(a.flags & FALT);
        } else {
            // A character accelerator; with ALT it matches the system character.
            UINT want = (a.flags & FALT) ? WM_SYSCHAR : WM_CHAR;
            match = lpMsg->message == want && lpMsg->wParam == a.key;
        }
        if (match) {
            SendMessageW(hWnd, WM_COMMAND, MAKELONG(a.cmd, 1), 0);
            return 1;
        }
    }
    return 0;
}

HICON WINAPI LoadIconW(HINSTANCE, LPCWSTR)
{
    static HICON icon = nullptr;
    if (!icon) {
        if (!tw::ensureGuiApplication()) return nullptr;
        icon = tw::makeIcon(programIcon().pixmap(32, 32).toImage());
    }
    return icon;
}

HCURSOR WINAPI LoadCursorW(HINSTANCE, LPCWSTR) { return reinterpret_cast<HCURSOR>(static_cast<ULONG_PTR>(32512)); }

INT_PTR WINAPI DialogBoxParamW(HINSTANCE, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam)
{
    UINT id;
    tw::res::DialogTemplate t;
    {
        std::lock_guard<std::mutex> g(table().m);
        if (!resourceId(lpTemplateName, &id) || !table().dialogs.count(id)) {
            tw::setLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return -1;
        }
        t = table().dialogs[id];
    }
    if (!tw::ensureGuiApplication()) {
        tw::setLastError(ERROR_INVALID_WINDOW_HANDLE);  // no desktop to show it on
        return -1;
    }
    static ATOM cls = 0;
    if (!cls) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = dialogWindowProc;
        wc.lpszClassName = u"#32770";
        cls = RegisterClassExW(&wc);
    }
    HWND hwnd = CreateWindowExW(0, u"#32770", t.caption.c_str(), WS_POPUP, 0, 0, 0, 0, hWndParent, nullptr,
                                nullptr, nullptr);
    QDialog dialog(tw::windowWidget(hWndParent));
    dialog.setWindowTitle(qtText(t.caption));
    // Dialog units of the usual 8-point dialog font.
    auto px = [](int du) { return du * 3 / 2; };
    auto py = [](int du) { return du * 13 / 8; };
    dialog.setFixedSize(px(t.cx), py(t.cy));
    openDialogs()[hwnd] = OpenDialog{lpDialogFunc, &dialog};
    for (const tw::res::DialogControl& c : t.controls) {
        QRect r(px(c.x), py(c.y), px(c.cx), py(c.cy));
        if (c.kind == "ICON") {
            auto* l = new QLabel(&dialog);
            l->setPixmap(programIcon().pixmap(32, 32));
            l->setGeometry(r.x(), r.y(), 32, 32);
        } else if (c.kind == "PUSHBUTTON" || c.kind == "DEFPUSHBUTTON") {
            auto* b = new QPushButton(qtText(c.text), &dialog);
            b->setGeometry(r);
            b->setDefault(c.kind == "DEFPUSHBUTTON");
            int cmd = c.id;
            QObject::connect(b, &QPushButton::clicked,
                             [hwnd, cmd] { SendMessageW(hwnd, WM_COMMAND, static_cast<WPARAM>(cmd), 0); });
        } else {
            auto* l = new QLabel(qtText(c.text), &dialog);
            l->setGeometry(r);
            l->setAlignment(c.kind == "CTEXT" ? Qt::AlignHCenter : c.kind == "RTEXT" ? Qt::AlignRight : Qt::AlignLeft);
        }
    }
    // Escape and the title bar's close button are IDCANCEL, as on Windows.
    QObject::connect(&dialog, &QDialog::rejected, [&dialog, hwnd] {
        if (openDialogs().count(hwnd) && dialog.result() == QDialog::Rejected)
            SendMessageW(hwnd, WM_COMMAND, IDCANCEL, 0);
    });
    if (lpDialogFunc) lpDialogFunc(hwnd, WM_INITDIALOG, 0, dwInitParam);
    int result = dialog.exec();
    openDialogs().erase(hwnd);
    DestroyWindow(hwnd);
    return result;
}

BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult)
{
    auto it = openDialogs().find(hDlg);
    if (it == openDialogs().end()) {
        tw::setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    it->second.widget->done(static_cast<int>(nResult));
    return TRUE;
}

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType)
{
    if (!tw::ensureGuiApplication()) {
        tw::setLastError(ERROR_INVALID_WINDOW_HANDLE);  // no desktop to show it on
        return 0;
    }
    QMessageBox box(tw::windowWidget(hWnd));
    box.setWindowTitle(lpCaption ? QString::fromStdU16String(lpCaption) : QString("Error"));
    box.setText(lpText ? QString::fromStdU16String(lpText) : QString());
    if (uType & MB_ICONINFORMATION) box.setIcon(QMessageBox::Information);
    // Wide enough for its caption: a title bar cuts a short box's caption off.
    int captionWidth = box.fontMetrics().horizontalAdvance(box.windowTitle()) + 110;
    box.setStyleSheet(QString("QLabel { min-width: %1px; }").arg(std::max(captionWidth, 120)));
    bool okCancel = (uType & 0xF) == MB_OKCANCEL;
    QPushButton* ok = box.addButton("OK", QMessageBox::AcceptRole);
    QPushButton* cancel = okCancel ? box.addButton("Cancel", QMessageBox::RejectRole) : nullptr;
    box.setDefaultButton(ok);
    box.exec();
    if (cancel && box.clickedButton() == cancel) return IDCANCEL;
    return IDOK;
}
