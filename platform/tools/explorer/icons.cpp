/*
 * Turns an icon resource into 32-bit ARGB pixels. The loader maps a module as data, picks a group
 * by position or by number, scores the group's directory entries against the wanted size, and
 * hands the winning image's bytes to the decoder. The decoder checks the bitmap header and the
 * extent of the data, then flips the rows and merges colour and transparency into one buffer.
 * Failures come back as false, with an error text from the loader only.
 */
#include "icons.h"

#include <cstring>

#include "libloaderapi.h"
#include "winuser.h"

namespace explorer {
namespace {

// Builds values byte by byte, low byte first, so the data needs no alignment.
uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) { return u16(p) | (uint32_t(u16(p + 2)) << 16); }

struct GroupSearch {
    int wanted;
    int seen = 0;
    const WCHAR* name = nullptr;
};

BOOL CALLBACK nthGroup(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param)
{
    auto* s = reinterpret_cast<GroupSearch*>(param);
    // The count advances on every call, so index 2 matches on the third group; returning FALSE
    // then ends the enumeration.
    if (s->seen++ == s->wanted) {
        s->name = name;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

bool decodeIconImage(const uint8_t* data, size_t size, Image& out)
{
    if (size < 40 || u32(data) < 40) return false;
    const uint32_t header = u32(data);
    const int width = int(u32(data + 4));
    // The header counts both bitmaps: a 32-pixel icon stores 64 here, halved to 32.
    const int height = int(u32(data + 8)) / 2;  // the colour image and the mask
    const int bits = u16(data + 14);
    if (u32(data + 16) != 0 || width <= 0 || height <= 0 || width > 1024 || height > 1024) return false;
    if (bits != 32 && bits != 8 && bits != 4) return false;
    // A zero colour count means the full palette: 16 entries at 4 bits, 256 at 8 bits.
    uint32_t colours = bits <= 8 ? (u32(data + 32) ? u32(data + 32) : (1u << bits)) : 0;
    const uint8_t* palette = data + header;
    const uint8_t* pixels = palette + colours * 4;
    // Rows are padded to 4 bytes. A width of 20 at 4 bits is 80 bits, which takes 12 bytes; its
    // mask row takes 4.
    const size_t stride = ((size_t(width) * bits + 31) / 32) * 4;
    const size_t maskStride = ((size_t(width) + 31) / 32) * 4;
    const uint8_t* mask = pixels + stride * size_t(height);
    // The mask lies last, so its end is what gets compared with the size. Until this passes, `out`
    // is untouched.
    if (size_t(mask - data) + maskStride * size_t(height) > size) return false;

    out.width = width;
    out.height = height;
    out.argb.assign(size_t(width) * height, 0);
    bool anyAlpha = false;
    for (int y = 0; y < height; ++y) {
        // Rows are stored bottom-up, while `out` is top-down.
        const uint8_t* row = pixels + stride * size_t(height - 1 - y);
        const uint8_t* maskRow = mask + maskStride * size_t(height - 1 - y);
        for (int x = 0; x < width; ++x) {
            uint32_t b, g, r, a;
            if (bits == 32) {
                b = row[x * 4];
                g = row[x * 4 + 1];
                r = row[x * 4 + 2];
                a = row[x * 4 + 3];
                anyAlpha |= a != 0;
            } else {
                // At 4 bits the high half of a byte is the left pixel: x = 5 reads the low half of
                // byte 2.
                uint32_t i = bits == 8 ? row[x] : (x % 2 ? row[x / 2] & 0xF : row[x / 2] >> 4);
                if (i >= colours) i = 0;
                b = palette[i * 4];
                g = palette[i * 4 + 1];
                r = palette[i * 4 + 2];
                // A set mask bit means transparent, leftmost pixel in the highest bit: x = 10
                // tests 0x20 of byte 1.
                a = (maskRow[x / 8] & (0x80 >> (x % 8))) ? 0 : 255;
            }
            out.argb[size_t(y) * width + x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    // A 32-bit image without alpha takes its transparency from the mask.
    if (bits == 32 && !anyAlpha)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (!(mask[maskStride * size_t(height - 1 - y) + size_t(x / 8)] & (0x80 >> (x % 8))))
                    out.argb[size_t(y) * width + x] |= 0xFF000000u;
    return true;
}

bool loadIcon(const std::u16string& file, int index, int size, Image& out, std::string& error)
{
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) {
        error = "cannot open the icon file";
        return false;
    }
    bool ok = false;
    const WCHAR* group = nullptr;
    GroupSearch search{index};
    if (index >= 0) {
        EnumResourceNamesW(module, RT_GROUP_ICON, nthGroup, reinterpret_cast<LONG_PTR>(&search));
        group = search.name;
    } else {
        group = MAKEINTRESOURCEW(-index);
    }
    HRSRC found = group ? FindResourceW(module, group, RT_GROUP_ICON) : nullptr;
    if (!found) {
        error = "the icon file has no icon group " + std::to_string(index);
    } else {
        const auto* dir = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
        DWORD dirSize = SizeofResource(module, found);
        int count = dirSize >= 6 ? u16(dir + 4) : 0;
        // Best: the wanted size with the most colours; else the nearest larger; else the largest.
        int best = -1;
        long bestScore = 0;
        // Stops at the count or at the first 14-byte entry that does not fit in the resource.
        for (int i = 0; i < count && 6 + size_t(i + 1) * 14 <= dirSize; ++i) {
            const uint8_t* e = dir + 6 + i * 14;
            // The width is a single byte, so 256 is stored as 0.
            int s = e[0] ? e[0] : 256;
            int bits = u16(e + 6);
            // For size 16, a 16-pixel image at 32 bits scores 1000032, a 32-pixel one 99968, a
            // 48-pixel one 99952 and an 8-pixel one 8.
            long score = s == size ? 1000000 + bits : (s > size ? 100000 - s : s);
            if (best < 0 || score > bestScore) {
                best = i;
                bestScore = score;
            }
        }
        if (best < 0) {
            error = "the icon group is empty";
        } else {
            WORD id = u16(dir + 6 + best * 14 + 12);
            HRSRC image = FindResourceW(module, MAKEINTRESOURCEW(id), RT_ICON);
            ok = image && decodeIconImage(static_cast<const uint8_t*>(LockResource(LoadResource(module, image))),
                                          SizeofResource(module, image), out);
            if (!ok) error = "icon image " + std::to_string(id) + " cannot be read";
        }
    }
    // The pixels were copied into `out`, so nothing returned points into the module.
    FreeLibrary(module);
    return ok;
}

}  // namespace explorer
