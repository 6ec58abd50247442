// Directory listings: FindFirstFileW / FindNextFileW / FindClose.
#include <windows.h>

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fileobject.h"
#include "tw/errors.h"
#include "tw/paths.h"
#include "tw/text.h"

namespace tw {
namespace {

// Windows name matching: '*' any run, '?' one character, no case; a pattern
// ending in ".*" also matches names without a dot ("*.*" is everything).
bool matchPattern(std::u16string_view pat, std::u16string_view name)
{
    if (pat.size() >= 2 && pat.substr(pat.size() - 2) == u".*") {
        std::u16string_view stem = pat.substr(0, pat.size() - 2);
        if (name.find(u'.') == std::u16string_view::npos && matchPattern(stem, name)) return true;
    }
    size_t p = 0, n = 0, star = std::u16string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pat.size() && (pat[p] == u'?' || foldAscii(pat[p]) == foldAscii(name[n]))) {
            ++p;
            ++n;
        } else if (p < pat.size() && pat[p] == u'*') {
            star = p++;
            mark = n;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == u'*') ++p;
    return p == pat.size();
}

class FindObject : public Object {
public:
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
};

WIN32_FIND_DATAW entryFor(const std::string& dir, const std::string& name)
{
    WIN32_FIND_DATAW d{};
    std::string host = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat lst, st;
    if (::lstat(host.c_str(), &lst) == 0) {
        bool isLink = S_ISLNK(lst.st_mode);
        if (!isLink || ::stat(host.c_str(), &st) != 0) st = lst;
        d.dwFileAttributes = (name == "." || name == "..") ? FILE_ATTRIBUTE_DIRECTORY : attributesOf(host, st, isLink);
        d.ftCreationTime = fileTimeOf(st.st_mtim);
        d.ftLastAccessTime = fileTimeOf(st.st_atim);
        d.ftLastWriteTime = fileTimeOf(st.st_mtim);
        uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
        d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
        d.nFileSizeLow = static_cast<DWORD>(size);
    } else {
        d.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    std::u16string w = widen(name);
    size_t n = std::min<size_t>(w.size(), MAX_PATH - 1);
    std::copy(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n), d.cFileName);
    d.cFileName[n] = 0;
    return d;
}

}  // namespace
}  // namespace tw

using namespace tw;

HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData)
{
    if (!lpFileName || !lpFindFileData) {
        setLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string spec(lpFileName);
    size_t cut = spec.find_last_of(u"\\/");
    std::u16string pattern = cut == std::u16string::npos ? spec : spec.substr(cut + 1);
    std::u16string folder = cut == std::u16string::npos ? u"." : spec.substr(0, cut + 1);
    if (folder.size() == 2 && folder[1] == u':') folder += u"\\";
    if (pattern.empty()) {
        // "C:\dir\" names no entry.
        setLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto dir = dosToHost(folder);
    if (!dir) {
        setLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    bool wild = pattern.find_first_of(u"*?") != std::u16string::npos;
    auto* find = new FindObject;
    Ref<FindObject> keep(find);
    DIR* d = ::opendir(dir->c_str());
    if (!d) {
        setLastError(errno == ENOTDIR || errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    bool atRoot = false;
    if (auto full = fullDosPath(folder)) {
        std::u16string f = *full;
        if (f.rfind(u"\\\\?\\", 0) == 0) f = f.substr(4);
        if (f.size() >= 2 && f[1] == u':') {
            auto root = dosToHost(f.substr(0, 2) + u"\\");
            atRoot = root && *root == *dir;
        }
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (atRoot && (n == "." || n == "..")) continue;  // drive roots list no dot entries
        std::u16string wn = widen(n);
        if (wild ? matchPattern(pattern, wn) : equalsNoCase(pattern, wn)) names.push_back(n);
    }
    ::closedir(d);
    if (names.empty()) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // NTFS lists names in upper-cased order; dot entries come first.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        std::u16string wa = widen(a), wb = widen(b);
        for (auto& c : wa) c = foldAscii(c);
        for (auto& c : wb) c = foldAscii(c);
        return wa < wb;
    });
    for (const std::string& n : names) find->entries.push_back(entryFor(*dir, n));
    *lpFindFileData = find->entries[0];
    find->next = 1;
    find->addRef();  // the handle's reference; `keep` drops the local one
    setLastError(ERROR_SUCCESS);
    return makeHandle(find);
}

BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData)
{
    Ref<FindObject> f(refHandleAs<FindObject>(hFindFile));
    if (!f || !lpFindFileData) {
        setLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (f->next >= f->entries.size()) {
        setLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *lpFindFileData = f->entries[f->next++];
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile)
{
    {
        Ref<FindObject> f(refHandleAs<FindObject>(hFindFile));
        if (!f) {
            setLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    return closeHandle(hFindFile) ? TRUE : FALSE;
}
