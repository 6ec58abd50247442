// The library around CMyOverlayIcon: its entry point, which accepts no host
// but the shell, the registration tool and the shell's class verifier, and
// the class object the shell creates the handler through.
#include <windows.h>
#include <objbase.h>
#include <olectl.h>

#include "CMyOverlayIcon.h"
#include "OverlayVariant.h"
#include "wide.h"

namespace overlay {

HINSTANCE moduleInstance = nullptr;

namespace {

LONG volatile moduleRefs = 0;

// The host's full path, lower-cased, holds one of the accepted names.
bool AcceptedHost()
{
    static WCHAR path[32768];
    DWORD n = GetModuleFileNameW(nullptr, path, 32767);
    if (n == 0) return false;
    path[n] = 0;
    for (DWORD i = 0; i < n; ++i) path[i] = FoldAscii(path[i]);
    auto contains = [&](const WCHAR* needle) {
        for (DWORD i = 0; path[i]; ++i) {
            DWORD k = 0;
            while (needle[k] && path[i + k] == needle[k]) ++k;
            if (!needle[k]) return true;
        }
        return false;
    };
    return contains(TEXT("explorer.exe")) || contains(TEXT("regsvr32")) || contains(TEXT("verclsid"));
}

class CClassFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // One factory for the library's life; references to it keep the library.
    STDMETHODIMP_(ULONG) AddRef() override
    {
        ModuleAddRef();
        return 2;
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        ModuleRelease();
        return 1;
    }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // An aggregating object must ask for the inner object's own unknown.
        if (outer && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
        CMyOverlayIcon* object = new CMyOverlayIcon(outer);
        HRESULT hr = object->Inner()->QueryInterface(riid, ppv);
        object->Inner()->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL lock) override
    {
        if (lock) ModuleAddRef();
        else ModuleRelease();
        return S_OK;
    }
};

CClassFactory classFactory;

}  // namespace

void ModuleAddRef() { InterlockedIncrement(&moduleRefs); }
void ModuleRelease() { InterlockedDecrement(&moduleRefs); }

}  // namespace overlay

using namespace overlay;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    moduleInstance = instance;
    return AcceptedHost() ? TRUE : FALSE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, kClsid)) return CLASS_E_CLASSNOTAVAILABLE;
    return classFactory.QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow() { return moduleRefs == 0 ? S_OK : S_FALSE; }
