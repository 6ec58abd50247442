// The update notice window: created hidden at start and placed against the
// taskbar whenever it paints. No flow of the tray opens it; the update
// notice reaches the user as a balloon.
#pragma once

#include <QWidget>

class TNotificationForm : public QWidget {
public:
    TNotificationForm();
    bool updateChosen = false;

protected:
    void paintEvent(QPaintEvent* e) override;
};

// Moves the window into the corner of the work area next to the taskbar;
// nothing happens when there is no taskbar.
void PlaceNotificationForm(QWidget* form);

// Where a window of the given size goes for a taskbar rectangle and edge.
struct NoticePlace {
    int left, top;
};
NoticePlace NotificationPlace(unsigned edge, long l, long t, long r, long b, int width, int height);
