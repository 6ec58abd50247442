// The backup components object: one backup from writer metadata to the
// deleted snapshot. Snapshots it made are released with it (deleted when the
// object goes, or, should the process end first, by the provider when the
// link closes).
#include <windows.h>

#include <mutex>
#include <sstream>

#include <pugixml.hpp>

#include "tw/paths.h"
#include "tw/text.h"
#include "vss_internal.h"

namespace tw::vss {
namespace {

// The methods compare the stage to enforce the call order: InitializeForBackup, PrepareForBackup,
// DoSnapshotSet and BackupComplete each move it one step on. AbortBackup can leave any stage but
// Created.
enum class Stage { Created, Initialized, SetStarted, Prepared, SnapshotDone, Completed, Aborted };

// The entry exists from AddToSnapshotSet on, with its id already given to the caller. A number of
// 0 means there is nothing at the provider, either because it is not made yet or because it is
// deleted again.
struct SnapshotEntry {
    GUID id{};
    char16_t letter = 0;
    unsigned number = 0;  // the provider's shadow copy number, 0 until made
    VSS_TIMESTAMP created = 0;
};

struct AddedComponent {
    GUID instanceId{}, writerId{};
    VSS_COMPONENT_TYPE type = VSS_CT_UNDEFINED;
    std::u16string logicalPath, name;
};

// The text is allocated with CoTaskMemAlloc because the caller owns it and frees it through
// VssFreeSnapshotProperties. The extra element holds the terminating zero; a failed allocation
// gives null.
VSS_PWSZ taskText(const std::u16string& s)
{
    auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
    if (!p) return nullptr;
    s.copy(p, s.size());
    p[s.size()] = 0;
    return p;
}

// "D:\", "d:", "\\?\D:\" -> 'D'; 0 for anything else.
char16_t volumeLetter(const WCHAR* name)
{
    if (!name) return 0;
    std::u16string s(name);
    // The prefix is four characters long, so "\\?\D:\" becomes "D:\" and is then checked like the
    // plain form.
    if (s.rfind(u"\\\\?\\", 0) == 0) s = s.substr(4);
    // Two or three characters may remain: "D:" and "D:\" pass, while "D:x" fails on its third
    // character and "D:\x" on its length.
    if (s.size() < 2 || s[1] != u':' || (s.size() > 3) || (s.size() == 3 && s[2] != u'\\')) return 0;
    char16_t l = s[0];
    // Lower and upper case lie 32 apart: 'd' is 100 and becomes 68, 'D'. Equal volumes thus
    // compare equal in AddToSnapshotSet however they were written.
    if (l >= u'a' && l <= u'z') l = static_cast<char16_t>(l - 32);
    return (l >= u'A' && l <= u'Z') ? l : 0;
}

// lock_ guards the state because calls come from the program's threads while makeSnapshots runs on
// the worker thread of an Async. Methods that hand out an Async leave a null pointer there when
// the stage is wrong.
class BackupComponents : public Counted<IVssBackupComponents> {
public:
    ~BackupComponents() override
    {
        // This runs before the members are destroyed, so link_ is still there for the requests.
        // Entries without a number are skipped by deleteOne, and a failed deletion has nobody left
        // to be reported to.
        for (SnapshotEntry& s : snapshots_) deleteOne(s);
    }

    HRESULT STDMETHODCALLTYPE InitializeForBackup(BSTR bstrXML) override
    {
        std::lock_guard<std::mutex> g(lock_);
        if (stage_ != Stage::Created) return VSS_E_BAD_STATE;
        if (bstrXML) return E_NOTIMPL;  // resuming an earlier backup's document is not offered
        // The stage moves on only after the link is up, so a failed call leaves the object in
        // Created and can be repeated.
        HRESULT hr = link_.connect();
        if (FAILED(hr)) return hr;
        stage_ = Stage::Initialized;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GatherWriterMetadata(IVssAsync** pAsync) override
    {
        if (!pAsync) return E_INVALIDARG;
        *pAsync = nullptr;
        std::lock_guard<std::mutex> g(lock_);
        if (stage_ != Stage::Initialized) return VSS_E_BAD_STATE;
        writers_ = readWriters();
        // A flag and not a stage, since the metadata stays readable through all later stages.
        // Gathering again while still Initialized replaces the list.
        gathered_ = true;
        *pAsync = new Async(VSS_S_ASYNC_FINISHED);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetWriterMetadataCount(UINT* pcWriters) override
    {
        if (!pcWriters) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(lock_);
        if (!gathered_) return VSS_E_BAD_STATE;
        *pcWriters = static_cast<UINT>(writers_.size());
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetWriterMetadata(UINT iWriter, VSS_ID* pidInstance,
                                                IVssExamineWriterMetadata** ppMetadata) override
    {
        if (!pidInstance || !ppMetadata) return E_INVALIDARG;
        *ppMetadata = nullptr;
        std::lock_guard<std::mutex> g(lock_);
        if (!gathered_) return VSS_E_BAD_STATE;
        // Indices start at 0: with three writers, 2 is the last one and 3 is not found.
        if (iWriter >= writers_.size()) return VSS_E_OBJECT_NOT_FOUND;
        *pidInstance = writers_[iWriter].instanceId;
        *ppMetadata = makeWriterMetadata(writers_[iWriter]);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE StartSnapshotSet(VSS_ID* pSnapshotSetId) override
    {
        if (!pSnapshotSetId) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(lock_);
        // The flag is not cleared again, so one object makes at most one snapshot set. The stage
        // stays Initialized, which lets volumes and components be added next.
        if (stage_ != Stage::Initialized || setStarted_) return VSS_E_BAD_STATE;
        setId_ = newGuid();
        setStarted_ = true;
        *pSnapshotSetId = setId_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE AddToSnapshotSet(VSS_PWSZ pwszVolumeName, VSS_ID ProviderId, VSS_ID* pidSnapshot) override
    {
        if (!pidSnapshot) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(lock_);
        if (!setStarted_ || stage_ != Stage::Initialized) return VSS_E_BAD_STATE;
        // The caller may leave the choice open with GUID_NULL or name this provider; another id is
        // refused.
        if (!IsEqualGUID(ProviderId, GUID_NULL) && !IsEqualGUID(ProviderId, kProviderId))
            return VSS_E_PROVIDER_NOT_REGISTERED_HERE;
        char16_t letter = volumeLetter(pwszVolumeName);
        if (!letter) return E_INVALIDARG;
        // The normalised letter is compared, so "d:" after "D:\" counts as the same volume.
        for (const SnapshotEntry& s : snapshots_)
            if (s.letter == letter) return VSS_E_OBJECT_ALREADY_EXISTS;
        std::string rest;
        // The provider is asked before anything is stored, with a line such as "CHECK D". On
        // failure the set is unchanged.
        HRESULT hr = link_.request(std::string("CHECK ") + static_cast<char>(letter), rest);
        if (FAILED(hr)) return hr;
        SnapshotEntry s;
        s.id = newGuid();
        s.letter = letter;
        // The number is still 0 here: the caller gets the id now, but GetSnapshotProperties
        // reports it as not found until makeSnapshots has filled the number in.
        snapshots_.push_back(s);
        *pidSnapshot = s.id;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE AddComponent(VSS_ID instanceId, VSS_ID writerId, VSS_COMPONENT_TYPE ct,
                                           LPCWSTR wszLogicalPath, LPCWSTR wszComponentName) override
    {
        if (!wszComponentName) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(lock_);
        if (!gathered_ || stage_ != Stage::Initialized) return VSS_E_BAD_STATE;
        // A missing logical path counts as an empty one, both for the match and in the saved
        // document.
        std::u16string path = wszLogicalPath ? wszLogicalPath : u"";
        std::u16string name = wszComponentName;
        for (const WriterDesc& w : writers_) {
            // Both ids must match, so a component is accepted only from a writer that
            // GatherWriterMetadata found. Name, path and type are then compared exactly, including
            // case.
            if (!IsEqualGUID(w.instanceId, instanceId) || !IsEqualGUID(w.writerId, writerId)) continue;
            for (const ComponentDesc& c : w.components) {
                if (c.name != name || c.logicalPath != path || c.type != ct) continue;
                // The type is left out of this comparison: the same path and name of one writer
                // instance can be added once, whatever the type.
                for (const AddedComponent& a : components_)
                    if (IsEqualGUID(a.instanceId, instanceId) && a.logicalPath == path && a.name == name)
                        return VSS_E_OBJECT_ALREADY_EXISTS;
                components_.push_back({instanceId, writerId, ct, path, name});
                return S_OK;
            }
        }
        return VSS_E_OBJECT_NOT_FOUND;
    }

    HRESULT STDMETHODCALLTYPE SetBackupState(bool bSelectComponents, bool bBackupBootableSystemState,
                                             VSS_BACKUP_TYPE backupType, bool bPartialFileSupport) override
    {
        std::lock_guard<std::mutex> g(lock_);
        if (stage_ != Stage::Initialized) return VSS_E_BAD_STATE;
        // The range test relies on VSS_BT_FULL being the lowest and VSS_BT_OTHER the highest real
        // type, and so also refuses VSS_BT_UNDEFINED.
        if (backupType < VSS_BT_FULL || backupType > VSS_BT_OTHER) return E_INVALIDARG;
        selectComponents_ = bSelectComponents;
        bootable_ = bBackupBootableSystemState;
        backupType_ = backupType;
        partial_ = bPartialFileSupport;
        // PrepareForBackup refuses to go on until this is set. Until then the state can be changed
        // by calling again.
        stateSet_ = true;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE PrepareForBackup(IVssAsync** ppAsync) override
    {
        if (!ppAsync) return E_INVALIDARG;
        *ppAsync = nullptr;
        std::lock_guard<std::mutex> g(lock_);
        if (stage_ != Stage::Initialized || !stateSet_) return VSS_E_BAD_STATE;
        // From here on volumes, components and the backup state can no longer change, since their
        // methods require Initialized. makeSnapshots depends on that: the list must not grow while
        // its request is under way.
        stage_ = Stage::Prepared;
        *ppAsync = new Async(VSS_S_ASYNC_FINISHED);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE DoSnapshotSet(IVssAsync** ppAsync) override
    {
        if (!ppAsync) return E_INVALIDARG;
        *ppAsync = nullptr;
        std::lock_guard<std::mutex> g(lock_);
        if (stage_ != Stage::Prepared || snapshots_.empty()) return VSS_E_BAD_STATE;
        // The stage changes before the work starts, so a second call is refused even while the
        // first still runs. Whether the snapshots were made is told by the status of the returned
        // Async.
        stage_ = Stage::SnapshotDone;
        AddRef();  // the operation keeps the object alive until it has run
        *ppAsync = new Async([this] {
            HRESULT hr = makeSnapshots();
            Release();
            return hr;
        });
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetSnapshotProperties(VSS_ID SnapshotId, VSS_SNAPSHOT_PROP* pProp) override
    {
        if (!pProp) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(lock_);
        for (const SnapshotEntry& s : snapshots_) {
            if (!IsEqualGUID(s.id, SnapshotId)) continue;
            if (!s.number) return VSS_E_OBJECT_NOT_FOUND;  // not made (yet)
            *pProp = {};
            pProp->m_SnapshotId = s.id;
            pProp->m_SnapshotSetId = setId_;
            pProp->m_lSnapshotsCount = static_cast<LONG>(snapshots_.size());
            // A shadow copy with number 7 is reported as
            // "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy7".
            pProp->m_pwszSnapshotDeviceObject =
                taskText(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + widen(std::to_string(s.number)));
            std::u16string original = u"\\\\?\\GLOBALROOT";
            // The NT device path behind the drive letter is appended when dosToDevice yields one;
            // otherwise the name stays at the bare prefix.
            if (auto dev = dosToDevice(std::u16string(1, s.letter) + u":\\")) original += *dev;
            pProp->m_pwszOriginalVolumeName = taskText(original);
            pProp->m_pwszOriginatingMachine = taskText(u"localhost");
            pProp->m_pwszServiceMachine = taskText(u"localhost");
            pProp->m_ProviderId = kProviderId;
            pProp->m_tsCreationTimestamp = s.created;
            pProp->m_eStatus = VSS_SS_CREATED;
            return S_OK;
        }
        return VSS_E_OBJECT_NOT_FOUND;
    }

    HRESULT STDMETHODCALLTYPE BackupComplete(IVssAsync** ppAsync) override
    {
        if (!ppAsync) return E_INVALIDARG;
        *ppAsync = nullptr;
        std::lock_guard<std::mutex> g(lock_);
        if (stage_ != Stage::SnapshotDone) return VSS_E_BAD_STATE;
        // Besides closing the sequence, this stage changes what SaveAsXML writes as
        // backupSucceeded. The snapshots remain until they are deleted or the object goes.
        stage_ = Stage::Completed;
        *ppAsync = new Async(VSS_S_ASYNC_FINISHED);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SaveAsXML(BSTR* pbstrXML) override
    {
        if (!pbstrXML) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(lock_);
        if (stage_ == Stage::Created) return VSS_E_BAD_STATE;
        pugi::xml_document doc;
        pugi::xml_node root = doc.append_child("Backup");
        root.append_attribute("xmlns") = "x-schema:#VssComponentMetadata";
        root.append_attribute("version") = "1.2";
        root.append_attribute("bootableSystemState") = bootable_ ? "yes" : "no";
        root.append_attribute("selectComponents") = selectComponents_ ? "yes" : "no";
        root.append_attribute("backupType") = typeName(backupType_);
        root.append_attribute("partialFileSupport") = partial_ ? "yes" : "no";
        if (setStarted_) root.append_attribute("snapshotSetId") = narrow(guidText(setId_)).c_str();
        for (const AddedComponent& a : components_) {
            // Components of one writer instance share an element: an existing one with the same
            // instance id is looked for, and an empty node, which tests false, means that it must
            // be created first. Two components of one writer thus give one WRITER_COMPONENTS with
            // two COMPONENT children.
            pugi::xml_node w;
            for (pugi::xml_node n : root.children("WRITER_COMPONENTS"))
                if (narrow(guidText(a.instanceId)) == n.attribute("instanceId").value()) w = n;
            if (!w) {
                w = root.append_child("WRITER_COMPONENTS");
                w.append_attribute("instanceId") = narrow(guidText(a.instanceId)).c_str();
                w.append_attribute("writerId") = narrow(guidText(a.writerId)).c_str();
            }
            pugi::xml_node c = w.append_child("COMPONENT");
            if (!a.logicalPath.empty()) c.append_attribute("logicalPath") = narrow(a.logicalPath).c_str();
            c.append_attribute("componentName") = narrow(a.name).c_str();
            c.append_attribute("componentType") = a.type == VSS_CT_DATABASE ? "database" : "filegroup";
            // This depends on when the document is saved: "no" before BackupComplete, "yes" after
            // it.
            c.append_attribute("backupSucceeded") = stage_ == Stage::Completed ? "yes" : "no";
        }
        std::ostringstream s;
        // pugixml writes UTF-8 to the stream, which is converted to UTF-16 for the BSTR. Without a
        // declaration the text names no encoding that the conversion would contradict.
        doc.save(s, "", pugi::format_raw | pugi::format_no_declaration);
        std::u16string text = widen(s.str());
        *pbstrXML = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE AbortBackup() override
    {
        std::lock_guard<std::mutex> g(lock_);
        if (stage_ == Stage::Created) return VSS_E_BAD_STATE;
        // Aborting changes only the stage. Snapshots already made stay until DeleteSnapshots or
        // the destructor removes them.
        stage_ = Stage::Aborted;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE DeleteSnapshots(VSS_ID SourceObjectId, VSS_OBJECT_TYPE eSourceObjectType, BOOL,
                                              LONG* plDeletedSnapshots, VSS_ID* pNondeletedSnapshotID) override
    {
        if (!plDeletedSnapshots || !pNondeletedSnapshotID) return E_INVALIDARG;
        *plDeletedSnapshots = 0;
        *pNondeletedSnapshotID = GUID_NULL;
        if (eSourceObjectType != VSS_OBJECT_SNAPSHOT_SET && eSourceObjectType != VSS_OBJECT_SNAPSHOT)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> g(lock_);
        bool any = false;
        for (SnapshotEntry& s : snapshots_) {
            // A set id selects all entries, a snapshot id a single one.
            bool match = eSourceObjectType == VSS_OBJECT_SNAPSHOT_SET ? IsEqualGUID(setId_, SourceObjectId)
                                                                      : IsEqualGUID(s.id, SourceObjectId);
            // Entries without a number are passed over, so deleting the same snapshot twice gives
            // VSS_E_OBJECT_NOT_FOUND the second time.
            if (!match || !s.number) continue;
            any = true;
            // The first failure ends the loop. If the second of three deletions fails, the count
            // is 1, the second id is returned and the third snapshot is not attempted.
            if (deleteOne(s)) {
                ++*plDeletedSnapshots;
            } else {
                *pNondeletedSnapshotID = s.id;
                return VSS_E_UNEXPECTED_PROVIDER_ERROR;
            }
        }
        return any ? S_OK : VSS_E_OBJECT_NOT_FOUND;
    }

private:
    static constexpr GUID kProviderId = {0x7a3f1c52, 0x0b9e, 0x4d61, {0x9a, 0x2e, 0x5b, 0x14, 0x6c, 0x83, 0xe0, 0x17}};
    static constexpr HRESULT VSS_E_PROVIDER_NOT_REGISTERED_HERE = static_cast<HRESULT>(0x80042304L);

    // SaveAsXML may be called before SetBackupState, when the type is still VSS_BT_UNDEFINED; the
    // default case covers that.
    static const char* typeName(VSS_BACKUP_TYPE t)
    {
        switch (t) {
        case VSS_BT_FULL: return "full";
        case VSS_BT_INCREMENTAL: return "incremental";
        case VSS_BT_DIFFERENTIAL: return "differential";
        case VSS_BT_LOG: return "log";
        case VSS_BT_COPY: return "copy";
        case VSS_BT_OTHER: return "other";
        default: return "undefined";
        }
    }

    // Runs on the worker thread that DoSnapshotSet starts. The lock is held to build the line and
    // again to store the answer, but not during the request, so other methods need not wait for
    // the provider.
    HRESULT makeSnapshots()
    {
        std::string line = "SNAP";
        {
            std::lock_guard<std::mutex> g(lock_);
            for (const SnapshotEntry& s : snapshots_) line += std::string(" ") + static_cast<char>(s.letter);
        }
        std::string rest;
        // For volumes C and D the line is "SNAP C D". The reply is read as numbers in the same
        // order: "3 4" gives C number 3 and D number 4.
        HRESULT hr = link_.request(line, rest);
        if (FAILED(hr)) return hr;
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        std::istringstream in(rest);
        std::lock_guard<std::mutex> g(lock_);
        for (SnapshotEntry& s : snapshots_) {
            in >> s.number;
            // The two 32-bit halves form one 64-bit time: high 1 and low 5 give 0x100000005. The
            // cast must come before the shift, because a 32-bit value cannot be shifted by 32. The
            // snapshots of a set share one time.
            s.created = (static_cast<VSS_TIMESTAMP>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
        }
        return S_OK;
    }

    // Does not take lock_: DeleteSnapshots already holds it, and locking a std::mutex twice on one
    // thread is not allowed.
    bool deleteOne(SnapshotEntry& s)
    {
        if (!s.number) return true;
        std::string rest;
        if (FAILED(link_.request("DELETE " + std::to_string(s.number), rest))) return false;
        // Clearing the number keeps the destructor from deleting the snapshot a second time. After
        // a failure it is kept, so a later call can try again.
        s.number = 0;
        return true;
    }

    std::mutex lock_;
    Stage stage_ = Stage::Created;
    ProviderLink link_;
    bool gathered_ = false;
    bool setStarted_ = false;
    bool stateSet_ = false;
    GUID setId_{};
    std::vector<WriterDesc> writers_;
    std::vector<SnapshotEntry> snapshots_;
    std::vector<AddedComponent> components_;
    bool selectComponents_ = false, bootable_ = false, partial_ = false;
    VSS_BACKUP_TYPE backupType_ = VSS_BT_UNDEFINED;
};

}  // namespace
}  // namespace tw::vss

// The new object is in stage Created; the provider is not contacted until InitializeForBackup
// connects the link.
HRESULT WINAPI CreateVssBackupComponents(IVssBackupComponents** ppBackup)
{
    if (!ppBackup) return E_INVALIDARG;
    *ppBackup = new tw::vss::BackupComponents;
    return S_OK;
}

// Frees the strings but not the structure, which belongs to the caller. Strings that
// GetSnapshotProperties leaves null are harmless, as CoTaskMemFree ignores null, and clearing the
// pointers makes a second call harmless too.
void WINAPI VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP* pProp)
{
    if (!pProp) return;
    for (VSS_PWSZ* p : {&pProp->m_pwszSnapshotDeviceObject, &pProp->m_pwszOriginalVolumeName,
                        &pProp->m_pwszOriginatingMachine, &pProp->m_pwszServiceMachine, &pProp->m_pwszExposedName,
                        &pProp->m_pwszExposedPath}) {
        CoTaskMemFree(*p);
        *p = nullptr;
    }
}
