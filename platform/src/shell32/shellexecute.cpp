// Shell execution of programs. The verbs "open" (or none) and "runas" start
// the file as a program with the parameters, working folder and window state
// given; a file that is not a program has no association here.
#include <string>

#include "shellapi.h"
#include "tw/object.h"
#include "tw/text.h"
#include "winbase.h"
#include "processthreadsapi.h"

namespace {

// Turns a shell request into a CreateProcessW call. Both entry points go through start(), which
// answers 0 or a nonzero result code. ShellExecuteA hands that code back as its return value,
// while ShellExecuteExA stores it in the caller's structure, sets the last error and returns a
// BOOL.
bool verbStarts(LPCSTR verb)
{
    if (!verb || !*verb) return true;
    std::u16string v = tw::widen(verb);
    return tw::equalsNoCase(v, u"open") || tw::equalsNoCase(v, u"runas");
}

// 0 on success (with the process handle when asked for), else the result code.
UINT_PTR start(LPCSTR verb, LPCSTR file, LPCSTR params, LPCSTR dir, int show, HANDLE* process)
{
    if (!file || !*file) return SE_ERR_FNF;
    if (!verbStarts(verb)) return SE_ERR_NOASSOC;
    // The quotes keep a path with spaces as one argument: file "C:\My App\a.exe" with parameters
    // "-x" gives "C:\My App\a.exe" -x. The parameters go in unquoted, since they may hold several
    // arguments.
    std::u16string line = u"\"" + tw::widen(file) + u"\"";
    if (params && *params) line += u" " + tw::widen(params);
    std::u16string folder = dir && *dir ? tw::widen(dir) : std::u16string();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = static_cast<WORD>(show);
    PROCESS_INFORMATION pi{};
    // With no application name given, the program is taken from the quoted start of the line.
    // CreateProcessW may write to the command line, hence data() on a string owned here.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &si, &pi)) {
        DWORD e = GetLastError();
        if (e == ERROR_DIRECTORY) return SE_ERR_PNF;
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? SE_ERR_FNF
               : e == ERROR_ACCESS_DENIED                              ? SE_ERR_ACCESSDENIED
                                                                       : e;
    }
    CloseHandle(pi.hThread);
    // The process handle passes to the caller, who must close it; otherwise it is closed here,
    // which does not stop the program.
    if (process) *process = pi.hProcess;
    else CloseHandle(pi.hProcess);
    return 0;
}

}  // namespace

HINSTANCE WINAPI ShellExecuteA(HWND, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters, LPCSTR lpDirectory,
                               INT nShowCmd)
{
    UINT_PTR r = start(lpOperation, lpFile, lpParameters, lpDirectory, nShowCmd, nullptr);
    // Callers take a value above 32 as success, so 0 has to become something like 42.
    return reinterpret_cast<HINSTANCE>(r == 0 ? 42 : r);
}

BOOL WINAPI ShellExecuteExA(SHELLEXECUTEINFOA* pExecInfo)
{
    if (!pExecInfo || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOA)) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HANDLE process = nullptr;
    UINT_PTR r = start(pExecInfo->lpVerb, pExecInfo->lpFile, pExecInfo->lpParameters, pExecInfo->lpDirectory,
                       pExecInfo->nShow, (pExecInfo->fMask & SEE_MASK_NOCLOSEPROCESS) ? &process : nullptr);
    // Written on failure too, so hProcess is null unless a process started and the mask asked for
    // its handle.
    pExecInfo->hProcess = process;
    if (r != 0) {
        pExecInfo->hInstApp = reinterpret_cast<HINSTANCE>(r);
        tw::setLastError(r == SE_ERR_FNF ? ERROR_FILE_NOT_FOUND : r == SE_ERR_NOASSOC ? ERROR_NO_ASSOCIATION : static_cast<DWORD>(r));
        return FALSE;
    }
    pExecInfo->hInstApp = reinterpret_cast<HINSTANCE>(42);
    return TRUE;
}
