// Directory listings: FindFirstFileW / FindNextFileW / FindClose.
#include <windows.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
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
    // The stem is tried only on names without a dot, so "note.*" matches "note" through the stem
    // "note". Other names, and those the stem rejects, go on to the ordinary match with the whole
    // pattern.
    if (pat.size() >= 2 && pat.substr(pat.size() - 2) == u".*") {
        std::u16string_view stem = pat.substr(0, pat.size() - 2);
        if (name.find(u'.') == std::u16string_view::npos && matchPattern(stem, name)) return true;
    }
    // `star` is the last '*' met and `mark` the place in the name where its run ends. On a
    // mismatch that run grows by one character and matching resumes after the star: "*ab" against
    // "aab" fails at the second 'a', then succeeds with the star taking the first.
    size_t p = 0, n = 0, star = std::u16string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pat.size() && (pat[p] == u'?' || upcase(pat[p]) == upcase(name[n]))) {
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
    // The name is used up here, so pattern left over means no match: "a?" does not match "a".
    return p == pat.size();
}

// What a listing keeps of an entry until it is handed out: a large folder's
// find data in full would be most of the listing's memory.
struct Entry {
    std::u16string name;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    FILETIME written = {}, accessed = {};
    uint64_t size = 0;
};

class FindObject : public Object {
public:
    // Filled once by FindFirstFileW; afterwards only `next`, the index of the entry to hand out,
    // moves.
    std::vector<Entry> entries;
    size_t next = 0;
};

// The entry for `name` in the folder open as `dirFd`: a lookup from the
// folder, not a walk of the whole path per name.
Entry entryFor(int dirFd, const std::string& name, std::u16string&& wide)
{
    Entry e;
    e.name = std::move(wide);
    struct stat lst, st;
    // An entry that vanished after it was read from the folder stays in the listing, with the
    // defaults of Entry.
    if (::fstatat(dirFd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0) {
        bool isLink = S_ISLNK(lst.st_mode);
        // A link shows its target's size and times, or its own when the target cannot be reached.
        if (!isLink || ::fstatat(dirFd, name.c_str(), &st, 0) != 0) st = lst;
        e.attributes = (name == "." || name == "..") ? FILE_ATTRIBUTE_DIRECTORY : attributesOf(name, st, isLink);
        e.written = fileTimeOf(st.st_mtim);
        e.accessed = fileTimeOf(st.st_atim);
        e.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    }
    return e;
}

void handOut(const Entry& e, WIN32_FIND_DATAW& d)
{
    d = WIN32_FIND_DATAW{};
    d.dwFileAttributes = e.attributes;
    d.ftCreationTime = e.written;
    d.ftLastAccessTime = e.accessed;
    d.ftLastWriteTime = e.written;
    // The size is split in two halves: 5368709120 bytes (5 GiB) gives high 1 and low 1073741824.
    d.nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
    d.nFileSizeLow = static_cast<DWORD>(e.size);
    // Longer names are cut to 259 characters, leaving room for the terminator.
    size_t n = std::min<size_t>(e.name.size(), MAX_PATH - 1);
    std::copy(e.name.begin(), e.name.begin() + static_cast<std::ptrdiff_t>(n), d.cFileName);
    d.cFileName[n] = 0;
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
    // "C:\dir\*.txt" becomes folder "C:\dir\" and pattern "*.txt"; without a separator the current
    // directory is listed.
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
    // Frees the object on the early returns below.
    Ref<FindObject> keep(find);
    DIR* d = ::opendir(dir->c_str());
    if (!d) {
        setLastError(errno == ENOTDIR || errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    bool atRoot = false;
    // Host paths are compared, so a root reached as "C:\dir\.." counts too. Device and unix forms
    // have no drive letter here and keep their dot entries.
    if (auto full = fullDosPath(folder)) {
        std::u16string f = *full;
        if (f.rfind(u"\\\\?\\", 0) == 0) f = f.substr(4);
        if (f.size() >= 2 && f[1] == u':') {
            auto root = dosToHost(f.substr(0, 2) + u"\\");
            atRoot = root && *root == *dir;
        }
    }
    struct Name {
        std::string host;
        std::u16string wide, folded;
    };
    std::vector<Name> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (atRoot && (n == "." || n == "..")) continue;  // drive roots list no dot entries
        std::u16string wn = widen(n);
        // A plain name is also compared with the whole folder, so host names differing only in
        // case are all listed.
        if (wild ? matchPattern(pattern, wn) : equalsNoCase(pattern, wn)) names.push_back({std::move(n), std::move(wn), {}});
    }
    if (names.empty()) {
        ::closedir(d);
        setLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // NTFS lists names in upper-cased order; dot entries come first.
    for (Name& n : names) {
        n.folded = n.wide;
        for (auto& c : n.folded) c = foldCase(c);
    }
    // The folded keys are made beforehand, so comparisons need not fold again.
    std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.folded < b.folded; });
    find->entries.reserve(names.size());
    // Must run before closedir, since the lookups use the directory's descriptor. Later calls read
    // this snapshot and hold no folder open.
    for (Name& n : names) find->entries.push_back(entryFor(::dirfd(d), n.host, std::move(n.wide)));
    ::closedir(d);
    handOut(find->entries[0], *lpFindFileData);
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
    // `next` stays at the end, so further calls give the same error.
    if (f->next >= f->entries.size()) {
        setLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    handOut(f->entries[f->next++], *lpFindFileData);
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile)
{
    {
        // Refuses handles of another kind instead of closing them. The inner scope drops this
        // reference before closeHandle runs.
        Ref<FindObject> f(refHandleAs<FindObject>(hFindFile));
        if (!f) {
            setLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    return closeHandle(hFindFile) ? TRUE : FALSE;
}
