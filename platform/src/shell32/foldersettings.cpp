// The layer's "shell32.dll" as programs load it by name: folder custom
// settings. A folder's icon and info tip live in its "desktop.ini", section
// [.ShellClassInfo], as "IconResource=<file>,<index>" and "InfoTip=<text>";
// writing them marks the file hidden and system and the folder read-only,
// which is what tells Explorer to read it. The file is 8-bit text.
#include <shlobj_core.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tw/text.h"

namespace {

const char kSection[] = "[.ShellClassInfo]";

// A separator is added only when the folder lacks one, so both "C:\Dir" and "C:\Dir\" give
// "C:\Dir\desktop.ini".
std::u16string IniPath(LPCWSTR folder)
{
    std::u16string p(folder);
    if (!p.empty() && p.back() != u'\\') p.push_back(u'\\');
    return p + u"desktop.ini";
}

// Splits the whole file at line feeds and drops one carriage return before each. Blank lines are
// kept, but a final line break adds no empty line: "a\r\nb\r\n" gives "a" and "b", so reading and
// rewriting doesn't grow the file. A file that can't be opened gives no lines.
std::vector<std::string> ReadLines(const std::u16string& path)
{
    std::vector<std::string> lines;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return lines;
    std::string text;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got) text.append(buf, got);
    CloseHandle(f);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// The "=" must follow the key directly: "infotip=x" matches InfoTip, "InfoTip =x" doesn't. The
// length test comes first so that the index stays inside the line.
bool KeyIs(const std::string& line, const char* key)
{
    std::string k = key;
    if (line.size() <= k.size() || line[k.size()] != '=') return false;
    return tw::equalsNoCase(tw::widen(line.substr(0, k.size())), tw::widen(k));
}

// Sets (or with a null value removes) key=value in the section.
void SetKey(std::vector<std::string>& lines, const char* key, const std::string* value)
{
    // The list's size stands for "not found". It is also the index the header gets when it is
    // appended below, so section is right in both cases.
    size_t section = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (tw::equalsNoCase(tw::widen(lines[i]), tw::widen(kSection))) section = i;
    if (section == lines.size()) {
        if (!value) return;
        lines.push_back(kSection);
    }
    // Finds the end of the section: the next line starting with "[", or the end of the list. With
    // the header at 0, two keys and "[Other]" at 3, end is 3, and a new key is inserted just
    // before "[Other]".
    size_t end = section + 1;
    while (end < lines.size() && (lines[end].empty() || lines[end][0] != '[')) ++end;
    for (size_t i = section + 1; i < end; ++i) {
        if (!KeyIs(lines[i], key)) continue;
        if (value) lines[i] = std::string(key) + "=" + *value;
        else lines.erase(lines.begin() + static_cast<long>(i));
        // Only the first match is changed. After an erase, end no longer fits the list, so the
        // loop must not go on.
        return;
    }
    if (value) lines.insert(lines.begin() + static_cast<long>(end), std::string(key) + "=" + *value);
}

// A missing key and an empty value both come back as an empty string.
std::string GetKey(const std::vector<std::string>& lines, const char* key)
{
    bool inSection = false;
    for (const std::string& l : lines) {
        if (!l.empty() && l[0] == '[') inSection = tw::equalsNoCase(tw::widen(l), tw::widen(kSection));
        else if (inSection && KeyIs(l, key)) return l.substr(std::string(key).size() + 1);
    }
    return {};
}

// A zero cch means s is null-terminated. Otherwise cch characters are taken and cut at the first
// null, so cch may be a buffer size or the exact length.
std::string Narrow(LPCWSTR s, DWORD cch)
{
    std::u16string w = cch ? std::u16string(s, cch) : std::u16string(s);
    size_t nul = w.find(u'\0');
    if (nul != std::u16string::npos) w.resize(nul);
    return tw::narrow(w);
}

void CopyOut(const std::string& value, LPWSTR dest, DWORD cch)
{
    // The zero test also keeps cch - 1 from wrapping around. With cch 5, "Folder" is stored as
    // "Fold" and a null.
    if (!dest || !cch) return;
    std::u16string w = tw::widen(value);
    size_t n = std::min<size_t>(w.size(), cch - 1);
    std::copy(w.begin(), w.begin() + static_cast<long>(n), dest);
    dest[n] = 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT WINAPI
SHGetSetFolderCustomSettings(LPSHFOLDERCUSTOMSETTINGS pfcs, LPCWSTR pszPath, DWORD dwReadWrite)
{
    if (!pfcs || !pszPath || pfcs->dwSize != sizeof(SHFOLDERCUSTOMSETTINGS)) return E_INVALIDARG;
    DWORD attrs = GetFileAttributesW(pszPath);
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY))
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    std::u16string ini = IniPath(pszPath);
    std::vector<std::string> lines = ReadLines(ini);

    // Reading wins when both flags are given: this branch returns before anything is written.
    if (dwReadWrite & FCS_READ) {
        if (pfcs->dwMask & FCSM_INFOTIP) CopyOut(GetKey(lines, "InfoTip"), pfcs->pszInfoTip, pfcs->cchInfoTip);
        if (pfcs->dwMask & FCSM_ICONFILE) {
            std::string icon = GetKey(lines, "IconResource");
            // The last comma splits the value, as a file name may hold commas itself: "a,b.dll,-3"
            // gives "a,b.dll" and -3. Without a comma the index is 0.
            size_t comma = icon.rfind(',');
            pfcs->iIconIndex = comma == std::string::npos ? 0 : std::atoi(icon.c_str() + comma + 1);
            CopyOut(comma == std::string::npos ? icon : icon.substr(0, comma), pfcs->pszIconFile, pfcs->cchIconFile);
        }
        return S_OK;
    }
    if (!(dwReadWrite & FCS_FORCEWRITE)) return E_INVALIDARG;
    if ((pfcs->dwMask & FCSM_ICONFILE) && pfcs->pszIconFile) {
        std::string value = Narrow(pfcs->pszIconFile, pfcs->cchIconFile) + "," + std::to_string(pfcs->iIconIndex);
        SetKey(lines, "IconResource", &value);
        SetKey(lines, "IconFile", nullptr);  // the older form gives way
        SetKey(lines, "IconIndex", nullptr);
    }
    if ((pfcs->dwMask & FCSM_INFOTIP) && pfcs->pszInfoTip) {
        std::string value = Narrow(pfcs->pszInfoTip, pfcs->cchInfoTip);
        SetKey(lines, "InfoTip", &value);
    }
    // CREATE_ALWAYS with normal attributes is refused on an existing hidden or system file, which
    // is how an earlier call leaves it.
    SetFileAttributesW(ini.c_str(), FILE_ATTRIBUTE_NORMAL);
    HANDLE f = CreateFileW(ini.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
    std::string text;
    for (const std::string& l : lines) text += l + "\r\n";
    DWORD written = 0;
    BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
    if (!ok) return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    SetFileAttributesW(ini.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    // Adds to the attributes read at the start, so the folder's others stay set.
    SetFileAttributesW(pszPath, attrs | FILE_ATTRIBUTE_READONLY);
    return S_OK;
}
