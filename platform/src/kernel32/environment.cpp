// Environment variables, with Windows' rules: names without case, a few
// variables every Windows machine has, and %name% expansion.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "tw/object.h"
#include "tw/text.h"

extern char** environ;

using namespace tw;

namespace {

std::mutex g_envLock;  // setenv and the environ scan must not overlap

// The host variable whose name equals `name` without case.
std::optional<std::string> hostNameOf(const std::string& name)
{
    if (std::getenv(name.c_str())) return name;
    std::u16string want = widen(name);
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        std::string n(*e, static_cast<size_t>(eq - *e));
        if (equalsNoCase(widen(n), want)) return n;
    }
    return std::nullopt;
}

// Values a Windows machine always has, for the variables the host lacks.
std::optional<std::u16string> builtIn(std::u16string_view name)
{
    struct Var { const char16_t* name; const char16_t* value; };
    static const Var vars[] = {
        {u"SystemRoot", u"C:\\Windows"},
        {u"windir", u"C:\\Windows"},
        {u"SystemDrive", u"C:"},
        {u"ProgramData", u"C:\\ProgramData"},
        {u"ALLUSERSPROFILE", u"C:\\ProgramData"},
        {u"ProgramFiles", u"C:\\Program Files"},
        {u"ProgramFiles(x86)", u"C:\\Program Files (x86)"},
        {u"CommonProgramFiles", u"C:\\Program Files\\Common Files"},
        {u"ComSpec", u"C:\\Windows\\system32\\cmd.exe"},
        {u"OS", u"Windows_NT"},
    };
    for (const Var& v : vars)
        if (equalsNoCase(v.name, name)) return std::u16string(v.value);
    return std::nullopt;
}

std::optional<std::u16string> lookup(std::u16string_view name)
{
    {
        std::lock_guard<std::mutex> g(g_envLock);
        if (auto n = hostNameOf(narrow(name))) return widen(std::getenv(n->c_str()));
    }
    return builtIn(name);
}

}  // namespace

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize)
{
    if (!lpName || !*lpName) {
        setLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    auto v = lookup(lpName);
    if (!v) {
        setLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // Too small: the size needed with the NUL; else the length without it.
    if (!lpBuffer || nSize < v->size() + 1) return static_cast<DWORD>(v->size() + 1);
    std::copy(v->begin(), v->end(), lpBuffer);
    lpBuffer[v->size()] = 0;
    setLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(v->size());
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue)
{
    if (!lpName || !*lpName || std::u16string_view(lpName).find(u'=') != std::u16string_view::npos) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(g_envLock);
    std::string name = narrow(lpName);
    std::string target = hostNameOf(name).value_or(name);
    if (!lpValue) {
        ::unsetenv(target.c_str());
        return TRUE;
    }
    if (::setenv(target.c_str(), narrow(lpValue).c_str(), 1) != 0) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize)
{
    if (!lpSrc) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string src(lpSrc), out;
    for (size_t i = 0; i < src.size();) {
        if (src[i] == u'%') {
            size_t end = src.find(u'%', i + 1);
            if (end != std::u16string::npos && end > i + 1) {
                if (auto v = lookup(std::u16string_view(src).substr(i + 1, end - i - 1))) {
                    out += *v;
                    i = end + 1;
                    continue;
                }
                // Unknown names stay as written, and the closing '%' may open the next one.
                out.append(src, i, end - i);
                i = end;
                continue;
            }
        }
        out.push_back(src[i++]);
    }
    // The count includes the NUL, whether or not it fits.
    DWORD need = static_cast<DWORD>(out.size() + 1);
    if (lpDst && nSize >= need) {
        std::copy(out.begin(), out.end(), lpDst);
        lpDst[out.size()] = 0;
    }
    return need;
}
