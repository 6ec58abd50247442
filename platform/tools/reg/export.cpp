// The .reg text of a key tree, as regedit writes it.
#include <cstring>

#include "reg.h"
#include "tw/text.h"

namespace regtool {

namespace {

std::u16string quoted(const std::u16string& s)
{
    std::u16string out = u"\"";
    for (char16_t c : s) {
        if (c == u'\\' || c == u'"') out += u'\\';
        out += c;
    }
    return out + u"\"";
}

// A string value that reads back the same when imported: whole UTF-16
// units, one NUL at the very end and none before it.
bool plainString(const std::string& bytes)
{
    if (bytes.size() < 2 || bytes.size() % 2) return false;
    std::u16string s = stringOf(bytes);
    return (s.size() + 1) * 2 == bytes.size();
}

// "hex(N):aa,bb,..." wrapped as regedit does: no line longer than 80
// columns with its trailing backslash, continuation lines indented by two.
std::u16string hexForm(const std::u16string& head, DWORD type, const std::string& bytes)
{
    char buf[16];
    std::string tag = type == REG_BINARY ? "hex:" : (std::snprintf(buf, sizeof buf, "hex(%x):", type), buf);
    std::u16string out = head + tw::widen(tag);
    size_t lineLen = out.size();
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(bytes[i]));
        std::u16string piece = tw::widen(buf);
        if (i + 1 < bytes.size()) piece += u',';
        if (lineLen + 3 > 77) {
            out += u"\\\r\n  ";
            lineLen = 2;
        }
        out += piece;
        lineLen += piece.size();
    }
    return out;
}

std::u16string valueLine(const Value& v)
{
    std::u16string head = (v.name.empty() ? u"@" : quoted(v.name)) + u"=";
    if (v.type == REG_SZ && plainString(v.bytes)) return head + quoted(stringOf(v.bytes));
    if (v.type == REG_DWORD && v.bytes.size() == 4) {
        uint32_t n;
        std::memcpy(&n, v.bytes.data(), 4);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", n);
        return head + tw::widen(buf);
    }
    return hexForm(head, v.type, v.bytes);
}

void exportKey(HKEY key, const std::u16string& shown, std::u16string& out)
{
    out += u"[" + shown + u"]\r\n";
    for (const Value& v : listValues(key)) out += valueLine(v) + u"\r\n";
    out += u"\r\n";
    for (const std::u16string& s : listSubkeys(key)) {
        HKEY sub = nullptr;
        if (RegOpenKeyExW(key, s.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
        exportKey(sub, shown + u"\\" + s, out);
        RegCloseKey(sub);
    }
}

}  // namespace

std::u16string exportText(HKEY key, const std::u16string& shownPath)
{
    std::u16string out = u"\uFEFFWindows Registry Editor Version 5.00\r\n\r\n";
    exportKey(key, shownPath, out);
    return out;
}

}  // namespace regtool
