// GUIDs as text.
#include <cstdlib>
#include <string>

#include "objbase.h"
#include "tw/guidtext.h"
#include "winreg.h"

namespace tw {

bool parseGuidText(std::u16string_view s, GUID& g, GuidBraces braces)
{
    if (s.size() == 38 && s.front() == u'{' && s.back() == u'}') s = s.substr(1, 36);
    else if (braces == GuidBraces::Required) return false;
    if (s.size() != 36) return false;
    auto hexDigit = [](char16_t c) -> int {
        if (c >= u'0' && c <= u'9') return c - u'0';
        if (c >= u'a' && c <= u'f') return c - u'a' + 10;
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
        return -1;
    };
    unsigned char bytes[16];
    size_t b = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != u'-') return false;
            ++i;
            continue;
        }
        int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[b++] = static_cast<unsigned char>(hi * 16 + lo);
        i += 2;
    }
    g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    return true;
}

}  // namespace tw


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
    return tw::parseGuidText(s, *out) ? S_OK : E_INVALIDARG;
}

// A GUID in braces, or a ProgID whose HKCR key names its class.
HRESULT WINAPI CLSIDFromString(LPCOLESTR s, LPCLSID out)
{
    if (!out) return E_INVALIDARG;
    if (!s) {
        *out = GUID_NULL;
        return S_OK;
    }
    if (tw::parseGuidText(s, *out)) return S_OK;
    *out = GUID_NULL;
    if (s[0] == u'{' || !s[0]) return CO_E_CLASSSTRING;
    std::u16string key = std::u16string(s) + u"\\CLSID";
    WCHAR text[64];
    DWORD size = sizeof text;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
        return CO_E_CLASSSTRING;
    return tw::parseGuidText(text, *out) ? S_OK : CO_E_CLASSSTRING;
}
