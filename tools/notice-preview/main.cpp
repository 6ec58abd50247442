// notice-preview: shows the tray's update notice window for a look at it.
// No flow of the tray opens that window (the update notice reaches the user
// as a balloon), so this is the only way to see it; it places itself against
// the taskbar as it paints, as in the tray. Ends after the given seconds
// (default 30) or when one of its buttons is pressed.
#include <QApplication>
#include <QTimer>

#include <cstdlib>

#include "NotificationForm.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    TNotificationForm notice;
    notice.show();
    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
    return QApplication::exec();
}
