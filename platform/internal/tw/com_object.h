// Reference counting for the layer's COM objects. Layer-internal.
#pragma once

#include <unknwn.h>

#include <atomic>

namespace tw {

// An object of one interface: AddRef and Release, deleted at the last Release.
template <class Interface>
class ComCounted : public Interface {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    virtual ~ComCounted() = default;

private:
    std::atomic<ULONG> refs_{1};
};

// The same, answering QueryInterface for IUnknown only.
template <class Interface>
class ComUnknownOnly : public ComCounted<Interface> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualGUID(riid, IID_IUnknown)) return E_NOINTERFACE;
        *ppv = static_cast<IUnknown*>(this);
        this->AddRef();
        return S_OK;
    }
};

}  // namespace tw
