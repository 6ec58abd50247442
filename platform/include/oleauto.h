// Automation helpers: BSTR allocation and VARIANT set-up and clean-up.
#pragma once

#include "oaidl.h"

// A BSTR points at its text; its byte length sits in the four bytes before it.
BSTR WINAPI SysAllocString(const OLECHAR* psz);
BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui);
void WINAPI SysFreeString(BSTR bstrString);
UINT WINAPI SysStringLen(BSTR pbstr);

void WINAPI VariantInit(VARIANTARG* pvarg);
HRESULT WINAPI VariantClear(VARIANTARG* pvarg);
