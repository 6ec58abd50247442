// The shell core: change notices and icon overlay identifiers.
#pragma once

#include "objbase.h"

// Change events.
#define SHCNE_RENAMEITEM 0x00000001L
#define SHCNE_CREATE 0x00000002L
#define SHCNE_DELETE 0x00000004L
#define SHCNE_MKDIR 0x00000008L
#define SHCNE_RMDIR 0x00000010L
#define SHCNE_ATTRIBUTES 0x00000800L
#define SHCNE_UPDATEDIR 0x00001000L
#define SHCNE_UPDATEITEM 0x00002000L
#define SHCNE_UPDATEIMAGE 0x00008000L
#define SHCNE_RENAMEFOLDER 0x00020000L
#define SHCNE_ASSOCCHANGED 0x08000000L
#define SHCNE_ALLEVENTS 0x7FFFFFFFL

// What the two items are, and whether the call waits for the shell.
#define SHCNF_IDLIST 0x0000
#define SHCNF_PATHA 0x0001
#define SHCNF_DWORD 0x0003
#define SHCNF_PATHW 0x0005
#define SHCNF_TYPE 0x00FF
#define SHCNF_FLUSH 0x1000
#define SHCNF_FLUSHNOWAIT 0x3000
#ifdef UNICODE
#define SHCNF_PATH SHCNF_PATHW
#else
#define SHCNF_PATH SHCNF_PATHA
#endif

// Tells the shell (the explorer.exe hosts of the caller's session) that items
// changed, so it asks their overlay handlers again. Path items are DOS paths;
// an item-ID list is taken as naming no particular item (all are asked again).
// With SHCNF_FLUSH the call returns once every host has handled the notice.
EXTERN_C void WINAPI SHChangeNotify(LONG wEventId, UINT uFlags, LPCVOID dwItem1, LPCVOID dwItem2);

// Icon overlay handlers.
#define ISIOI_ICONFILE 0x00000001
#define ISIOI_ICONINDEX 0x00000002

inline constexpr IID IID_IShellIconOverlayIdentifier = {0x0C6C4200, 0xC589, 0x11D0,
                                                       {0x99, 0x9A, 0x00, 0xC0, 0x4F, 0xD6, 0x55, 0xE1}};

struct IShellIconOverlayIdentifier : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE IsMemberOf(LPCWSTR pwszPath, DWORD dwAttrib) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOverlayInfo(LPWSTR pwszIconFile, int cchMax, int* pIndex,
                                                     DWORD* pdwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPriority(int* pIPriority) = 0;

protected:
    ~IShellIconOverlayIdentifier() = default;
};

// Folder custom settings: a folder's icon and info tip, kept in its
// "desktop.ini" (section [.ShellClassInfo]).
#define FCSM_INFOTIP 0x00000004
#define FCSM_ICONFILE 0x00000010
#define FCS_READ 0x00000001
#define FCS_FORCEWRITE 0x00000002

typedef struct {
    DWORD dwSize;
    DWORD dwMask;
    void* pvid;
    LPWSTR pszWebViewTemplate;
    DWORD cchWebViewTemplate;
    LPWSTR pszWebViewTemplateVersion;
    LPWSTR pszInfoTip;
    DWORD cchInfoTip;  // 0 when writing: the text ends with its NUL
    CLSID* pclsid;
    DWORD dwFlags;
    LPWSTR pszIconFile;
    DWORD cchIconFile;
    int iIconIndex;
    LPWSTR pszLogo;
    DWORD cchLogo;
} SHFOLDERCUSTOMSETTINGS, *LPSHFOLDERCUSTOMSETTINGS;

// Exported by "shell32.dll" (the layer lays it into system32); programs that
// must run where it is missing look it up at run time.
EXTERN_C HRESULT WINAPI SHGetSetFolderCustomSettings(LPSHFOLDERCUSTOMSETTINGS pfcs, LPCWSTR pszPath,
                                                     DWORD dwReadWrite);
