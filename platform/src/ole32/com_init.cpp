// COM initialisation per thread and the process's one security set-up.
#include <objbase.h>

#include <atomic>
#include <mutex>

#include "tw/com_classes.h"

namespace {

thread_local int initCount = 0;
thread_local DWORD threadModel = 0;
std::once_flag securityOnce;
std::atomic<bool> securitySet{false};

}  // namespace

bool tw::comInitializedOnThread() { return initCount > 0; }

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD dwCoInit)
{
    DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    if (initCount > 0) {
        if (model != threadModel) return RPC_E_CHANGED_MODE;
        ++initCount;
        return S_FALSE;  // already initialised: balanced by one more CoUninitialize
    }
    threadModel = model;
    initCount = 1;
    return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize()
{
    if (initCount > 0) --initCount;
}

HRESULT WINAPI CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG cAuthSvc, SOLE_AUTHENTICATION_SERVICE* asAuthSvc, void*,
                                    DWORD dwAuthnLevel, DWORD dwImpLevel, void*, DWORD, void*)
{
    if (initCount == 0) return CO_E_NOTINITIALIZED;
    if ((cAuthSvc > 0 && !asAuthSvc) || cAuthSvc < -1 || dwAuthnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY ||
        dwImpLevel > RPC_C_IMP_LEVEL_DELEGATE)
        return E_INVALIDARG;
    // Calls within one process never cross a wire here, so the levels asked
    // for hold trivially; what stays observable is that it can be set once.
    bool first = false;
    std::call_once(securityOnce, [&] { first = true; });
    if (!first) return RPC_E_TOO_LATE;
    securitySet = true;
    return S_OK;
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (initCount == 0) return CO_E_NOTINITIALIZED;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    tw::ComClassFactory make = tw::findComClass(rclsid);
    if (!make || !(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    return make(riid, ppv);
}
