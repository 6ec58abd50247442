/*
 * Builds the update notice as a frameless window of fixed size and keeps it beside the taskbar.
 * The constructor lays out the labels and buttons once; both buttons hide the window, and Update
 * Now sets updateChosen first. Painting calls PlaceNotificationForm, which asks the shell for the
 * taskbar's edge and rectangle and leaves the arithmetic to NotificationPlace, which touches no
 * window.
 */
#include "NotificationForm.h"

#include <windows.h>
#include <shellapi.h>

#include <QFont>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "TrayPictures.h"

namespace {

QPixmap NoticeIcon()
{
    // The idle tray picture, as the notice's own 16 x 16 icon.
    QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it is cleared before the shapes are drawn.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x1f, 0x6f, 0xb5));
    p.setPen(Qt::NoPen);
    // The half-pixel inset keeps the smoothed rim inside the 16 x 16 image.
    p.drawEllipse(QRectF(0.5, 0.5, 15, 15));
    p.setBrush(Qt::white);
    QPolygonF arrow({{8, 3}, {12.5, 8}, {9.5, 8}, {9.5, 12.5}, {6.5, 12.5}, {6.5, 8}, {3.5, 8}});
    p.drawPolygon(arrow);
    return QPixmap::fromImage(img);
}

}  // namespace

TNotificationForm::TNotificationForm() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setWindowTitle("Tidewell Plus Update");
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setFixedSize(308, 99);

    auto* icon = new QLabel(this);
    icon->setPixmap(NoticeIcon());
    icon->setGeometry(12, 4, 16, 16);

    auto* title = new QLabel("Tidewell Plus Update", this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->move(40, 6);
    title->adjustSize();

    auto* text = new QLabel(
        "A new update available for Tidewell Plus! To apply this update click the Update Now button below.", this);
    text->setWordWrap(true);
    text->setGeometry(16, 32, 272, 26);
    QFont small = text->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    text->setFont(small);

    auto* updateNow = new QPushButton("Update Now", this);
    updateNow->setGeometry(32, 64, 101, 25);
    // The flag is set before hiding, so it already holds when the window disappears.
    connect(updateNow, &QPushButton::clicked, this, [this] {
        updateChosen = true;
        hide();
    });
    auto* later = new QPushButton("Remind Me Later", this);
    later->setGeometry(156, 64, 129, 25);
    connect(later, &QPushButton::clicked, this, [this] { hide(); });
}

void TNotificationForm::paintEvent(QPaintEvent* e)
{
    PlaceNotificationForm(this);
    QWidget::paintEvent(e);
}

NoticePlace NotificationPlace(unsigned edge, long l, long t, long r, long b, int width, int height)
{
    // A bottom taskbar takes the default case: with left 0, top 1040, right 1920, bottom 1080 and
    // a 308 x 99 window, the place is 1920 - 308 = 1612 and 1040 - 99 = 941.
    switch (edge) {
    case ABE_LEFT: return {static_cast<int>(r), static_cast<int>(b - height)};
    case ABE_TOP: return {static_cast<int>(r - width), static_cast<int>(b)};
    case ABE_RIGHT: return {static_cast<int>(l - width), static_cast<int>(b - height)};
    default: return {static_cast<int>(r - width), static_cast<int>(t - height)};
    }
}

void PlaceNotificationForm(QWidget* form)
{
    if (!FindWindowA("Shell_TrayWnd", nullptr)) return;
    APPBARDATA data{};
    data.cbSize = sizeof data;
    if (!SHAppBarMessage(ABM_GETTASKBARPOS, &data)) return;
    NoticePlace p = NotificationPlace(data.uEdge, data.rc.left, data.rc.top, data.rc.right, data.rc.bottom,
                                      form->width(), form->height());
    // Moved only when the place differs, since this runs during painting and a needless move could
    // cause more window events.
    if (form->pos() != QPoint(p.left, p.top)) form->move(p.left, p.top);
}
