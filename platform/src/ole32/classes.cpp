// Apartments, the process's security set-up, and class objects.
//
// A class is one the layer provides itself (tw/com_classes.h), or is found
// through HKCR\CLSID\{clsid}\InprocServer32: its default value
// is the server library, its "ThreadingModel" says which apartments may call
// the class's objects directly. Servers stay loaded until CoFreeUnusedLibraries
// (or the end of the process's last apartment) finds that their
// DllCanUnloadNow allows it.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "libloaderapi.h"
#include "tw/com_classes.h"
#include "objbase.h"
#include "tw/text.h"
#include "winbase.h"
#include "winreg.h"

namespace {

// Keeps a per-thread count of COM initialisations and one process-wide record of apartments and
// loaded server libraries, and creates objects on top of them. A thread must enter through
// CoInitializeEx before it can create anything, and each successful entry, S_FALSE included, needs
// one CoUninitialize. CoCreateInstance tries the built-in table first and then CoGetClassObject,
// which reads the registry, checks the threading model, loads or reuses the server and asks it for
// the class object. The process mutex guards the shared record and is not held while a library
// loads.
enum class Model { None, Single, Multi };

// The entry count is above zero just while model is not None, so model alone tells whether the
// thread is initialised.
struct Apartment {
    Model model = Model::None;
    int entries = 0;
};
thread_local Apartment apartment;

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* CanUnloadNowFn)();

// An entry in the process's list owns one LoadLibrary reference on module; the copies that
// loadServer hands out own none.
struct Server {
    std::u16string path;
    HMODULE module;
    GetClassObjectFn getClassObject;
    CanUnloadNowFn canUnloadNow;
};

struct Process {
    std::mutex lock;
    int apartments = 0;        // threads inside an apartment
    bool mainChosen = false;   // the first single-threaded apartment is the main one
    // Zero means no main thread: before one is chosen and after it has left its apartment.
    DWORD mainThread = 0;
    std::vector<Server> servers;
};
Process& process()
{
    static Process p;
    return p;
}

// A repeat in the same model returns S_FALSE; a different model fails and is not counted. Two
// CoInitialize calls on one thread leave entries at 2 but raise p.apartments by just 1, since that
// counts threads.
HRESULT enter(Model model)
{
    if (apartment.model != Model::None) {
        if (apartment.model != model) return RPC_E_CHANGED_MODE;
        ++apartment.entries;
        return S_FALSE;
    }
    apartment.model = model;
    apartment.entries = 1;
    Process& p = process();
    std::lock_guard<std::mutex> g(p.lock);
    ++p.apartments;
    if (model == Model::Single && !p.mainChosen) {
        p.mainChosen = true;
        p.mainThread = GetCurrentThreadId();
    }
    return S_OK;
}

void freeUnused(bool lastApartment)
{
    Process& p = process();
    std::vector<HMODULE> toFree;
    {
        std::lock_guard<std::mutex> g(p.lock);
        // Ends the call both when other threads are still in apartments and when one entered after
        // CoUninitialize let go of the lock.
        if (lastApartment && p.apartments != 0) return;
        auto& list = p.servers;
        for (auto it = list.begin(); it != list.end();) {
            if (!it->canUnloadNow || it->canUnloadNow() == S_OK) {
                toFree.push_back(it->module);
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Freed after the lock is released, because a library's detach code runs inside FreeLibrary
    // and may call back into functions that take the same mutex.
    for (HMODULE m : toFree) FreeLibrary(m);
}

// A missing value, a type that is not text and a text too long for the buffer all give an empty
// string.
std::u16string readText(HKEY key, const char16_t* name)
{
    WCHAR buf[1024];
    // One WCHAR is held back for the terminator added below, as registry text may be stored
    // without one. That leaves room for 1023 characters.
    DWORD size = sizeof buf - sizeof(WCHAR), type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS) return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
    buf[size / sizeof(WCHAR)] = 0;
    std::u16string text(buf);
    if (type == REG_EXPAND_SZ) {
        WCHAR expanded[2048];
        DWORD n = ExpandEnvironmentStringsW(text.c_str(), expanded, 2048);
        // The count n includes the terminator and exceeds 2048 when the result does not fit; the
        // unexpanded text is then kept.
        if (n > 0 && n <= 2048) text = expanded;
    }
    return text;
}

// Whether an object of `threadingModel` may be called from the caller's apartment.
bool fitsApartment(const std::u16string& threadingModel)
{
    auto is = [&](const char16_t* m) { return tw::equalsNoCase(threadingModel, m); };
    if (is(u"Both") || is(u"Neutral")) return true;
    // For a multi-threaded caller the answer ends here: "Apartment" and an absent model both give
    // false.
    if (apartment.model == Model::Multi) return is(u"Free");
    if (is(u"Apartment")) return true;
    if (is(u"Free")) return false;
    // No model: the class lives in the main single-threaded apartment only.
    Process& p = process();
    std::lock_guard<std::mutex> g(p.lock);
    return p.mainThread == GetCurrentThreadId();
}

HRESULT loadServer(const std::u16string& path, Server& out)
{
    Process& p = process();
    {
        std::lock_guard<std::mutex> g(p.lock);
        for (const Server& s : p.servers)
            if (tw::equalsNoCase(s.path, path)) {
                out = s;
                return S_OK;
            }
    }
    // Loaded outside the lock, since the library's start-up code runs inside this call and may
    // itself use COM.
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) {
        DWORD error = GetLastError();
        return error == ERROR_MOD_NOT_FOUND ? CO_E_DLLNOTFOUND : HRESULT_FROM_WIN32(error);
    }
    Server s{path, module,
             reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject"))),
             reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")))};
    if (!s.getClassObject) {
        FreeLibrary(module);
        return CO_E_ERRORINDLL;
    }
    std::lock_guard<std::mutex> g(p.lock);
    // The path test above also misses a module already listed under another spelling. Dropping the
    // extra reference keeps it at one per list entry.
    for (const Server& known : p.servers)
        if (known.module == module) {  // loaded meanwhile by another thread
            FreeLibrary(module);
            out = known;
            return S_OK;
        }
    p.servers.push_back(s);
    out = s;
    return S_OK;
}

}  // namespace

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD dwCoInit)
{
    return enter((dwCoInit & COINIT_APARTMENTTHREADED) ? Model::Single : Model::Multi);
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize()
{
    if (apartment.model == Model::None) return;
    if (--apartment.entries > 0) return;
    apartment.model = Model::None;
    Process& p = process();
    {
        std::lock_guard<std::mutex> g(p.lock);
        --p.apartments;
        // Thread ids can be reused, so the id of a main thread that leaves must not linger and
        // match a newcomer.
        if (p.mainThread == GetCurrentThreadId()) p.mainThread = 0;
    }
    freeUnused(true);
}

void WINAPI CoFreeUnusedLibraries() { freeUnused(false); }

HRESULT WINAPI CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG cAuthSvc, SOLE_AUTHENTICATION_SERVICE* asAuthSvc, void*,
                                    DWORD dwAuthnLevel, DWORD dwImpLevel, void*, DWORD, void*)
{
    if (apartment.model == Model::None) return CO_E_NOTINITIALIZED;
    // A count of -1 leaves the choice of services to COM; a positive count needs its array.
    if ((cAuthSvc > 0 && !asAuthSvc) || cAuthSvc < -1 || dwAuthnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY ||
        dwImpLevel > RPC_C_IMP_LEVEL_DELEGATE)
        return E_INVALIDARG;
    // Calls within one process never cross a wire here, so the levels asked
    // for hold trivially; what stays observable is that it can be set once.
    static std::once_flag securityOnce;
    // The checks above come first, so a rejected call does not use up the one chance. Of several
    // racing callers exactly one sees true here.
    bool first = false;
    std::call_once(securityOnce, [&] { first = true; });
    return first ? S_OK : RPC_E_TOO_LATE;
}

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (apartment.model == Model::None) return CO_E_NOTINITIALIZED;
    // Tests one bit, so a mask that also names other contexts, such as CLSCTX_ALL, passes.
    if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;

    // Room for the 38 characters of a braced GUID and the terminator.
    WCHAR clsid[39];
    StringFromGUID2(rclsid, clsid, 39);
    std::u16string keyPath = std::u16string(u"CLSID\\") + clsid + u"\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return REGDB_E_CLASSNOTREG;
    std::u16string path = readText(key, nullptr);
    std::u16string threadingModel = readText(key, u"ThreadingModel");
    RegCloseKey(key);
    if (path.empty()) return REGDB_E_CLASSNOTREG;
    // Checked before loading, so a refused class does not bring its library in.
    if (!fitsApartment(threadingModel)) return RPC_E_WRONG_THREAD;

    Server server;
    HRESULT hr = loadServer(path, server);
    if (FAILED(hr)) return hr;
    return server.getClassObject(rclsid, riid, ppv);
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (apartment.model == Model::None) return CO_E_NOTINITIALIZED;
    // The layer's own classes come first; they cannot be aggregated.
    if (tw::ComClassFactory make = tw::findComClass(rclsid)) {
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
        return make(riid, ppv);
    }
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory reference is ours and is given back whether or not the creation worked.
    factory->Release();
    return hr;
}
