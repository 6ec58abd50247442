// A small overlay handler for the shell host's tests: an item gets its badge
// while its file's first line is "badge". Its priority is the number in the
// file "<its own library>.priority" when that exists, else 0. It answers for
// whichever class it is registered under.
#include <fstream>
#include <string>

#include "libloaderapi.h"
#include "shlobj.h"
#include "tw/paths.h"
#include "tw/text.h"
#include "winbase.h"

namespace {

// Implements a COM icon overlay handler whose answers come from files, so a test can change them
// while the host runs. DllMain records the library's handle, and ownPath() turns it into the path
// used both for the icon and for finding the priority file. The host obtains the shared factory
// through DllGetClassObject, and the factory creates reference-counted Probe objects. Their number
// decides whether the library may be unloaded.
HMODULE self = nullptr;
// Counts live Probe objects: the constructor raises it, the last Release lowers it, and
// DllCanUnloadNow agrees to unloading at zero.
long objects = 0;

std::u16string ownPath()
{
    WCHAR buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(self, buf, MAX_PATH);
    return std::u16string(buf, n);
}

class Probe final : public IShellIconOverlayIdentifier {
public:
    Probe() { ++objects; }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IShellIconOverlayIdentifier) {
            *ppv = static_cast<IShellIconOverlayIdentifier*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override
    {
        ULONG r = --refs_;
        if (r == 0) {
            --objects;
            delete this;
        }
        return r;
    }
    STDMETHODIMP IsMemberOf(LPCWSTR path, DWORD) override
    {
        std::optional<std::string> host = tw::dosToHost(path);
        if (!host) return S_FALSE;
        std::ifstream in(*host);
        std::string line;
        // getline fails on a missing or empty file, which gives S_FALSE. The line must equal
        // "badge" exactly, so a trailing space or carriage return means no badge.
        return std::getline(in, line) && line == "badge" ? S_OK : S_FALSE;
    }
    STDMETHODIMP GetOverlayInfo(LPWSTR file, int cchMax, int* index, DWORD* flags) override
    {
        std::u16string p = ownPath();
        // Keeps one unit for the terminator, so a longer path is cut to cchMax - 1 units. cchMax
        // must be at least 1.
        size_t n = std::min<size_t>(p.size(), size_t(cchMax - 1));
        std::copy(p.begin(), p.begin() + long(n), file);
        file[n] = 0;
        *index = 0;
        *flags = ISIOI_ICONFILE | ISIOI_ICONINDEX;
        return S_OK;
    }
    STDMETHODIMP GetPriority(int* priority) override
    {
        *priority = 0;
        // When the priority file is missing, the stream fails to open and the read leaves the 0
        // set above.
        if (std::optional<std::string> host = tw::dosToHost(ownPath() + u".priority")) {
            std::ifstream in(*host);
            in >> *priority;
        }
        return S_OK;
    }

private:
    // Starts at 1 for the creator. CreateInstance gives that reference back after QueryInterface,
    // so the count goes 1, 2, 1 on success, and 1, 0 with deletion when the interface is refused.
    ULONG refs_ = 1;
};

class Factory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is a static object that is not deleted through its count, so AddRef and Release
    // return constants.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (outer) return CLASS_E_NOAGGREGATION;
        Probe* p = new Probe;
        HRESULT hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};
Factory factory;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) self = instance;
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    // Any class: each test registers copies of this library under classes of its own.
    (void)clsid;
    return factory.QueryInterface(riid, ppv);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return objects == 0 ? S_OK : S_FALSE; }
