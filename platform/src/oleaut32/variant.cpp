// VARIANT set-up and clean-up for the kinds the system passes.
#include <oleauto.h>

#include <cstring>

// Sets a VARIANT to empty and releases the string or interface it holds, according to its type
// tag.
void WINAPI VariantInit(VARIANTARG* pvarg)
{
    if (!pvarg) return;
    std::memset(pvarg, 0, sizeof *pvarg);
    pvarg->vt = VT_EMPTY;
}

HRESULT WINAPI VariantClear(VARIANTARG* pvarg)
{
    if (!pvarg) return E_INVALIDARG;
    switch (pvarg->vt) {
    case VT_BSTR:
        SysFreeString(pvarg->bstrVal);
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (pvarg->punkVal) pvarg->punkVal->Release();
        break;
    default:
        break;
    }
    // Resetting the tag means a second clear releases nothing twice.
    VariantInit(pvarg);
    return S_OK;
}
