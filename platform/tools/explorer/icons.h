// Icon images read from a module's resources, as the shell reads an overlay's
// badge from the icon file and index its handler names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace explorer {

struct Image {
    int width = 0, height = 0;
    std::vector<uint32_t> argb;  // rows top-down, straight alpha
};

// The image of the icon group at `index` (0 and up: the n-th group of the
// module; negative: the group numbered -index) that fits `size` pixels best:
// the same size with the most colours, else the nearest larger, else the
// largest. False with `error` set when there is none.
bool loadIcon(const std::u16string& file, int index, int size, Image& out, std::string& error);

// Decodes one RT_ICON image (a device-independent bitmap with its mask).
bool decodeIconImage(const uint8_t* data, size_t size, Image& out);

}  // namespace explorer
