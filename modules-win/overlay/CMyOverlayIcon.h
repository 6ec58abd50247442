// CMyOverlayIcon: the handler's one COM class. The shell asks it for its
// icon once and then, for every item it draws, whether the badge applies.
#pragma once

#include <windows.h>
#include <oaidl.h>
#include <shlobj.h>

class Database;

// An automation interface without methods of its own.
struct IMyOverlayIcon : public IDispatch {};

class CMyOverlayIcon final : public IMyOverlayIcon, public IShellIconOverlayIdentifier {
public:
    // `outer` aggregates the object: its IUnknown answers for the interfaces.
    explicit CMyOverlayIcon(IUnknown* outer);
    CMyOverlayIcon(const CMyOverlayIcon&) = delete;
    CMyOverlayIcon& operator=(const CMyOverlayIcon&) = delete;

    // The object's own IUnknown (the one an aggregating object holds).
    IUnknown* Inner() { return &inner_; }

    // IUnknown, delegated to the outer object when aggregated.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IDispatch: there is nothing to call.
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
    STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
    STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                        VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    // IShellIconOverlayIdentifier
    STDMETHODIMP IsMemberOf(LPCWSTR pwszPath, DWORD dwAttrib) override;
    STDMETHODIMP GetOverlayInfo(LPWSTR pwszIconFile, int cchMax, int* pIndex, DWORD* pdwFlags) override;
    STDMETHODIMP GetPriority(int* pIPriority) override;

private:
    ~CMyOverlayIcon();

    // Finds the journal's folder (once) and opens "tasks.sqlite" for reading.
    void OpenDatabase();
    void FindDatabaseFolder();
    void ReadSyncFolder();

    struct NonDelegating : public IUnknown {
        explicit NonDelegating(CMyOverlayIcon* self) : self(self) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;
        CMyOverlayIcon* self;
    };
    NonDelegating inner_;
    IUnknown* outer_;  // the controlling unknown: the outer object, or inner_
    LONG volatile refs_ = 1;

    LPWSTR databaseFolder_ = nullptr;
    Database* database_ = nullptr;
    LPWSTR syncFolderPath_ = nullptr;  // crossbadge only
    ULONGLONG syncFolderHash_ = 0;     // crossbadge only; 0 without a setting
};
