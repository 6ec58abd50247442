// What a backup application reads of a writer: its identity, its components
// and their file descriptions.
#pragma once

#include "vss.h"

// Lets a requester walk from a writer to the files it wants saved. IVssExamineWriterMetadata gives
// the identity and the number of components, each IVssWMComponent gives an information block with
// its file counts, and those counts bound the indexes for fetching IVssWMFiledesc objects. The
// interfaces are reference counted, so each one obtained needs its own Release.
typedef enum _VSS_USAGE_TYPE {
    VSS_UT_UNDEFINED = 0,
    VSS_UT_BOOTABLESYSTEMSTATE = 1,
    VSS_UT_SYSTEMSERVICE = 2,
    VSS_UT_USERDATA = 3,
    VSS_UT_OTHER = 4,
} VSS_USAGE_TYPE;

typedef enum _VSS_SOURCE_TYPE {
    VSS_ST_UNDEFINED = 0,
    VSS_ST_TRANSACTEDDB = 1,
    VSS_ST_NONTRANSACTEDDB = 2,
    VSS_ST_OTHER = 3,
} VSS_SOURCE_TYPE;

typedef enum _VSS_COMPONENT_TYPE {
    VSS_CT_UNDEFINED = 0,
    VSS_CT_DATABASE = 1,
    VSS_CT_FILEGROUP = 2,
} VSS_COMPONENT_TYPE;

// Filled in by GetComponentInfo and handed out as a pointer to const. The texts and the icon are
// part of the block, so they are not freed one by one.
typedef struct _VSSCOMPONENTINFO {
    VSS_COMPONENT_TYPE type;
    BSTR bstrLogicalPath;
    BSTR bstrComponentName;
    BSTR bstrCaption;
    BYTE* pbIcon;
    UINT cbIcon;
    bool bRestoreMetadata;
    bool bNotifyOnBackupComplete;
    bool bSelectable;
    bool bSelectableForRestore;
    DWORD dwComponentFlags;
    // Each count bounds one getter, with indexes from zero: a cFileCount of 2 allows GetFile(0)
    // and GetFile(1). cDatabases goes with GetDatabaseFile and cLogFiles with GetDatabaseLogFile.
    UINT cFileCount;
    UINT cDatabases;
    UINT cLogFiles;
    UINT cDependencies;
} VSS_COMPONENTINFO;
typedef const VSS_COMPONENTINFO* PVSSCOMPONENTINFO;

// One file description: a folder and a file pattern inside it.
struct IVssWMFiledesc : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetPath(BSTR* pbstrPath) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFilespec(BSTR* pbstrFilespec) = 0;
    // True when the pattern also applies to the folders below the path, not just to the path
    // itself.
    virtual HRESULT STDMETHODCALLTYPE GetRecursive(bool* pbRecursive) = 0;

protected:
    ~IVssWMFiledesc() = default;
};

struct IVssWMComponent : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetComponentInfo(PVSSCOMPONENTINFO* ppInfo) = 0;
    // Give the block back to the component that supplied it, before releasing that component; copy
    // out anything needed later.
    virtual HRESULT STDMETHODCALLTYPE FreeComponentInfo(PVSSCOMPONENTINFO pInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFile(UINT iFile, IVssWMFiledesc** ppFiledesc) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDatabaseFile(UINT iDBFile, IVssWMFiledesc** ppFiledesc) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDatabaseLogFile(UINT iDbLogFile, IVssWMFiledesc** ppFiledesc) = 0;

protected:
    ~IVssWMComponent() = default;
};

struct IVssExamineWriterMetadata : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetIdentity(VSS_ID* pidInstance, VSS_ID* pidWriter, BSTR* pbstrWriterName,
                                                  VSS_USAGE_TYPE* pUsage, VSS_SOURCE_TYPE* pSource) = 0;
    // pcComponents is the upper bound for the index of GetComponent, which starts at zero.
    virtual HRESULT STDMETHODCALLTYPE GetFileCounts(UINT* pcIncludeFiles, UINT* pcExcludeFiles,
                                                    UINT* pcComponents) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetComponent(UINT iComponent, IVssWMComponent** ppComponent) = 0;

protected:
    ~IVssExamineWriterMetadata() = default;
};
