// GUIDs as text.
#include <cstdlib>
#include <string>

#include "objbase.h"
#include "winreg.h"

namespace {

// Converts GUIDs to and from their 38-character braced form, and resolves ProgIDs through the
// registry. Both parsing entry points share parseGuid, which writes its result only on success, so
// each of them decides what the caller's output holds after a failure.
int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// "{8-4-4-4-12}" exactly; anything else is not a GUID.
bool parseGuid(const char16_t* s, GUID& g)
{
    static const char layout[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    unsigned char bytes[16];
    int nibble = 0;
    for (int i = 0; layout[i]; ++i) {
        if (!s[i]) return false;
        if (layout[i] != 'x') {
            if (s[i] != layout[i]) return false;
            continue;
        }
        int d = hexDigit(s[i]);
        if (d < 0) return false;
        // An even digit is the high half and starts the byte, an odd one completes it: "4" then
        // "6" gives 0x40, then 0x46.
        if (nibble % 2 == 0) bytes[nibble / 2] = static_cast<unsigned char>(d << 4);
        else bytes[nibble / 2] |= static_cast<unsigned char>(d);
        ++nibble;
    }
    // Index 38 must hold the terminator. The loop has already shown that none comes earlier, so
    // this read stays within the string.
    if (s[sizeof layout - 1]) return false;
    g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    return true;
}

}  // namespace

int WINAPI StringFromGUID2(REFGUID g, LPOLESTR out, int cchMax)
{
    // 39 counts the terminator, as does the return value.
    if (!out || cchMax < 39) return 0;
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    for (int i = 0; i < 39; ++i) out[i] = static_cast<char16_t>(text[i]);
    return 39;
}

HRESULT WINAPI IIDFromString(LPCOLESTR s, LPIID out)
{
    if (!out) return E_INVALIDARG;
    if (!s) {
        *out = GUID_NULL;
        return S_OK;
    }
    // On failure the caller's value is left as it was.
    return parseGuid(s, *out) ? S_OK : E_INVALIDARG;
}

// A GUID in braces, or a ProgID whose HKCR key names its class.
HRESULT WINAPI CLSIDFromString(LPCOLESTR s, LPCLSID out)
{
    if (!out) return E_INVALIDARG;
    if (!s) {
        *out = GUID_NULL;
        return S_OK;
    }
    if (parseGuid(s, *out)) return S_OK;
    *out = GUID_NULL;
    // Text that opens with a brace is a malformed GUID and is not tried as a ProgID.
    if (s[0] == u'{' || !s[0]) return CO_E_CLASSSTRING;
    std::u16string key = std::u16string(s) + u"\\CLSID";
    WCHAR text[64];
    // The size is in bytes: 128 for 64 characters.
    DWORD size = sizeof text;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
        return CO_E_CLASSSTRING;
    return parseGuid(text, *out) ? S_OK : CO_E_CLASSSTRING;
}
