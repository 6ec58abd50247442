// The folder as a person would see it in Explorer's icon view: one tile per
// item with the shell's own icon for a folder or a file and, over it, the
// badge its handler gave it, taken from the handler's icon resource.
#include "picture.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "icons.h"
#include "tw/text.h"

namespace explorer {
namespace {

constexpr int kIcon = 48, kTileW = 128, kTileH = 104, kColumns = 5, kMargin = 16, kHeader = 44;

QGuiApplication& gui()
{
    // Pictures only: no display is needed or used.
    static int argc = 1;
    static char name[] = "explorer.exe";
    static char* argv[] = {name, nullptr};
    static std::unique_ptr<QGuiApplication> app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return std::make_unique<QGuiApplication>(argc, argv);
    }();
    return *app;
}

QString text(const std::u16string& s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }

void drawFolder(QPainter& p, QRectF r)
{
    QPainterPath back;
    back.moveTo(r.left() + 2, r.top() + 10);
    back.lineTo(r.left() + 2, r.top() + 6);
    back.lineTo(r.left() + 18, r.top() + 6);
    back.lineTo(r.left() + 22, r.top() + 10);
    back.lineTo(r.right() - 2, r.top() + 10);
    back.lineTo(r.right() - 2, r.bottom() - 6);
    back.lineTo(r.left() + 2, r.bottom() - 6);
    back.closeSubpath();
    p.setPen(QPen(QColor(196, 148, 30), 1));
    p.setBrush(QColor(236, 190, 70));
    p.drawPath(back);
    p.setBrush(QColor(250, 214, 110));
    p.drawRoundedRect(QRectF(r.left() + 2, r.top() + 16, r.width() - 4, r.height() - 22), 2, 2);
}

void drawFile(QPainter& p, QRectF r)
{
    QPainterPath page;
    const double l = r.left() + 8, t = r.top() + 2, w = r.width() - 16, h = r.height() - 4, fold = 12;
    page.moveTo(l, t);
    page.lineTo(l + w - fold, t);
    page.lineTo(l + w, t + fold);
    page.lineTo(l + w, t + h);
    page.lineTo(l, t + h);
    page.closeSubpath();
    p.setPen(QPen(QColor(140, 140, 140), 1));
    p.setBrush(Qt::white);
    p.drawPath(page);
    p.setBrush(QColor(225, 225, 225));
    p.drawPolygon(QPolygonF({QPointF(l + w - fold, t), QPointF(l + w - fold, t + fold), QPointF(l + w, t + fold)}));
    p.setPen(QPen(QColor(175, 190, 210), 2));
    for (int i = 0; i < 4; ++i) p.drawLine(QPointF(l + 6, t + 18 + i * 7), QPointF(l + w - 6, t + 18 + i * 7));
}

QImage toQImage(const Image& img)
{
    QImage q(img.width, img.height, QImage::Format_ARGB32);
    for (int y = 0; y < img.height; ++y)
        std::memcpy(q.scanLine(y), &img.argb[size_t(y) * img.width], size_t(img.width) * 4);
    return q;
}

}  // namespace

bool writePicture(const std::string& file, const std::u16string& folder, const std::vector<Handler>& handlers,
                  const std::vector<Item>& items, std::string& error)
{
    gui();
    // Each handler's badge, as the shell takes it from the icon file and index.
    std::map<size_t, QImage> badges;
    for (size_t i = 0; i < handlers.size(); ++i) {
        const Handler& h = handlers[i];
        if (!h.object || !(h.flags & 1)) continue;  // ISIOI_ICONFILE
        Image img;
        std::string why;
        if (loadIcon(h.iconFile, (h.flags & 2) ? h.iconIndex : 0, kIcon, img, why)) badges[i] = toQImage(img);
        else error += tw::narrow(h.name) + ": " + why + "; ";
    }

    const int rows = std::max<int>(1, int((items.size() + kColumns - 1) / kColumns));
    const int legend = 28 * int(std::max<size_t>(1, badges.size()));
    QImage canvas(kMargin * 2 + kColumns * kTileW, kHeader + rows * kTileH + legend + kMargin, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    QPainter p(&canvas);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font("DejaVu Sans");
    font.setPixelSize(12);
    p.setFont(font);
    QFont title = font;
    title.setPixelSize(15);
    title.setBold(true);
    p.setFont(title);
    p.setPen(QColor(30, 30, 30));
    p.drawText(QRect(kMargin, 8, canvas.width() - 2 * kMargin, 28), Qt::AlignLeft | Qt::AlignVCenter,
               text(folder) + QString("  (%1 items)").arg(items.size()));
    p.setPen(QColor(220, 220, 220));
    p.drawLine(kMargin, kHeader - 4, canvas.width() - kMargin, kHeader - 4);
    p.setFont(font);
    const QFontMetrics metrics(font);

    for (size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        const int x = kMargin + int(i % kColumns) * kTileW, y = kHeader + int(i / kColumns) * kTileH;
        const QRectF icon(x + (kTileW - kIcon) / 2.0, y + 6, kIcon, kIcon);
        if (item.folder) drawFolder(p, icon);
        else drawFile(p, icon);
        // The overlay covers the whole icon; its badge sits in the lower left.
        if (item.badge >= 0 && badges.count(size_t(item.badge)))
            p.drawImage(icon, badges[size_t(item.badge)]);
        p.setPen(QColor(20, 20, 20));
        QString label = metrics.elidedText(text(item.name), Qt::ElideMiddle, kTileW - 8);
        p.drawText(QRect(x + 4, y + 6 + kIcon + 6, kTileW - 8, 18), Qt::AlignHCenter | Qt::AlignTop, label);
    }

    int ly = kHeader + rows * kTileH + 4;
    for (const auto& [index, badge] : badges) {
        // The badge's own quarter, enlarged, beside the handler's name.
        p.drawImage(QRectF(kMargin, ly, 24, 24), badge, QRectF(0, badge.height() / 2.0, badge.width() / 2.0, badge.height() / 2.0));
        p.setPen(QColor(60, 60, 60));
        const Handler& h = handlers[index];
        std::u16string fileName = h.iconFile.substr(h.iconFile.find_last_of(u"\\/") + 1);
        p.drawText(QRect(kMargin + 32, ly, canvas.width() - 2 * kMargin - 32, 24), Qt::AlignLeft | Qt::AlignVCenter,
                   text(h.name) + "  (" + text(fileName) + ")");
        ly += 28;
    }
    p.end();
    if (!canvas.save(QString::fromStdString(file), "PNG")) {
        error += "cannot write " + file;
        return false;
    }
    if (!error.empty()) error.resize(error.size() - 2);
    return error.empty();
}

}  // namespace explorer
