// The upper case of every UTF-16 unit, as Windows compares file names.
#include "tw/text.h"

#include <array>
#include <cstdint>

namespace tw {
namespace {

struct Run {
    uint16_t first, count;
    uint8_t stride;
    int32_t delta;
};

constexpr Run kRuns[] = {
#include "upcase_runs.inc"
};

constexpr std::array<char16_t, 0x10000> makeTable()
{
    std::array<char16_t, 0x10000> t{};
    for (uint32_t c = 0; c < t.size(); ++c) t[c] = static_cast<char16_t>(c);
    for (const Run& r : kRuns)
        for (uint32_t i = 0, c = r.first; i < r.count; ++i, c += r.stride)
            t[c] = static_cast<char16_t>(static_cast<int32_t>(c) + r.delta);
    return t;
}

// Made while compiling: no start-up work, no locale, one load per unit.
constexpr std::array<char16_t, 0x10000> kUpcase = makeTable();

}  // namespace

char16_t upcase(char16_t c)
{
    return kUpcase[c];
}

}  // namespace tw
