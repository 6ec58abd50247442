// regsvr32: registers or unregisters an in-process server by calling its
// DllRegisterServer or DllUnregisterServer (and DllInstall with /i).
//
//   regsvr32 [/u] [/s] [/n] [/i[:cmdline]] <library>
//
// Exit codes as on Windows: 0 done, 1 bad arguments, 2 COM could not start,
// 3 the library did not load, 4 it lacks the entry point, 5 the call failed.
// What a dialog would say on Windows goes to standard output (failures to
// standard error); /s keeps it quiet.
#include <cstdio>
#include <cstring>
#include <string>

#include "libloaderapi.h"
#include "objbase.h"
#include "tw/text.h"
#include "winbase.h"

namespace {

bool silent = false;

int report(int code, const std::string& message)
{
    if (!silent) std::fprintf(code ? stderr : stdout, "%s\n", message.c_str());
    return code;
}

std::string hresultText(HRESULT hr)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(hr));
    return buf;
}

typedef HRESULT(STDAPICALLTYPE* RegisterFn)();
typedef HRESULT(STDAPICALLTYPE* InstallFn)(BOOL, LPCWSTR);

FARPROC entry(HMODULE m, const char* name) { return GetProcAddress(m, name); }

}  // namespace

int main(int argc, char** argv)
{
    bool unregister = false, install = false, noRegister = false;
    std::u16string installLine, library;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() >= 2 && (a[0] == '/' || a[0] == '-')) {
            char option = static_cast<char>(std::tolower(static_cast<unsigned char>(a[1])));
            if (option == 'u' && a.size() == 2) unregister = true;
            else if (option == 's' && a.size() == 2) silent = true;
            else if (option == 'n' && a.size() == 2) noRegister = true;
            else if (option == 'i' && (a.size() == 2 || a[2] == ':')) {
                install = true;
                if (a.size() > 3) installLine = tw::widen(a.substr(3));
            } else {
                return report(1, "regsvr32: unknown option " + a);
            }
        } else if (library.empty()) {
            library = tw::widen(a);
        } else {
            return report(1, "regsvr32: one library at a time (" + a + ")");
        }
    }
    if (library.empty() || (noRegister && !install))
        return report(1, "usage: regsvr32 [/u] [/s] [/n] [/i[:cmdline]] <library>  (/n needs /i)");

    // A name in the current folder is taken from there, as the shell passes it.
    WCHAR full[MAX_PATH + 1];
    DWORD n = GetFullPathNameW(library.c_str(), MAX_PATH + 1, full, nullptr);
    if (n > 0 && n <= MAX_PATH && GetFileAttributesW(full) != INVALID_FILE_ATTRIBUTES) library = full;
    const std::string name = tw::narrow(library);

    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return report(2, "regsvr32: COM did not start");
    HMODULE module = LoadLibraryW(library.c_str());
    if (!module) {
        DWORD error = GetLastError();
        CoUninitialize();
        return report(3, "The module \"" + name + "\" failed to load (error " + std::to_string(error) + ").");
    }

    int code = 0;
    std::string done;
    const char* registerName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto call = [&](const char* entryName, auto invoke) {
        FARPROC proc = entry(module, entryName);
        if (!proc) {
            code = report(4, "The module \"" + name + "\" was loaded but the entry point " + entryName + " was not found.");
            return false;
        }
        HRESULT hr = invoke(proc);
        if (FAILED(hr)) {
            code = report(5, "The module \"" + name + "\" was loaded but the call to " + entryName +
                                 " failed with error code " + hresultText(hr) + ".");
            return false;
        }
        done += std::string(done.empty() ? "" : " and ") + entryName;
        return true;
    };
    auto callRegister = [&] {
        return call(registerName, [](FARPROC p) {
            return reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(p))();
        });
    };
    auto callInstall = [&] {
        return call("DllInstall", [&](FARPROC p) {
            return reinterpret_cast<InstallFn>(reinterpret_cast<void*>(p))(unregister ? FALSE : TRUE,
                                                                           installLine.c_str());
        });
    };
    // Installing follows the registration; uninstalling comes before it is removed.
    bool ok = true;
    if (!unregister && !noRegister) ok = callRegister();
    if (ok && install) ok = callInstall();
    if (ok && unregister && !noRegister) ok = callRegister();
    if (ok) report(0, done + " in " + name + " succeeded.");

    FreeLibrary(module);
    CoUninitialize();
    return code;
}
