// Bitmaps made from pixels and icons made from bitmaps. A handle is the
// address of its object, checked against the live set before use.
#include <QImage>
#include <QPixmap>

#include <mutex>
#include <set>

#include "tw/object.h"
#include "tw/windowing.h"
#include "wingdi.h"

namespace {

// Keeps bitmaps and icons as heap objects whose addresses serve as handles. Creating one enters
// its address in the live set, and icons are also entered in a second set, which tells the two
// kinds apart. CreateIconIndirect combines the pixels of a colour and a mask bitmap and passes the
// image to tw::makeIcon. The icon does not refer to the bitmap objects, so they can be deleted
// once it exists.
struct Bitmap {
    QImage image;
};
struct Icon {
    QIcon picture;
};

std::mutex liveMutex;
std::set<void*>& live()
{
    static std::set<void*> s;
    return s;
}

// Only the address is compared, so a stale or null handle gives null without being read. The set
// records no type: T must be the type that was kept.
template <class T>
T* lookup(void* h)
{
    std::lock_guard<std::mutex> g(liveMutex);
    return live().count(h) ? static_cast<T*>(h) : nullptr;
}

// The object then lives until DeleteObject or DestroyIcon takes it out and deletes it.
template <class T>
void* keep(T* obj)
{
    std::lock_guard<std::mutex> g(liveMutex);
    live().insert(obj);
    return obj;
}

bool forget(void* h)
{
    std::lock_guard<std::mutex> g(liveMutex);
    return live().erase(h) > 0;
}

std::set<void*>& iconSet()
{
    static std::set<void*> s;
    return s;
}

}  // namespace

HBITMAP WINAPI CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount, const void* lpBits)
{
    if (nWidth <= 0 || nHeight <= 0 || nPlanes != 1 || (nBitCount != 32 && nBitCount != 1)) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* b = new Bitmap;
    if (nBitCount == 32) {
        b->image = QImage(nWidth, nHeight, QImage::Format_ARGB32);  // BGRA in memory on little-endian hosts
        if (lpBits) {
            const auto* src = static_cast<const uchar*>(lpBits);
            // Source rows are packed without padding: at width 3, row 2 starts at byte 24.
            for (int y = 0; y < nHeight; ++y) memcpy(b->image.scanLine(y), src + y * nWidth * 4, static_cast<size_t>(nWidth) * 4);
        } else {
            b->image.fill(0);
        }
    } else {
        // A monochrome mask: rows padded to 16 bits, a set bit is transparent.
        b->image = QImage(nWidth, nHeight, QImage::Format_Mono);
        // A new QImage holds undefined pixels; without lpBits the mask stays all 0, which is
        // opaque.
        b->image.fill(0);
        if (lpBits) {
            const auto* src = static_cast<const uchar*>(lpBits);
            // Width 16 gives 2 bytes a row, width 17 gives 4. Within a row the leftmost pixel is
            // the high bit: x = 10 is in byte 1, shifted right by 5.
            int stride = ((nWidth + 15) / 16) * 2;
            for (int y = 0; y < nHeight; ++y)
                for (int x = 0; x < nWidth; ++x)
                    b->image.setPixel(x, y, (src[y * stride + x / 8] >> (7 - x % 8)) & 1);
        }
    }
    return static_cast<HBITMAP>(keep(b));
}

BOOL WINAPI DeleteObject(HGDIOBJ ho)
{
    Bitmap* b = lookup<Bitmap>(ho);
    // Icons are in the live set too, so the lookup alone would let one be deleted as a Bitmap.
    if (!b || iconSet().count(ho)) return FALSE;
    forget(ho);
    delete b;
    return TRUE;
}

HICON WINAPI CreateIconIndirect(PICONINFO piconinfo)
{
    if (!piconinfo) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Bitmap* color = lookup<Bitmap>(piconinfo->hbmColor);
    Bitmap* mask = lookup<Bitmap>(piconinfo->hbmMask);
    if (!color && !mask) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    QImage picture;
    if (color) {
        picture = color->image.convertToFormat(QImage::Format_ARGB32);
        // A 32-bit colour bitmap brings its own alpha; the mask only cuts
        // pixels out when the colour has none.
        bool hasAlpha = false;
        // A single pixel with nonzero alpha is enough for the colour's alpha to stand and the mask
        // to be ignored.
        for (int y = 0; y < picture.height() && !hasAlpha; ++y)
            for (int x = 0; x < picture.width(); ++x)
                if (qAlpha(picture.pixel(x, y)) != 0) {
                    hasAlpha = true;
                    break;
                }
        if (!hasAlpha) {
            for (int y = 0; y < picture.height(); ++y)
                for (int x = 0; x < picture.width(); ++x) {
                    // Pixels beyond a smaller mask, or with no mask at all, become opaque.
                    bool transparent = mask && y < mask->image.height() && x < mask->image.width() &&
                                       mask->image.pixelIndex(x, y) == 1;
                    QRgb p = picture.pixel(x, y);
                    picture.setPixel(x, y, qRgba(qRed(p), qGreen(p), qBlue(p), transparent ? 0 : 255));
                }
        }
    } else {
        picture = mask->image.convertToFormat(QImage::Format_ARGB32);
    }
    return tw::makeIcon(picture);
}

HICON tw::makeIcon(const QImage& picture)
{
    auto* icon = new Icon{QIcon(QPixmap::fromImage(picture))};
    // keep() locks liveMutex itself and the mutex is not recursive, so it must run before the lock
    // below is taken.
    void* h = keep(icon);
    std::lock_guard<std::mutex> g(liveMutex);
    iconSet().insert(h);
    return static_cast<HICON>(h);
}

BOOL WINAPI DestroyIcon(HICON hIcon)
{
    {
        std::lock_guard<std::mutex> g(liveMutex);
        // The erase is both test and claim: a second call for the same handle, or a bitmap's
        // handle, fails here. The block ends before forget(), which takes the same mutex.
        if (!iconSet().erase(hIcon)) {
            tw::setLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    Icon* icon = static_cast<Icon*>(static_cast<void*>(hIcon));
    forget(hIcon);
    delete icon;
    return TRUE;
}

QIcon tw::iconPicture(HICON icon)
{
    std::lock_guard<std::mutex> g(liveMutex);
    if (!icon || !iconSet().count(icon)) return QIcon();
    // Returns a copy made under the lock, which stays usable after DestroyIcon.
    return static_cast<Icon*>(static_cast<void*>(icon))->picture;
}
