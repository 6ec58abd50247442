// LoadLibrary and friends over the host's loader. A library is a file (often a
// link to a host shared object) in the executable's folder or the machine's
// C:\Windows\system32, so removing the file makes the library missing.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libloaderapi.h"
#include "tw/hostimports.h"
#include "tw/machine.h"
#include "tw/object.h"
#include "tw/paths.h"
#include "tw/text.h"
#include "winbase.h"

#include "tw/layer_imports.h"

namespace {

struct Module {
    void* dl;
    std::u16string fileName;  // as found on disk
    int refs;
    bool dataOnly = false;    // loaded for its resources: the entry point was not told
};

// The loader lock: loads, frees and entry-point calls are serialised, and an
// entry point may load libraries itself on the same thread.
std::recursive_mutex modulesMutex;
std::vector<Module>& modules()
{
    static std::vector<Module> list;
    return list;
}

bool isFile(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string exeFolder()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string p(buf, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash == 0 ? 1 : slash);
}

// The file `name` in `dir`, matched without case as Windows does.
std::optional<std::string> findInFolder(const std::string& dir, const std::string& name)
{
    if (dir.empty()) return std::nullopt;
    std::string exact = dir + "/" + name;
    if (isFile(exact)) return exact;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> found;
    std::u16string want = tw::widen(name);
    while (dirent* e = ::readdir(d)) {
        if (tw::equalsNoCase(tw::widen(e->d_name), want) && isFile(dir + "/" + e->d_name)) {
            found = dir + "/" + e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

std::optional<std::string> locate(std::u16string name)
{
    size_t sep = name.find_last_of(u"\\/");
    std::u16string base = sep == std::u16string::npos ? name : name.substr(sep + 1);
    if (base.find(u'.') == std::u16string::npos) name += u".dll";
    if (sep != std::u16string::npos || name.find(u':') != std::u16string::npos) {
        if (name[0] == u'/') return isFile(tw::narrow(name)) ? std::optional<std::string>(tw::narrow(name)) : std::nullopt;
        std::optional<std::string> host = tw::dosToHost(name);
        if (host && isFile(*host)) return host;
        return std::nullopt;
    }
    std::string file = tw::narrow(name);
    if (auto p = findInFolder(exeFolder(), file)) return p;
    return findInFolder(tw::machinePath("dosdevices/c:/Windows/system32"), file);
}

void* exeHandle()
{
    static void* self = ::dlopen(nullptr, RTLD_NOW);
    return self;
}

// Entry points a layer library (one built against this layer, such as the dump
// writer) may take from the program that loaded it, so it works on the
// program's own handles rather than a private copy of the layer's tables.
FARPROC resolveLayerImport(const char* name)
{
    struct Entry {
        const char* name;
        FARPROC proc;
    };
    static const Entry table[] = {
        {"WriteFile", reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&WriteFile))},
        {"GetLastError", reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&GetLastError))},
        {"SetLastError", reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&SetLastError))},
        {"twQueryMachine", reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&tw::queryMachine))},
    };
    for (const Entry& e : table)
        if (std::string(e.name) == name) return e.proc;
    return tw::offeredImport(name);
}

bool sameModule(void* a, void* b)
{
    Dl_info x{}, y{};
    return ::dladdr(a, &x) && ::dladdr(b, &y) && x.dli_fbase == y.dli_fbase;
}

typedef BOOL(WINAPI* DllMainFn)(HINSTANCE, DWORD, LPVOID);

DllMainFn dllMain(void* dl)
{
    return reinterpret_cast<DllMainFn>(::dlsym(dl, "DllMain"));
}

}  // namespace

namespace {

HMODULE load(LPCWSTR lpLibFileName, bool dataOnly)
{
    if (!lpLibFileName || !*lpLibFileName) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> loaderLock(modulesMutex);
    std::optional<std::string> path = locate(lpLibFileName);
    if (!path) {
        tw::setLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* dl = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        tw::setLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    // A library is bound to the program's layer, never to its own copy (as
    // when a library loads itself again for its resources).
    auto bind = reinterpret_cast<TwLayerImportsFn>(::dlsym(dl, TW_LAYER_IMPORTS_SYMBOL));
    if (bind && !sameModule(reinterpret_cast<void*>(bind), reinterpret_cast<void*>(&resolveLayerImport)))
        bind(&resolveLayerImport);
    if (::dlsym(dl, "twLayerCopy")) {
        if (void* pinned = ::dlopen(path->c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) ::dlclose(pinned);
    }

    std::u16string fileName = tw::widen(path->substr(path->rfind('/') + 1));
    Module* known = nullptr;
    for (Module& m : modules())
        if (m.dl == dl) known = &m;
    if (known) ::dlclose(dl);  // the module's own count is kept here
    // First load as a library: the entry point may refuse it.
    if (!dataOnly && (!known || known->dataOnly)) {
        if (DllMainFn entry = dllMain(dl)) {
            if (!entry(reinterpret_cast<HINSTANCE>(dl), DLL_PROCESS_ATTACH, nullptr)) {
                if (!known) ::dlclose(dl);
                tw::setLastError(ERROR_DLL_INIT_FAILED);
                return nullptr;
            }
        }
        if (known) known->dataOnly = false;
    }
    if (known) ++known->refs;
    else modules().push_back({dl, fileName, 1, dataOnly});
    return reinterpret_cast<HMODULE>(dl);
}

}  // namespace

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) { return load(lpLibFileName, false); }

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE, DWORD dwFlags)
{
    return load(lpLibFileName, (dwFlags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) != 0);
}

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName)
{
    if (!lpLibFileName) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string wide = tw::widen(lpLibFileName);
    return LoadLibraryW(wide.c_str());
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    void* dl = reinterpret_cast<void*>(hLibModule);
    std::lock_guard<std::recursive_mutex> loaderLock(modulesMutex);
    bool found = false, last = false, told = false;
    {
        auto& list = modules();
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].dl != dl) continue;
            found = true;
            if (--list[i].refs == 0) {
                last = true;
                told = !list[i].dataOnly;
                list.erase(list.begin() + static_cast<long>(i));
            }
            break;
        }
    }
    if (found) {
        if (last) {
            if (DllMainFn entry = told ? dllMain(dl) : nullptr)
                entry(reinterpret_cast<HINSTANCE>(dl), DLL_PROCESS_DETACH, nullptr);
            ::dlclose(dl);
        }
        return TRUE;
    }
    if (dl && dl == exeHandle()) return TRUE;
    tw::setLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    // Lookups by ordinal have no meaning for a host shared object.
    if (!hModule || reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
        tw::setLastError(hModule ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* sym = ::dlsym(reinterpret_cast<void*>(hModule), lpProcName);
    if (!sym) {
        tw::setLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName)
{
    if (!lpModuleName) return reinterpret_cast<HMODULE>(exeHandle());
    std::u16string want = lpModuleName;
    size_t sep = want.find_last_of(u"\\/");
    if (sep != std::u16string::npos) want = want.substr(sep + 1);
    if (want.find(u'.') == std::u16string::npos) want += u".dll";
    std::lock_guard<std::recursive_mutex> g(modulesMutex);
    for (const Module& m : modules())
        if (tw::equalsNoCase(m.fileName, want)) return reinterpret_cast<HMODULE>(m.dl);
    tw::setLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}
