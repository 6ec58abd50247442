// Full path names, the current directory and the temporary folder.
#include <windows.h>

#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <string>

#include "fileobject.h"
#include "tw/errors.h"
#include "tw/paths.h"

using namespace tw;

namespace {

// Windows' buffer rule for these calls: the length without the NUL when the
// text fits, else the size needed with it (and the buffer left alone).
DWORD returnText(const std::u16string& s, LPWSTR buf, DWORD size)
{
    if (!buf || size < s.size() + 1) return static_cast<DWORD>(s.size() + 1);
    std::copy(s.begin(), s.end(), buf);
    buf[s.size()] = 0;
    return static_cast<DWORD>(s.size());
}

}  // namespace

DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart)
{
    if (!lpFileName) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto full = fullDosPath(lpFileName);
    if (!full) return 0;
    // A trailing separator of the input stays, as Windows keeps it.
    std::u16string in(lpFileName);
    if (!in.empty() && (in.back() == u'\\' || in.back() == u'/') && full->back() != u'\\') *full += u"\\";
    DWORD n = returnText(*full, lpBuffer, nBufferLength);
    if (lpFilePart && n == full->size()) {
        size_t cut = full->find_last_of(u'\\');
        *lpFilePart = (cut == std::u16string::npos || cut + 1 == full->size()) ? nullptr : lpBuffer + cut + 1;
    }
    return n;
}

DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer)
{
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) {
        setLastError(win32FromErrno(errno));
        return 0;
    }
    std::u16string dos = hostToDos(buf);
    // The root keeps its backslash ("C:\"); other folders have none.
    return returnText(dos, lpBuffer, nBufferLength);
}

BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName)
{
    std::string host;
    if (!hostPathOf(lpPathName, host)) return FALSE;
    if (::chdir(host.c_str()) != 0) {
        setLastError(errno == ENOTDIR ? ERROR_DIRECTORY : errorFor(errno, host));
        return FALSE;
    }
    return TRUE;
}

static std::u16string windowsFolder()
{
    WCHAR value[4096];
    DWORD n = GetEnvironmentVariableW(u"SystemRoot", value, 4096);  // C:\Windows when the host has none
    std::u16string dir = (n && n < 4096) ? std::u16string(value, n) : u"C:\\Windows";
    while (dir.size() > 3 && dir.back() == u'\\') dir.pop_back();
    return dir;
}

UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) { return returnText(windowsFolder(), lpBuffer, uSize); }
UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize)
{
    return returnText(windowsFolder() + u"\\system32", lpBuffer, uSize);
}
