// The tray's hidden main form: the engine link's state, the notification-area
// icon with its pictures, balloons and menu, and the timers that drive them.
//
// The class library is Qt: the form is a widget that is never shown, the
// timers are Qt timers, the menu a Qt popup menu. The form also owns a hidden
// top-level window of the system, which is what the shell knows it by: the
// icon's owner, the receiver of the icon's callback message and of the
// "TaskbarCreated" broadcast.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <string>

#include "IdTCPClient.h"

class TSocketReaderThread;
class TNotificationForm;

// One picture of the form: an icon with its system handle.
struct TImage {
    HICON handle = nullptr;
};

// The tray icon's identity and the record's fixed values.
constexpr UINT kTrayIconId = 1006;
constexpr UINT kTrayCallbackMessage = WM_APP + 100;  // 0x8064
constexpr UINT kTrayFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
constexpr char kUpdateBalloonText[] = "To apply this update click here.";

enum class TrayOperation { Add = NIM_ADD, Modify = NIM_MODIFY, Delete = NIM_DELETE };

class TMainTrayletForm : public QWidget {
    // The connection outlives the form: the reader thread, which is never
    // stopped, still holds it while the form goes away at the end.
    std::shared_ptr<TIdTCPClient> clientOwner_ = std::make_shared<TIdTCPClient>();

public:
    TMainTrayletForm();
    ~TMainTrayletForm() override;

    // Applies one engine line (without its line feed). UI thread only.
    void HandleEngineLine(const std::string& line);
    bool UpdateTrayIcon(TrayOperation operation);
    void StartConsole(const std::string& screen);
    void StartBackupJar(const std::string& argument);
    void UpdateRequest();
    // The form's window messages; the standard handling follows in each case.
    LRESULT WndProc(UINT msg, WPARAM wParam, LPARAM lParam);

    HWND Handle() const { return handle_; }

    // Components, as the form resource defines them.
    TImage Image1, Image0A, Image1A;
    QLineEdit* hintEdit;
    QMenu* popup;
    TIdTCPClient& client = *clientOwner_;
    QTimer tmConnect, animateTrayTimer, balloonTimer, quotaExceededTimer;
    QAction *openBackupConsole, *recoverFiles, *backupFiles, *settings, *N2, *aboutOB, *onlineDocumentationMenu,
        *support, *N1, *exitMenu, *Debug1;

    // Tray state.
    std::string balloonTitle;  // at most 63 bytes, as its 64-byte buffer held
    std::string balloonText;   // at most 255
    bool balloonPending = true;
    int refreshMinLength = 0;
    bool firstModify = true;
    int animationFrame = 0;

private:
    void tmConnectTimer();
    void animateTrayTimerTimer();
    void balloonTimerTimer();
    void quotaExceededTimerTimer();
    void showPopup();
    HICON currentPicture();

    HWND handle_ = nullptr;
    UINT taskbarCreatedMessage_ = 0;
    std::unique_ptr<TSocketReaderThread> reader_;
};

// The folder the tray's executable lies in, without a trailing backslash.
std::string TrayFolder();
// HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion" "ProgramFilesDir" + "\".
std::string ProgramFilesFolder();
// True unless "TrayletNotify" exists and holds something other than "1".
bool AnimationSuppressed();
