// GUIDs as text and new ones.
#include <random>

#include "tw/guidtext.h"
#include "vss_internal.h"

namespace tw::vss {

std::u16string guidText(const GUID& g)
{
    // The text takes 38 characters and a terminator.
    char buf[64];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

bool parseGuid(std::u16string_view t, GUID& out)
{
    return parseGuidText(t, out, GuidBraces::Optional);
}

GUID newGuid()
{
    // One generator per thread, so no lock is needed.
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    GUID g;
    uint64_t a = gen(), b = gen();
    g.Data1 = static_cast<uint32_t>(a);
    g.Data2 = static_cast<uint16_t>(a >> 32);
    // The mask clears the top four bits for the version: 0xABCD becomes 0x4BCD.
    g.Data3 = static_cast<uint16_t>(((a >> 48) & 0x0FFF) | 0x4000);  // version 4
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(b >> (8 * i));
    // Sets the variant bits to binary 10, so this byte lies in 0x80 to 0xBF: 0xFF becomes 0xBF.
    g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

}  // namespace tw::vss
