// The backup components object of the shadow-copy service: the requester's
// side of a backup, from writer metadata to the snapshot and its deletion.
#pragma once

#include "vss.h"
#include "vswriter.h"

// Drives one backup from the requester's side. After InitializeForBackup the writers' metadata is
// gathered and read, a snapshot set is started and its volumes added, the backup state is set, and
// PrepareForBackup comes before DoSnapshotSet. The snapshot's properties then tell where to read
// the files, and BackupComplete tells the writers that the copying is over. The slow steps hand
// back an IVssAsync, which has to finish before the next step begins.
struct IVssBackupComponents : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE InitializeForBackup(BSTR bstrXML = nullptr) = 0;
    // Success here means only that the gathering began. The count and the metadata can be read
    // once the returned operation has finished.
    virtual HRESULT STDMETHODCALLTYPE GatherWriterMetadata(IVssAsync** pAsync) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetWriterMetadataCount(UINT* pcWriters) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetWriterMetadata(UINT iWriter, VSS_ID* pidInstance,
                                                        IVssExamineWriterMetadata** ppMetadata) = 0;
    virtual HRESULT STDMETHODCALLTYPE StartSnapshotSet(VSS_ID* pSnapshotSetId) = 0;
    // VSS_E_VOLUME_NOT_SUPPORTED for a volume that no provider can snapshot.
    virtual HRESULT STDMETHODCALLTYPE AddToSnapshotSet(VSS_PWSZ pwszVolumeName, VSS_ID ProviderId,
                                                       VSS_ID* pidSnapshot) = 0;
    // The instance is needed besides the writer's class, since several instances of one writer may
    // run at once; both come from GetIdentity.
    virtual HRESULT STDMETHODCALLTYPE AddComponent(VSS_ID instanceId, VSS_ID writerId, VSS_COMPONENT_TYPE ct,
                                                   LPCWSTR wszLogicalPath, LPCWSTR wszComponentName) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBackupState(bool bSelectComponents, bool bBackupBootableSystemState,
                                                     VSS_BACKUP_TYPE backupType,
                                                     bool bPartialFileSupport = false) = 0;
    virtual HRESULT STDMETHODCALLTYPE PrepareForBackup(IVssAsync** ppAsync) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoSnapshotSet(IVssAsync** ppAsync) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSnapshotProperties(VSS_ID SnapshotId, VSS_SNAPSHOT_PROP* pProp) = 0;
    virtual HRESULT STDMETHODCALLTYPE BackupComplete(IVssAsync** ppAsync) = 0;
    virtual HRESULT STDMETHODCALLTYPE SaveAsXML(BSTR* pbstrXML) = 0;
    virtual HRESULT STDMETHODCALLTYPE AbortBackup() = 0;
    // The type says how to read the identifier: VSS_OBJECT_SNAPSHOT_SET deletes the whole set,
    // VSS_OBJECT_SNAPSHOT a single member. The last two outputs show how far a failed call got.
    virtual HRESULT STDMETHODCALLTYPE DeleteSnapshots(VSS_ID SourceObjectId, VSS_OBJECT_TYPE eSourceObjectType,
                                                      BOOL bForceDelete, LONG* plDeletedSnapshots,
                                                      VSS_ID* pNondeletedSnapshotID) = 0;

protected:
    ~IVssBackupComponents() = default;
};

HRESULT WINAPI CreateVssBackupComponents(IVssBackupComponents** ppBackup);
// Frees the texts of a snapshot's properties (not the structure).
void WINAPI VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP* pProp);
