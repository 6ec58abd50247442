/*
 * Wide strings and registry text are measured by one Windows call and filled by a second; a
 * failure yields empty text.
 */
#include "AnsiText.h"

#include <vector>

std::string AsciiLower(std::string text)
{
    // Bytes outside A to Z stay unchanged, whatever the locale.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::basic_string<WCHAR> WideFromAnsi(const std::string& text)
{
    if (text.empty()) return {};
    // The explicit length keeps a terminator out of the count.
    int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::basic_string<WCHAR> wide(static_cast<size_t>(n > 0 ? n : 0), 0);
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string AnsiFromQt(const QString& text) { return text.toLocal8Bit().toStdString(); }

std::string RegReadText(HKEY key, const char* name)
{
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
    // The spare zero byte ends values stored without a terminator: "abc" in 3 bytes gets a 4-byte
    // buffer.
    std::vector<char> data(size + 1, 0);
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
        return {};
    return std::string(data.data());
}

bool RegValueExists(HKEY key, const char* name)
{
    return RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}
