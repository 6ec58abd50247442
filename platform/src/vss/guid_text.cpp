// GUIDs as text and new ones.
#include <random>

#include "vss_internal.h"

namespace tw::vss {

std::u16string guidText(const GUID& g)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    // The text is plain ASCII, so widening each char to a char16_t gives the right UTF-16.
    return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

// Checks the whole text before writing to `out`, so a false return leaves the caller's GUID as it
// was.
bool parseGuid(std::u16string_view t, GUID& out)
{
    if (t.size() == 38 && t.front() == u'{' && t.back() == u'}') t = t.substr(1, 36);
    if (t.size() != 36) return false;
    uint8_t bytes[16];
    size_t b = 0;
    for (size_t i = 0; i < 36;) {
        // These are the hyphen positions of the 8-4-4-4-12 layout. The runs between them have even
        // lengths, so t[i + 1] stays inside its run; the last pair is read at 34 and 35.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != u'-') return false;
            ++i;
            continue;
        }
        auto hex = [](char16_t c) -> int {
            if (c >= u'0' && c <= u'9') return c - u'0';
            if (c >= u'a' && c <= u'f') return c - u'a' + 10;
            if (c >= u'A' && c <= u'F') return c - u'A' + 10;
            return -1;
        };
        int hi = hex(t[i]), lo = hex(t[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[b++] = static_cast<uint8_t>(hi * 16 + lo);
        i += 2;
    }
    // The text shows the numeric fields highest digit first, so the bytes 01 23 45 67 become
    // 0x01234567. Data4 is a byte array and keeps the text order.
    out.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    out.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    out.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) out.Data4[i] = bytes[8 + i];
    return true;
}

GUID newGuid()
{
    // One generator per thread, seeded at the thread's first call, so no lock is needed.
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    GUID g;
    uint64_t a = gen(), b = gen();
    g.Data1 = static_cast<uint32_t>(a);
    g.Data2 = static_cast<uint16_t>(a >> 32);
    g.Data3 = static_cast<uint16_t>(((a >> 48) & 0x0FFF) | 0x4000);  // version 4
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(b >> (8 * i));
    // The top two bits become binary 10, the variant: 0xFF turns into 0xBF and 0x00 into 0x80.
    g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

}  // namespace tw::vss
