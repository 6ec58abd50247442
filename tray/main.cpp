// traylet: the tray program, the user's handle on the backup engine.
#include <QApplication>
#include <QMessageBox>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "MainTrayletForm.h"
#include "NotificationForm.h"
#include "StartWords.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tidewell Plus");
    QApplication::setApplicationDisplayName("Tidewell Plus");
    QApplication::setQuitOnLastWindowClosed(false);

    StartDecision start = HandleStartWords(args);
    if (start.exit) std::_Exit(0);
    if (!start.skipSingleInstance && AnotherTrayRuns()) std::_Exit(0);

    TMainTrayletForm* form = nullptr;
    TNotificationForm* notice = nullptr;
    try {
        form = new TMainTrayletForm();
        notice = new TNotificationForm();
        QApplication::exec();
    } catch (const std::exception& e) {
        // The class library's standard error dialog.
        QMessageBox::critical(nullptr, "Tidewell Plus", QString::fromLocal8Bit(e.what()));
    }
    delete notice;
    delete form;  // takes the icon out of the tray
    // The reader thread is never stopped; it ends with the process.
    std::_Exit(0);
}
