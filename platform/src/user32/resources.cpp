// A program's resources and what is built from them: strings, menus,
// accelerator tables, dialog boxes, and message boxes. The resources are the
// module's own, in the layouts Windows gives them (twrc compiles them from the
// resource script), found with FindResourceW.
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

#include <cstring>
#include <map>
#include <mutex>

#include "libloaderapi.h"
#include "tw/object.h"
#include "tw/text.h"
#include "windows_internal.h"

namespace {

// The bytes of a resource, or false with FindResourceW's last error.
bool findResource(HINSTANCE module, LPCWSTR name, LPCWSTR type, const BYTE** data, DWORD* size)
{
    HRSRC found = FindResourceW(module, name, type);
    if (!found) return false;
    *data = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
    *size = SizeofResource(module, found);
    return true;
}

// Reads a resource's layout; a read past its end leaves ok() false and gives zeros.
class Reader {
public:
    Reader(const BYTE* data, DWORD size) : data_(data), size_(size) {}
    bool ok() const { return ok_; }
    WORD word()
    {
        WORD v = 0;
        if (take(2)) std::memcpy(&v, data_ + at_ - 2, 2);
        return v;
    }
    DWORD dword()
    {
        DWORD v = 0;
        if (take(4)) std::memcpy(&v, data_ + at_ - 4, 4);
        return v;
    }
    std::u16string text()
    {
        std::u16string s;
        for (WORD c = word(); ok_ && c; c = word()) s.push_back(c);
        return s;
    }
    // A number (0xFFFF and the number, *number set) or a name; 0 alone is neither.
    std::u16string idOrName(WORD* number = nullptr)
    {
        WORD first = word();
        if (number) *number = 0;
        if (first == 0) return u"";
        if (first == 0xFFFF) {
            WORD n = word();
            if (number) *number = n;
            return u"";
        }
        at_ -= 2;  // the name's first character
        return text();
    }
    void skip(size_t n) { take(n); }
    void align4() { skip((4 - at_ % 4) % 4); }

private:
    bool take(size_t n)
    {
        if (!ok_ || size_ - at_ < n) return ok_ = false;
        at_ += n;
        return true;
    }
    const BYTE* data_;
    size_t size_;
    size_t at_ = 0;
    bool ok_ = true;
};

struct MenuEntry {
    int depth;            // 0 for the bar's popups, 1 for their items, ...
    std::u16string text;  // with its "&" mnemonic
    UINT id;              // command id of an item
    bool popup;
    bool separator;
};

// One level of a menu template and the levels under its popups; false when
// the template is cut short.
bool readMenuItems(Reader& r, int depth, std::vector<MenuEntry>* out)
{
    constexpr WORD MF_POPUP = 0x10, MF_END = 0x80, MF_SEPARATOR = 0x800;
    if (depth > 16) return false;
    while (true) {
        WORD flags = r.word();
        bool popup = flags & MF_POPUP;
        WORD id = popup ? 0 : r.word();
        std::u16string text = r.text();
        if (!r.ok()) return false;
        bool separator = !popup && ((flags & MF_SEPARATOR) || (id == 0 && text.empty()));
        out->push_back({depth, std::move(text), id, popup, separator});
        if (popup && !readMenuItems(r, depth + 1, out)) return false;
        if (flags & MF_END) return true;
    }
}

bool readMenu(const BYTE* data, DWORD size, std::vector<MenuEntry>* out)
{
    Reader r(data, size);
    r.word();  // version
    r.skip(r.word());
    return r.ok() && readMenuItems(r, 0, out);
}

struct DialogControl {
    enum Kind { LeftText, CenterText, RightText, Icon, Button, DefaultButton } kind;
    std::u16string text;
    int id;
    int x, y, cx, cy;  // dialog units
};

struct DialogTemplate {
    std::u16string caption;
    int x, y, cx, cy;
    std::vector<DialogControl> controls;
};

// An extended dialog template; controls of other classes are left out.
bool readDialog(const BYTE* data, DWORD size, DialogTemplate* t)
{
    constexpr DWORD DS_SETFONT = 0x40;
    constexpr WORD kButton = 0x80, kStatic = 0x82;
    Reader r(data, size);
    if (r.word() != 1 || r.word() != 0xFFFF) return false;
    r.dword();  // help id
    r.dword();  // extended style
    DWORD style = r.dword();
    WORD count = r.word();
    t->x = int16_t(r.word());
    t->y = int16_t(r.word());
    t->cx = int16_t(r.word());
    t->cy = int16_t(r.word());
    r.idOrName();  // menu
    r.idOrName();  // class
    t->caption = r.text();
    if (style & DS_SETFONT) {
        r.skip(6);  // size, weight, italic, character set
        r.text();
    }
    for (WORD i = 0; i < count && r.ok(); ++i) {
        r.align4();
        r.dword();  // help id
        r.dword();  // extended style
        DWORD cs = r.dword();
        DialogControl c{};
        c.x = int16_t(r.word());
        c.y = int16_t(r.word());
        c.cx = int16_t(r.word());
        c.cy = int16_t(r.word());
        c.id = int(r.dword());
        WORD cls = 0;
        r.idOrName(&cls);  // a class by name is none the layer draws
        c.text = r.idOrName();
        r.skip(r.word());  // creation data
        if (cls == kStatic) {
            static const DialogControl::Kind statics[] = {DialogControl::LeftText, DialogControl::CenterText,
                                                          DialogControl::RightText, DialogControl::Icon};
            if ((cs & 0x1F) > 3) continue;
            c.kind = statics[cs & 0x1F];
        } else if (cls == kButton && (cs & 0xF) <= 1) {
            c.kind = (cs & 0xF) == 1 ? DialogControl::DefaultButton : DialogControl::Button;
        } else {
            continue;
        }
        t->controls.push_back(std::move(c));
    }
    return r.ok();
}

// Menus and accelerator tables that were loaded: a handle is the address of
// its resource's bytes, which stay for the life of the module.
struct Loaded {
    std::mutex m;
    std::map<const void*, DWORD> menus, accels;
};

Loaded& loaded()
{
    static Loaded* l = new Loaded;
    return *l;
}

// The handle of a menu or accelerator table: its resource, kept in `kind`.
void* load(HINSTANCE module, LPCWSTR name, LPCWSTR type, std::map<const void*, DWORD> Loaded::*kind)
{
    const BYTE* data;
    DWORD size;
    if (!name || !findResource(module, name, type, &data, &size)) return nullptr;
    std::lock_guard<std::mutex> g(loaded().m);
    (loaded().*kind)[data] = size;
    return const_cast<BYTE*>(data);
}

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

int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax)
{
    if (lpBuffer && cchBufferMax > 0) lpBuffer[0] = 0;
    // Strings lie in blocks of sixteen, each a count and its characters.
    const BYTE* data;
    DWORD size;
    if (!findResource(hInstance, MAKEINTRESOURCEW((uID >> 4) + 1), RT_STRING, &data, &size)) return 0;
    Reader r(data, size);
    for (UINT i = 0; i < (uID & 15); ++i) r.skip(size_t(r.word()) * 2);
    std::u16string text;
    for (WORD n = r.word(); r.ok() && n; --n) text.push_back(r.word());
    if (!r.ok() || text.empty()) {
        tw::setLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    if (!lpBuffer || cchBufferMax <= 0) return 0;
    int n = std::min(static_cast<int>(text.size()), cchBufferMax - 1);
    std::copy(text.begin(), text.begin() + n, lpBuffer);
    lpBuffer[n] = 0;
    return n;
}

HMENU tw::user32::LoadMenuW(HINSTANCE instance, LPCWSTR name)
{
    return static_cast<HMENU>(load(instance, name, RT_MENU, &Loaded::menus));
}

void tw::user32::fillMenuBar(HMENU menu, QMenuBar* bar, HWND owner)
{
    std::vector<MenuEntry> entries;
    {
        std::lock_guard<std::mutex> g(loaded().m);
        auto it = loaded().menus.find(menu);
        if (it == loaded().menus.end()) return;
        if (!readMenu(static_cast<const BYTE*>(it->first), it->second, &entries)) return;
    }
    std::vector<QMenu*> stack;
    for (const MenuEntry& e : entries) {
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

HACCEL WINAPI LoadAcceleratorsW(HINSTANCE hInstance, LPCWSTR lpTableName)
{
    return static_cast<HACCEL>(load(hInstance, lpTableName, RT_ACCELERATOR, &Loaded::accels));
}

int WINAPI TranslateAcceleratorW(HWND hWnd, HACCEL hAccTable, LPMSG lpMsg)
{
    if (!hAccTable || !lpMsg) return 0;
    const BYTE* data;
    DWORD size;
    {
        std::lock_guard<std::mutex> g(loaded().m);
        auto it = loaded().accels.find(hAccTable);
        if (it == loaded().accels.end()) return 0;
        data = static_cast<const BYTE*>(it->first);
        size = it->second;
    }
    // Entries of four words (flags, key, command, padding); the last one's flags carry 0x80.
    Reader r(data, size);
    for (bool last = false; !last;) {
        WORD flags = r.word(), key = r.word(), cmd = r.word();
        r.word();
        if (!r.ok()) return 0;
        last = flags & 0x80;
        bool match = false;
        if (flags & FVIRTKEY) {
            bool alt = lpMsg->message == WM_SYSKEYDOWN;
            match = (lpMsg->message == WM_KEYDOWN || alt) && lpMsg->wParam == key && alt == static_cast<bool>(flags & FALT);
        } else {
            // A character accelerator; with ALT it matches the system character.
            UINT want = (flags & FALT) ? WM_SYSCHAR : WM_CHAR;
            match = lpMsg->message == want && lpMsg->wParam == key;
        }
        if (match) {
            SendMessageW(hWnd, WM_COMMAND, MAKELONG(cmd, 1), 0);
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

INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam)
{
    const BYTE* data;
    DWORD size;
    DialogTemplate t;
    if (!lpTemplateName || !findResource(hInstance, lpTemplateName, RT_DIALOG, &data, &size)) return -1;
    if (!readDialog(data, size, &t)) {
        tw::setLastError(ERROR_RESOURCE_DATA_NOT_FOUND);  // not a template the layer reads
        return -1;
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
    for (const DialogControl& c : t.controls) {
        QRect r(px(c.x), py(c.y), px(c.cx), py(c.cy));
        if (c.kind == DialogControl::Icon) {
            auto* l = new QLabel(&dialog);
            l->setPixmap(programIcon().pixmap(32, 32));
            l->setGeometry(r.x(), r.y(), 32, 32);
        } else if (c.kind == DialogControl::Button || c.kind == DialogControl::DefaultButton) {
            auto* b = new QPushButton(qtText(c.text), &dialog);
            b->setGeometry(r);
            b->setDefault(c.kind == DialogControl::DefaultButton);
            int cmd = c.id;
            QObject::connect(b, &QPushButton::clicked,
                             [hwnd, cmd] { SendMessageW(hwnd, WM_COMMAND, static_cast<WPARAM>(cmd), 0); });
        } else {
            auto* l = new QLabel(qtText(c.text), &dialog);
            l->setGeometry(r);
            l->setAlignment(c.kind == DialogControl::CenterText  ? Qt::AlignHCenter
                           : c.kind == DialogControl::RightText ? Qt::AlignRight
                                                                 : Qt::AlignLeft);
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
