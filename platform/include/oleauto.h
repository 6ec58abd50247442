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

typedef enum tagREGKIND { REGKIND_DEFAULT = 0, REGKIND_REGISTER, REGKIND_NONE } REGKIND;

// A path to a library file loads its "TYPELIB" resource number 1; a path
// ending in a backslash and a number loads that resource number instead.
HRESULT WINAPI LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib);
// Writes HKCR\TypeLib\{guid}\<major.minor> and the library's interfaces under
// HKCR\Interface; the same under HKCU\Software\Classes once the process has
// called OaEnablePerUserTLibRegistration.
HRESULT WINAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
HRESULT WINAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);
void WINAPI OaEnablePerUserTLibRegistration();
