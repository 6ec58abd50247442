// IUnknown, the root of every COM interface the system calls.
#pragma once

#include "winnt.h"

#define STDMETHODCALLTYPE
// Gives COM interfaces a common root and the macros for declaring their methods. Derived
// interfaces inherit the three methods of IUnknown as their first virtual slots, so the
// declaration order is part of the binary contract.
#define STDMETHOD(name) virtual HRESULT STDMETHODCALLTYPE name
#define STDMETHOD_(type, name) virtual type STDMETHODCALLTYPE name
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define PURE = 0

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    // Protected, so that deleting through an interface pointer does not compile and Release ends
    // the use. Making it virtual would add to the method table.
    ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
