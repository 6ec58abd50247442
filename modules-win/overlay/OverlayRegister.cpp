// DllRegisterServer and DllUnregisterServer: the handler's class, its
// identities, its type library and its place among the shell's overlay
// identifiers.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <olectl.h>

#include "OverlayVariant.h"
#include "wide.h"

using namespace overlay;

namespace {

const WCHAR kOverlayParent[] = TEXT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers\\");

struct Texts {
    WCHAR module[MAX_PATH + 1] = {};
    WCHAR clsid[40] = {}, appId[40] = {};
    WCHAR typeLib[40] = {};

    Texts()
    {
        if (GetModuleFileNameW(moduleInstance, module, MAX_PATH) == 0) module[0] = 0;
        StringFromGUID2(kClsid, clsid, 40);
        StringFromGUID2(kAppId, appId, 40);
        StringFromGUID2(kTypeLib, typeLib, 40);
    }
};

// Creates root\path (and the keys above it) and, unless `name` and `value`
// are both null, sets the string value `name` (null: the default value).
bool SetKey(HKEY root, LPCWSTR path, LPCWSTR name, LPCWSTR value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    if (value) {
        DWORD bytes = static_cast<DWORD>((WLen(value) + 1) * sizeof(WCHAR));
        ok = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes) == ERROR_SUCCESS;
    }
    RegCloseKey(key);
    return ok;
}

bool SetKey(HKEY root, LPCWSTR a, LPCWSTR b, LPCWSTR name, LPCWSTR value)
{
    LPWSTR path = WConcat(a, b);
    bool ok = SetKey(root, path, name, value);
    delete[] path;
    return ok;
}

// Removes root\a+b with everything below it; a key that is not there is fine.
bool RemoveKey(HKEY root, LPCWSTR a, LPCWSTR b = nullptr)
{
    LPWSTR path = WConcat(a, b);
    LSTATUS rc = RegDeleteTreeW(root, path);
    if (rc == ERROR_SUCCESS) rc = RegDeleteKeyW(root, path);
    delete[] path;
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

bool WriteClassKeys(const Texts& t)
{
    bool ok = true;
    ok &= SetKey(HKEY_CLASSES_ROOT, TEXT("AppID\\"), t.appId, nullptr, kAppIdName);
    ok &= SetKey(HKEY_CLASSES_ROOT, TEXT("AppID\\"), kModuleKey, TEXT("AppID"), t.appId);

    ok &= SetKey(HKEY_CLASSES_ROOT, kProgId, nullptr, kClassName);
    ok &= SetKey(HKEY_CLASSES_ROOT, kProgId, TEXT("\\CLSID"), nullptr, t.clsid);
    ok &= SetKey(HKEY_CLASSES_ROOT, kIndependentProgId, nullptr, kClassName);
    ok &= SetKey(HKEY_CLASSES_ROOT, kIndependentProgId, TEXT("\\CLSID"), nullptr, t.clsid);
    ok &= SetKey(HKEY_CLASSES_ROOT, kIndependentProgId, TEXT("\\CurVer"), nullptr, kProgId);

    // The class key is written afresh, so nothing of an older registration
    // (another library path, a stale subkey) survives below it.
    LPWSTR clsidKey = WConcat(TEXT("CLSID\\"), t.clsid);
    ok &= RemoveKey(HKEY_CLASSES_ROOT, clsidKey);
    ok &= SetKey(HKEY_CLASSES_ROOT, clsidKey, nullptr, kClassName);
    ok &= SetKey(HKEY_CLASSES_ROOT, clsidKey, TEXT("AppID"), t.appId);
    ok &= SetKey(HKEY_CLASSES_ROOT, clsidKey, TEXT("\\ProgID"), nullptr, kProgId);
    ok &= SetKey(HKEY_CLASSES_ROOT, clsidKey, TEXT("\\VersionIndependentProgID"), nullptr, kIndependentProgId);
    ok &= SetKey(HKEY_CLASSES_ROOT, clsidKey, TEXT("\\Programmable"), nullptr, nullptr);
    ok &= SetKey(HKEY_CLASSES_ROOT, clsidKey, TEXT("\\InprocServer32"), nullptr, t.module);
    ok &= SetKey(HKEY_CLASSES_ROOT, clsidKey, TEXT("\\InprocServer32"), TEXT("ThreadingModel"), TEXT("Apartment"));
    ok &= SetKey(HKEY_CLASSES_ROOT, clsidKey, TEXT("\\TypeLib"), nullptr, t.typeLib);
    delete[] clsidKey;

    ok &= RemoveKey(HKEY_LOCAL_MACHINE, kOverlayParent, kOverlayName);
    ok &= SetKey(HKEY_LOCAL_MACHINE, kOverlayParent, kOverlayName, nullptr, t.clsid);
    return ok;
}

bool RemoveClassKeys(const Texts& t)
{
    bool ok = true;
    ok &= RemoveKey(HKEY_CLASSES_ROOT, TEXT("AppID\\"), t.appId);
    ok &= RemoveKey(HKEY_CLASSES_ROOT, TEXT("AppID\\"), kModuleKey);
    ok &= RemoveKey(HKEY_CLASSES_ROOT, kProgId);
    ok &= RemoveKey(HKEY_CLASSES_ROOT, kIndependentProgId);
    ok &= RemoveKey(HKEY_CLASSES_ROOT, TEXT("CLSID\\"), t.clsid);
    ok &= RemoveKey(HKEY_LOCAL_MACHINE, kOverlayParent, kOverlayName);
    return ok;
}

HRESULT RegisterLibrary(const Texts& t)
{
    ITypeLib* library = nullptr;
    HRESULT hr = LoadTypeLibEx(t.module, REGKIND_NONE, &library);
    if (FAILED(hr)) return hr;
    WCHAR path[MAX_PATH + 1];
    WCopy(path, MAX_PATH + 1, t.module);
    // Under the platform's per-user registration (OaEnablePerUserTLibRegistration)
    // the library lands in the user's classes by itself.
    hr = RegisterTypeLib(library, path, nullptr);
    library->Release();
    return hr;
}

HRESULT UnregisterLibrary()
{
    ITypeLib* library = nullptr;
    Texts t;
    WORD major = 1, minor = 0;
    LCID lcid = 0;
    if (SUCCEEDED(LoadTypeLibEx(t.module, REGKIND_NONE, &library))) {
        TLIBATTR* attr = nullptr;
        if (SUCCEEDED(library->GetLibAttr(&attr))) {
            major = attr->wMajorVerNum;
            minor = attr->wMinorVerNum;
            lcid = attr->lcid;
            library->ReleaseTLibAttr(attr);
        }
        library->Release();
    }
    HRESULT hr = UnRegisterTypeLib(kTypeLib, major, minor, lcid, SYS_WIN64);
    // A library that was never registered is as unregistered as it gets.
    return hr == TYPE_E_REGISTRYACCESS ? S_OK : hr;
}

// Runs `work` with the thread locale set to the system's default.
template <class Work>
HRESULT InSystemLocale(Work work)
{
    LCID saved = GetThreadLocale();
    SetThreadLocale(GetSystemDefaultLCID());
    HRESULT hr = work();
    SetThreadLocale(saved);
    return hr;
}

}  // namespace

STDAPI DllRegisterServer()
{
    return InSystemLocale([] {
        Texts t;
        if (!WriteClassKeys(t)) return SELFREG_E_CLASS;
        return FAILED(RegisterLibrary(t)) ? SELFREG_E_TYPELIB : S_OK;
    });
}

STDAPI DllUnregisterServer()
{
    return InSystemLocale([] {
        Texts t;
        bool keys = RemoveClassKeys(t);
        HRESULT library = UnregisterLibrary();
        if (!keys) return SELFREG_E_CLASS;
        return FAILED(library) ? SELFREG_E_TYPELIB : S_OK;
    });
}
