#include "TrayPictures.h"

#include <wingdi.h>

#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int kSize = 16;

// A round badge with an upward arrow (a backup going up to the cloud): blue
// when idle; green while a backup runs, with the arrow high in one frame and
// low in the other, so the alternation reads as motion.
QImage Paint(TrayPicture which)
{
    QImage img(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QColor face = which == TrayPicture::Idle ? QColor(0x1f, 0x6f, 0xb5) : QColor(0x2e, 0x9e, 0x4f);
    p.setPen(QPen(face.darker(140), 1));
    p.setBrush(face);
    p.drawEllipse(QRectF(0.5, 0.5, kSize - 1, kSize - 1));
    double lift = which == TrayPicture::FrameA ? -2.0 : which == TrayPicture::FrameB ? 2.0 : 0.0;
    QPainterPath arrow;
    arrow.moveTo(8, 3 + lift);
    arrow.lineTo(12.5, 8 + lift);
    arrow.lineTo(9.5, 8 + lift);
    arrow.lineTo(9.5, 12.5 + lift);
    arrow.lineTo(6.5, 12.5 + lift);
    arrow.lineTo(6.5, 8 + lift);
    arrow.lineTo(3.5, 8 + lift);
    arrow.closeSubpath();
    p.setClipRegion(QRegion(1, 1, kSize - 2, kSize - 2, QRegion::Ellipse));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(arrow);
    p.end();
    return img.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

HICON DrawTrayPicture(TrayPicture which)
{
    QImage img = Paint(which);
    // BGRA rows, top first: the 32-bit layout CreateBitmap takes.
    HBITMAP color = CreateBitmap(kSize, kSize, 1, 32, img.constBits());
    HBITMAP mask = CreateBitmap(kSize, kSize, 1, 1, nullptr);
    ICONINFO info{TRUE, 0, 0, mask, color};
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(color);
    DeleteObject(mask);
    return icon;
}
