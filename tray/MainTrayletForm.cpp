#include "MainTrayletForm.h"

#include <shlobj.h>

#include <QApplication>
#include <QCursor>

#include <cstring>

#include "AnsiText.h"
#include "SocketReaderThread.h"
#include "TrayPictures.h"

namespace {

// The sizes of szInfoTitle and szInfo in the shell's record, so a text that fits these buffers is
// not shortened again when it is copied there.
constexpr size_t kTitleBytes = 64, kTextBytes = 256;

// The form is found through its window's user data, set once the window is
// made (messages before that get the standard handling).
LRESULT CALLBACK FormWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (auto* form = reinterpret_cast<TMainTrayletForm*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
        return form->WndProc(msg, wParam, lParam);
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

HWND CreateFormWindow()
{
    static const WCHAR kClass[] = {'T', 'M', 'a', 'i', 'n', 'T', 'r', 'a', 'y', 'l', 'e', 't', 'F', 'o', 'r', 'm', 0};
    static const WCHAR kCaption[] = {'T', 'i', 'd', 'e', 'w', 'e', 'l', 'l', ' ', 'P', 'l', 'u', 's', 0};
    static bool registered = false;
    if (!registered) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = FormWindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kClass;
        registered = RegisterClassExW(&wc) != 0;
    }
    // A hidden top-level window: it hears the shell's broadcasts.
    return CreateWindowExW(0, kClass, kCaption, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// Copies at most `limit` characters and ends the buffer with a NUL.
void CopyBounded(char* dest, const std::string& src, size_t limit)
{
    // dest needs limit + 1 bytes, which is why callers pass the buffer size less one: 300
    // characters with limit 255 leave 255 and a NUL at dest[255].
    size_t n = std::min(src.size(), limit);
    std::memcpy(dest, src.data(), n);
    dest[n] = 0;
}

// What a buffer of `limit` characters and a NUL keeps of `src`.
std::string Bounded(const std::string& src, size_t limit) { return src.substr(0, std::min(limit, src.find('\0'))); }

// Both sides must already be lower case. A text shorter than the keyword compares unequal, so no
// length check is needed here.
bool StartsWith(const std::string& lowered, const char* keyword)
{
    return lowered.compare(0, std::strlen(keyword), keyword) == 0;
}

// A decimal integer, with an optional sign, and nothing else; false when the
// text is not one or does not fit.
bool ParseInteger(const std::string& text, int* out)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
        // Checked at each digit, so value cannot overflow however long the text is. 2147483648
        // passes because "-2147483648" is a valid int; without the minus sign the test after the
        // loop refuses it.
        if (value > 2147483648LL) return false;
    }
    if (negative) value = -value;
    if (value > 2147483647LL) return false;
    *out = static_cast<int>(value);
    return true;
}

}  // namespace

TMainTrayletForm::TMainTrayletForm()
{
    setWindowTitle("Tidewell Plus");
    setWindowState(Qt::WindowMinimized);
    handle_ = CreateFormWindow();
    SetWindowLongPtrW(handle_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    taskbarCreatedMessage_ = RegisterWindowMessageA("TaskbarCreated");

    Image1.handle = DrawTrayPicture(TrayPicture::Idle);
    Image0A.handle = DrawTrayPicture(TrayPicture::FrameA);
    Image1A.handle = DrawTrayPicture(TrayPicture::FrameB);

    hintEdit = new QLineEdit(this);
    hintEdit->setText("Tidewell Plus");
    hintEdit->setVisible(false);

    popup = new QMenu(this);
    auto item = [this](const char* caption, const char* screen) {
        QAction* a = popup->addAction(caption);
        std::string word = screen;
        connect(a, &QAction::triggered, this, [this, word] { StartConsole(word); });
        return a;
    };
    openBackupConsole = item("Open Tidewell Plus Console", "console");
    recoverFiles = item("Recover Files", "restore");
    backupFiles = item("Backup Files", "backup");
    settings = item("Preferences", "settings");
    N2 = popup->addSeparator();
    aboutOB = item("About Tidewell Plus", "about");
    onlineDocumentationMenu = item("Online Documentation", "documentation");
    support = item("Request Support", "support");
    N1 = popup->addSeparator();
    exitMenu = popup->addAction("E&xit");
    connect(exitMenu, &QAction::triggered, this, [this] {
        StartConsole("quit");
        QApplication::quit();
    });
    Debug1 = popup->addAction("Debug");
    Debug1->setVisible(false);
    connect(Debug1, &QAction::triggered, this, [this] { HandleEngineLine("[service]updateavailable"); });

    tmConnect.setInterval(5000);
    animateTrayTimer.setInterval(900);
    quotaExceededTimer.setInterval(7000);
    connect(&tmConnect, &QTimer::timeout, this, [this] { tmConnectTimer(); });
    connect(&animateTrayTimer, &QTimer::timeout, this, [this] { animateTrayTimerTimer(); });
    connect(&balloonTimer, &QTimer::timeout, this, [this] { balloonTimerTimer(); });
    connect(&quotaExceededTimer, &QTimer::timeout, this, [this] { quotaExceededTimerTimer(); });
    tmConnect.start();
    quotaExceededTimer.start();

    // clientConnected: the identify line, written inside the connect call.
    // The handlers hold the connection, not the form.
    client.OnConnected = [link = clientOwner_.get()] { link->Write("qbubrqje\n"); };
    client.OnDisconnected = nullptr;  // clientDisconnected: nothing to do

    balloonPending = true;
    refreshMinLength = 0;
    firstModify = true;
    animationFrame = 0;
    reader_ = std::make_unique<TSocketReaderThread>(clientOwner_, this);
    reader_->start();

    UpdateTrayIcon(TrayOperation::Add);
    UpdateTrayIcon(TrayOperation::Modify);
}

TMainTrayletForm::~TMainTrayletForm()
{
    UpdateTrayIcon(TrayOperation::Delete);
    // The reader thread is never stopped: it ends with the process. It only
    // stops handing lines to this form.
    reader_->Detach();
    (void)reader_.release();
    DestroyWindow(handle_);
    for (TImage* picture : {&Image1, &Image0A, &Image1A}) DestroyIcon(picture->handle);
}

// A failed ping shuts the socket down, which wakes the reader from its wait; connecting again is
// left to the reader thread.
void TMainTrayletForm::tmConnectTimer()
{
    if (client.Connected() && !client.Write("PING\n")) client.Disconnect();
}

void TMainTrayletForm::HandleEngineLine(const std::string& line)
{
    std::string lowered = AsciiLower(line);
    const size_t n = line.size();
    if (n > 19 && StartsWith(lowered, "ifolder_path_length")) {
        int value;
        if (ParseInteger(line.substr(20), &value)) refreshMinLength = value;
    } else if (n > 7 && StartsWith(lowered, "refresh")) {
        OutputDebugStringA("[ZODUVI] Refresh");
        std::string path = line.substr(8);
        if (static_cast<long long>(path.size()) >= refreshMinLength) {
            OutputDebugStringA(path.c_str());
            OutputDebugStringA("[ZODUVI] Refresh Sent");
            std::basic_string<WCHAR> wide = WideFromAnsi(path);
            SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW, wide.c_str(), nullptr);
        }
    } else if (n > 13 && StartsWith(lowered, "backupstarted")) {
        if (!AnimationSuppressed()) {
            animateTrayTimer.start();
            UpdateTrayIcon(TrayOperation::Modify);
        }
    } else if (n > 14 && StartsWith(lowered, "backupfinished")) {
        animateTrayTimer.stop();
        UpdateTrayIcon(TrayOperation::Modify);
        animationFrame = 0;
    } else if (lowered == "gotoresult:0" || lowered == "isconsole:0") {
        StartBackupJar("");
    } else if (n > 15 && StartsWith(lowered, "display_message")) {
        balloonTitle = Bounded("Tidewell Plus", kTitleBytes - 1);
        balloonText = Bounded(line.substr(15), kTextBytes - 1);
        balloonPending = true;
        UpdateTrayIcon(TrayOperation::Modify);
        balloonTimer.setInterval(12000);
        balloonTimer.start();
    } else if (n >= 24 && StartsWith(lowered, "[service]updateavailable")) {
        balloonTitle = Bounded("New update available for Tidewell Plus!", kTitleBytes - 1);
        balloonText = Bounded(kUpdateBalloonText, kTextBytes - 1);
        balloonPending = true;
        UpdateTrayIcon(TrayOperation::Modify);
    } else if (n >= 30 && StartsWith(lowered, "[console]useracknowledgeupdate")) {
        balloonPending = false;
        UpdateTrayIcon(TrayOperation::Modify);
        balloonTimer.stop();
    }
}

// Has a side effect: while the animation runs, each call moves to the other frame. A Modify sent
// for another reason, such as a balloon, therefore advances the animation too.
HICON TMainTrayletForm::currentPicture()
{
    if (!animateTrayTimer.isActive()) return Image1.handle;
    if (animationFrame == 0) {
        animationFrame = 1;
        return Image0A.handle;
    }
    animationFrame = 0;
    return Image1A.handle;
}

bool TMainTrayletForm::UpdateTrayIcon(TrayOperation operation)
{
    NOTIFYICONDATAA d;
    std::memset(&d, 0, sizeof d);
    d.cbSize = NOTIFYICONDATAA_V2_SIZE;
    d.hWnd = handle_;
    d.uID = kTrayIconId;
    d.uFlags = kTrayFlags;
    d.uCallbackMessage = kTrayCallbackMessage;
    if (operation == TrayOperation::Modify) {
        CopyBounded(d.szTip, AnsiFromQt(hintEdit->text().trimmed()), sizeof d.szTip - 1);
        if (firstModify) {
            firstModify = false;
        } else {
            d.uFlags = kTrayFlags | NIF_INFO;
            if (balloonPending) {
                CopyBounded(d.szInfo, balloonText, sizeof d.szInfo - 1);
                CopyBounded(d.szInfoTitle, balloonTitle, sizeof d.szInfoTitle - 1);
                d.dwInfoFlags = NIIF_USER;
            } else {
                balloonTitle.clear();
                balloonText.clear();
            }
        }
        d.hIcon = currentPicture();
    }
    return Shell_NotifyIconA(static_cast<DWORD>(operation), &d) != FALSE;
}

void TMainTrayletForm::StartConsole(const std::string& screen)
{
    std::string folder = TrayFolder() + "\\Console";
    std::string program = folder + "\\TidewellPlus.exe";
    std::string parameters = "--startScreen=" + screen;
    ShellExecuteA(nullptr, "open", program.c_str(), parameters.c_str(), folder.c_str(), SW_SHOWNORMAL);
}

void TMainTrayletForm::StartBackupJar(const std::string& argument)
{
    std::string product = ProgramFilesFolder() + "TidewellPlus\\";
    std::string program = product + "jre\\bin\\javaw.exe";
    // The jar's path is quoted because the program folder usually contains a space, which would
    // split it into two arguments; the program's own path is passed separately and needs no
    // quotes.
    std::string parameters = "-jar \"" + product + "TWZaveduVoreva.jar\" " + argument;
    ShellExecuteA(nullptr, "open", program.c_str(), parameters.c_str(), product.c_str(), SW_SHOWNORMAL);
}

void TMainTrayletForm::UpdateRequest()
{
    if (client.Connected()) client.Write("[TRAY]userRequiresUpdate\n");
    // Runs whether or not the line was written, so the request also goes out when the link is
    // down.
    StartBackupJar("[TRAY]userRequiresUpdate");
}

void TMainTrayletForm::animateTrayTimerTimer() { UpdateTrayIcon(TrayOperation::Modify); }

void TMainTrayletForm::balloonTimerTimer()
{
    balloonTitle.clear();
    balloonText.clear();
    balloonPending = false;
    UpdateTrayIcon(TrayOperation::Modify);
    balloonTimer.stop();
}

void TMainTrayletForm::quotaExceededTimerTimer()
{
    std::basic_string<WCHAR> marker = WideFromAnsi(ProgramFilesFolder() + "TidewellPlus\\settings\\qe");
    if (GetFileAttributesW(marker.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    // Deleted before the console opens, so that one marker opens it once and not again at the next
    // tick, 7 seconds later. The marker's presence is what counts; its content is not read.
    DeleteFileW(marker.c_str());
    StartConsole("quota_exceeded");
}

void TMainTrayletForm::showPopup()
{
    POINT pt;
    if (!GetCursorPos(&pt)) {
        show();
        return;
    }
    // A tray menu needs its process in the foreground, or it may stay open when the user clicks
    // elsewhere.
    SetForegroundWindow(handle_);
    popup->popup(QPoint(pt.x, pt.y));
}

LRESULT TMainTrayletForm::WndProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == taskbarCreatedMessage_) {
        UpdateTrayIcon(TrayOperation::Add);
        UpdateTrayIcon(TrayOperation::Modify);
    } else if (msg == kTrayCallbackMessage) {
        switch (lParam) {
        case WM_LBUTTONDBLCLK: StartConsole("console"); break;
        case WM_RBUTTONUP: showPopup(); break;
        case NIN_BALLOONUSERCLICK:
            balloonTimer.setInterval(12000);
            balloonPending = false;
            if (balloonText == kUpdateBalloonText) UpdateRequest();
            break;
        default: break;
        }
    }
    return DefWindowProcW(handle_, msg, wParam, lParam);
}

std::string TrayFolder()
{
    char path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // n is 0 when the call fails, which gives an empty folder. "C:\Tide\traylet.exe" gives
    // "C:\Tide".
    std::string full(path, n);
    size_t slash = full.find_last_of('\\');
    return slash == std::string::npos ? std::string() : full.substr(0, slash);
}

std::string ProgramFilesFolder()
{
    HKEY key;
    // The 32-bit registry view is read, so 64-bit Windows yields its folder for 32-bit programs.
    // The fixed path serves when the key cannot be opened.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", 0,
                      KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
        return "c:\\Program Files\\";
    std::string value = RegReadText(key, "ProgramFilesDir");
    RegCloseKey(key);
    return value + "\\";
}

bool AnimationSuppressed()
{
    HKEY key;
    // Creates the key if it is missing. When it can be neither opened nor created with full
    // access, the animation stays off.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\TWZaveduVoreva", 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return true;
    bool exists = RegValueExists(key, "TrayletNotify");
    // Read afresh at each backup start, so a changed setting applies from the next backup: "0"
    // animates, "1" or a missing value does not.
    bool suppressed = !exists || RegReadText(key, "TrayletNotify") == "1";
    RegCloseKey(key);
    return suppressed;
}
