// The run: options, COM, the optional clearing of the destination, the
// state file, the shadow copy with the copy out of it, and the report.
#include <objbase.h>
#include <vsbackup.h>
#include <vss.h>
#include <vsserror.h>
#include <vswriter.h>

#include <atomic>
#include <memory>

#include "CBackupState.h"
#include "CopyEngine.h"
#include "Exceptions.h"
#include "Options.h"
#include "Output.h"
#include "snapferry.h"

// Set by OnConsoleEvent, which the console runs on a thread of its own, and read by
// CSnapshotRun::Run on the copying thread, hence atomic.
std::atomic<bool> cancelRequested{false};

namespace {

const WCHAR* const kUnit = TEXT("CMain");

// Success codes pass, the VSS_S_ASYNC_ ones included, so the status of an asynchronous call has to
// be tested separately. The site number ends up in RunCopy's error line.
void Check(HRESULT hr, int site)
{
    if (FAILED(hr)) throw CComException(hr, kUnit, site);
}

struct CComponentEntry {
    WString logicalPath;
    WString name;
    VSS_COMPONENT_TYPE type = VSS_CT_UNDEFINED;
    bool selectable = false;
    // Points at another component of the same writer and does not own it. Entries are held by
    // unique_ptr, so the address stays good when the vector grows or its writer is moved.
    const CComponentEntry* parent = nullptr;
    int writerIndex = 0;
};

struct CWriterEntry {
    VSS_ID instanceId{};
    VSS_ID writerId{};
    WString name;
    std::vector<std::unique_ptr<CComponentEntry>> components;
};

WString BstrText(BSTR b) { return b ? WString(b, SysStringLen(b)) : WString(); }

// Releases an interface at the end of a scope.
template <class T>
struct Held {
    T* p = nullptr;
    ~Held()
    {
        if (p) p->Release();
    }
};

BOOL WINAPI OnConsoleEvent(DWORD event)
{
    const WCHAR* message = nullptr;
    switch (event) {
    case CTRL_C_EVENT: message = TEXT("Ctrl-C event received. Shutting down."); break;
    case CTRL_BREAK_EVENT: message = TEXT("Ctrl-Break event received. Shutting down."); break;
    case CTRL_CLOSE_EVENT: message = TEXT("Application is being closed. Shutting down."); break;
    case CTRL_LOGOFF_EVENT: message = TEXT("User is logging off. Shutting down."); break;
    case CTRL_SHUTDOWN_EVENT: message = TEXT("System is shutting down. Terminating copy."); break;
    default: break;
    }
    if (message) {
        try {
            Say(kStatus, message);
        } catch (const CTWMoveException&) {
            // Nowhere to write to: the flag still ends the run.
        }
    }
    cancelRequested = true;
    // TRUE stops the default handler, which would end the process on Ctrl-C before CleanUp could
    // abort the backup and delete the snapshot.
    return TRUE;
}

// One backup: the shadow-copy sequence, the copy and the state file.
class CSnapshotRun {
public:
    // Keeps references and a pointer, not copies, so all three have to live until Run is done.
    CSnapshotRun(const CRunOptions& options, CBackupState& state, const SYSTEMTIME* reference)
        : o_(options), state_(state), reference_(reference)
    {
    }
    ~CSnapshotRun() { CleanUp(); }

    CCopyAction* Run();
    // Aborts a backup that was begun and not completed, deletes the snapshot, releases the object.
    void CleanUp();
    int filesCopied = 0, directoriesCopied = 0, filesSkipped = 0;
    uint64_t bytesCopied = 0;

private:
    void Trace(const WCHAR* call) { Say(kDiagnostics, WString(TEXT("Calling ")) + call); }
    void WaitFor(IVssAsync* async, HRESULT& status, int site);
    void GatherWriters();
    void AddComponents();

    const CRunOptions& o_;
    CBackupState& state_;
    const SYSTEMTIME* reference_;
    IVssBackupComponents* backup_ = nullptr;
    VSS_ID setId_{};
    VSS_ID snapshotId_{};
    WCHAR volume_[MAX_PATH + 1] = {};
    WString device_;
    SYSTEMTIME instant_{};
    // These three flags steer CleanUp. abortPending_ falls once BackupComplete has finished,
    // snapshotTaken_ rises when the wait for DoSnapshotSet returns, and succeeded_ rises at Run's
    // normal ends. If saving the state file fails, there is thus no abort, as the backup is
    // complete, but the snapshot is still deleted.
    bool abortPending_ = true;
    bool snapshotTaken_ = false;
    bool succeeded_ = false;
    std::vector<CWriterEntry> writers_;
};

// The returned codes say whether waiting and asking worked; status says how the operation itself
// ended, and the caller has to judge it. Uses site and site + 1.
void CSnapshotRun::WaitFor(IVssAsync* async, HRESULT& status, int site)
{
    Check(async->Wait(INFINITE), site);
    INT reserved = 0;
    Check(async->QueryStatus(&status, &reserved), site + 1);
}

// Lists each writer's components and works out the parent links that AddComponents needs. Has to
// run after InitializeForBackup and before components are added.
void CSnapshotRun::GatherWriters()
{
    Trace(TEXT("GatherWriterMetadata"));
    Held<IVssAsync> gather;
    Check(backup_->GatherWriterMetadata(&gather.p), 3);
    Say(kDiagnostics, TEXT("Waiting for writer metadata"));
    Check(gather.p->Wait(INFINITE), 4);
    Say(kDiagnostics, TEXT("Calling QueryStatus for GatherWriterMetadata"));
    HRESULT status = S_OK;
    INT reserved = 0;
    Check(gather.p->QueryStatus(&status, &reserved), 5);
    if (status == VSS_S_ASYNC_CANCELLED) throw CTWMoveException(TEXT("GatherWriterMetadata was cancelled."));

    Trace(TEXT("GetWriterMetadataCount"));
    UINT count = 0;
    Check(backup_->GetWriterMetadataCount(&count), 6);
    for (UINT i = 0; i < count; ++i) {
        Trace(TEXT("GetWriterMetadata"));
        CWriterEntry w;
        Held<IVssExamineWriterMetadata> meta;
        Check(backup_->GetWriterMetadata(i, &w.instanceId, &meta.p), 7);
        BSTR name = nullptr;
        VSS_USAGE_TYPE usage;
        VSS_SOURCE_TYPE source;
        Check(meta.p->GetIdentity(&w.instanceId, &w.writerId, &name, &usage, &source), 8);
        w.name = BstrText(name);
        SysFreeString(name);
        Say(kDiagnostics, Fmt(TEXT("Writer %d named %s"), {i, w.name}));
        UINT includes = 0, excludes = 0, components = 0;
        Check(meta.p->GetFileCounts(&includes, &excludes, &components), 9);
        Say(kDiagnostics, Fmt(TEXT("Writer has %d components"), {components}));
        for (UINT j = 0; j < components; ++j) {
            Held<IVssWMComponent> component;
            Check(meta.p->GetComponent(j, &component.p), 10);
            PVSSCOMPONENTINFO info = nullptr;
            Check(component.p->GetComponentInfo(&info), 11);
            // Freed on every way out, a failing file query included.
            struct InfoGuard {
                IVssWMComponent* owner;
                PVSSCOMPONENTINFO info;
                // Runs before component releases its interface, because locals are destroyed in
                // reverse order; FreeComponentInfo needs that interface alive.
                ~InfoGuard() { owner->FreeComponentInfo(info); }
            } infoGuard{component.p, info};
            auto entry = std::make_unique<CComponentEntry>();
            entry->logicalPath = BstrText(info->bstrLogicalPath);
            entry->name = BstrText(info->bstrComponentName);
            entry->type = info->type;
            entry->selectable = info->bSelectable;
            entry->writerIndex = static_cast<int>(i);
            UINT files = info->cFileCount, databases = info->cDatabases, logs = info->cLogFiles;
            Say(kDiagnostics,
                Fmt(TEXT("Component %d is named %s, has a path of %s, and is %sselectable for backup. %d files, %d "
                         "databases, %d log files."),
                    {j, entry->name, entry->logicalPath, entry->selectable ? TEXT("") : TEXT("not "), files,
                     databases, logs}));
            // The three queries share one signature, so a table of member pointers lets one loop
            // serve them all. The file lists are only traced, yet a failing query still ends the
            // run.
            struct Kind {
                UINT count;
                const WCHAR* pattern;
                HRESULT (STDMETHODCALLTYPE IVssWMComponent::*get)(UINT, IVssWMFiledesc**);
            } kinds[] = {
                {files, TEXT("File %d has path %s\\%s"), &IVssWMComponent::GetFile},
                {databases, TEXT("Database file %d has path %s\\%s"), &IVssWMComponent::GetDatabaseFile},
                {logs, TEXT("Database log file %d has path %s\\%s"), &IVssWMComponent::GetDatabaseLogFile},
            };
            for (const Kind& kind : kinds) {
                for (UINT k = 0; k < kind.count; ++k) {
                    Held<IVssWMFiledesc> file;
                    Check((component.p->*kind.get)(k, &file.p), 12);
                    BSTR path = nullptr, spec = nullptr;
                    Check(file.p->GetPath(&path), 13);
                    // The result is checked only after both strings are freed, so a failure here
                    // does not leak the path.
                    HRESULT hr = file.p->GetFilespec(&spec);
                    WString p = BstrText(path), s = BstrText(spec);
                    SysFreeString(path);
                    SysFreeString(spec);
                    Check(hr, 14);
                    Say(kDiagnostics, Fmt(kind.pattern, {k, p, s}));
                }
            }
            w.components.push_back(std::move(entry));
        }
        // A component's parent: the first other component whose full path is its logical path.
        for (auto& c : w.components) {
            // Needs the full list, as a parent may come after its child. A component with path "A"
            // and name "B" has the full path "A\B" and becomes the parent of one whose logical
            // path is "A\B".
            for (auto& other : w.components) {
                if (other.get() == c.get()) continue;
                WString full = other->logicalPath.empty() ? other->name : other->logicalPath + TEXT("\\") + other->name;
                if (full == c->logicalPath) {
                    c->parent = other.get();
                    break;
                }
            }
        }
        for (size_t j = 0; j < w.components.size(); ++j) {
            const CComponentEntry& c = *w.components[j];
            Say(kDiagnostics, Fmt(TEXT("Component %d has name %s, path %s, is %sselectable for backup, and has parent %s"),
                                  {static_cast<unsigned>(j), c.name, c.logicalPath,
                                   c.selectable ? TEXT("") : TEXT("not "),
                                   c.parent ? c.parent->name : WString(TEXT("(no parent)"))}));
        }
        writers_.push_back(std::move(w));
    }
}

// Leaves out a component only if it is not selectable and something above it is: choosing a
// selectable component brings in the non-selectable ones below it. With selectable "DB" over
// non-selectable "DB\Log", just "DB" is added. A non-selectable component without a selectable
// ancestor is added itself, and so is a selectable one under another.
void CSnapshotRun::AddComponents()
{
    for (const CWriterEntry& w : writers_) {
        Say(kDiagnostics, Fmt(TEXT("Adding components to snapshot set for writer %s"), {w.name}));
        for (const auto& c : w.components) {
            bool selectableAncestor = false;
            // Parent chains cannot loop (each step is a longer path), the bound only guards the walk.
            size_t steps = 0;
            for (const CComponentEntry* up = c->parent; up && steps <= w.components.size(); up = up->parent, ++steps)
                selectableAncestor |= up->selectable;
            if (!c->selectable && selectableAncestor) {
                Say(kDiagnostics, Fmt(TEXT("Not adding component %s from writer %s."), {c->name, w.name}));
                continue;
            }
            Say(kDiagnostics, Fmt(TEXT("Adding component %s (%s) from writer %s"), {c->name, c->logicalPath, w.name}));
            Check(backup_->AddComponent(w.instanceId, w.writerId, c->type,
                                        c->logicalPath.empty() ? nullptr : c->logicalPath.c_str(), c->name.c_str()),
                  17);
        }
    }
}

// Calls the shadow copy service in the order it demands: metadata, snapshot set, volume and
// components, backup state, prepare, snapshot, copy, complete. An exception on the way leaves the
// undoing to CleanUp, which goes by the flags set so far.
CCopyAction* CSnapshotRun::Run()
{
    Trace(TEXT("CreateVssBackupComponents"));
    Check(CreateVssBackupComponents(&backup_), 1);
    Trace(TEXT("InitializeForBackup"));
    Check(backup_->InitializeForBackup(nullptr), 2);
    GatherWriters();

    Trace(TEXT("StartSnapshotSet"));
    Check(backup_->StartSnapshotSet(&setId_), 15);
    Trace(TEXT("GetVolumePathName"));
    // Gives the mount point that holds the source, with a trailing backslash, such as "C:\" for
    // "C:\data\docs". It names the volume to snapshot and is later cut from the source path.
    if (!GetVolumePathNameW(o_.source.c_str(), volume_, MAX_PATH))
        throw CTWMoveException(Fmt(TEXT("There was an error retrieving the volume name from the path. Path: %s Error: %s"),
                                   {o_.source, ErrorText(GetLastError())}));
    Trace(TEXT("AddToSnapshotSet"));
    Check(backup_->AddToSnapshotSet(volume_, GUID_NULL, &snapshotId_), 16);
    AddComponents();

    Trace(TEXT("SetBackupState"));
    Check(backup_->SetBackupState(true, false, o_.backupType == kBackupFull ? VSS_BT_FULL : VSS_BT_INCREMENTAL, false),
          18);
    Trace(TEXT("PrepareForBackup"));
    {
        Held<IVssAsync> prepare;
        Check(backup_->PrepareForBackup(&prepare.p), 19);
        HRESULT status = S_OK;
        WaitFor(prepare.p, status, 20);
        if (status != VSS_S_ASYNC_FINISHED) throw CTWMoveException(TEXT("Prepare for backup failed."));
    }

    // Must come before the snapshot. A file written between this instant and the snapshot is
    // copied now and again by the next incremental run; with a later instant, a file changed right
    // after the snapshot could be missed. The time is UTC.
    GetSystemTime(&instant_);
    if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE))
        Say(kStatus, TEXT("Unable to set control handler. Ctrl-C and Ctrl-Break may have undesirable results."));
    // A simulated run stops once the writers have prepared: no snapshot, copy or state file.
    // Marking it succeeded makes CleanUp skip AbortBackup and just release the object.
    if (o_.simulate) {
        succeeded_ = true;
        return nullptr;
    }

    Trace(TEXT("DoSnapshotSet"));
    {
        Held<IVssAsync> snapshot;
        Check(backup_->DoSnapshotSet(&snapshot.p), 22);
        Check(snapshot.p->Wait(INFINITE), 23);
        // Set before the status is known, so CleanUp tries to delete the set even if the snapshot
        // failed or the run was cancelled.
        snapshotTaken_ = true;
        if (cancelRequested)
            throw CTWMoveException(
                TEXT("Processing was cancelled by control-c, control-break, or a shutdown event. Terminating."));
        if (!SetConsoleCtrlHandler(OnConsoleEvent, FALSE))
            Say(kStatus, TEXT("Unable to reset control handler. Ctrl-C and Ctrl-Break may have undesirable results."));
        HRESULT status = S_OK;
        INT reserved = 0;
        Check(snapshot.p->QueryStatus(&status, &reserved), 24);
        if (status != VSS_S_ASYNC_FINISHED) throw CTWMoveException(TEXT("DoSnapshotSet failed."));
    }

    Trace(TEXT("GetSnapshotProperties"));
    VSS_SNAPSHOT_PROP props{};
    Check(backup_->GetSnapshotProperties(snapshotId_, &props), 25);
    device_ = props.m_pwszSnapshotDeviceObject ? props.m_pwszSnapshotDeviceObject : TEXT("");
    VssFreeSnapshotProperties(&props);
    Trace(TEXT("CalculateSourcePath"));
    // Swaps the volume root for the snapshot device. "C:\data\docs" with volume "C:\" loses 3
    // characters, and "data\docs" is joined to the device name. The min covers a source shorter
    // than its volume name, such as "C:\mnt" against "C:\mnt\", where substr would otherwise
    // throw.
    WString source = CombinePath(device_, o_.source.substr(std::min(o_.source.size(), WString(volume_).size())));

    Say(kDiagnostics, Fmt(TEXT("Recursively creating destination directory %s."), {o_.destination}));
    CreateDirectoryPath(o_.destination);

    std::vector<std::unique_ptr<CCopyFilter>> owned;
    if (o_.backupType == kBackupFull) {
        owned.push_back(std::make_unique<CIncludeAllCopyFilter>());
    } else {
        // Without any recorded time every file counts as written since.
        SYSTEMTIME never{1601, 1, 1, 1, 0, 0, 0, 0};
        // Counts from the instant RunCopy chose or, when there is none, from 1 January 1601, the
        // zero of Windows file times.
        owned.push_back(std::make_unique<CModifiedSinceCopyFilter>(reference_ ? *reference_ : never, o_.skipDenied));
    }
    owned.push_back(std::make_unique<CFilespecCopyFilter>(o_.filespecs));
    std::vector<CCopyFilter*> filters;
    for (auto& f : owned) filters.push_back(f.get());
    CCopyAction copy(o_.destination, source, o_.skipDenied, filters);
    Trace(TEXT("CopyRecursive"));
    WalkTree(source, copy, TEXT(""), o_.recursive);
    filesCopied = copy.filesCopied;
    directoriesCopied = copy.directoriesCopied;
    filesSkipped = copy.filesSkipped;
    bytesCopied = copy.bytesCopied;

    // Has to come before the document is saved below, so that the state file describes a completed
    // backup.
    Trace(TEXT("BackupComplete"));
    {
        Held<IVssAsync> complete;
        Check(backup_->BackupComplete(&complete.p), 26);
        HRESULT status = S_OK;
        WaitFor(complete.p, status, 27);
        if (status != VSS_S_ASYNC_FINISHED) throw CTWMoveException(TEXT("Completion of backup failed."));
    }
    abortPending_ = false;

    if (!o_.stateFile.empty()) {
        Trace(TEXT("SaveAsXML"));
        BSTR xml = nullptr;
        Check(backup_->SaveAsXML(&xml), 29);
        WString document = BstrText(xml);
        SysFreeString(xml);
        // Only the time for this kind of run changes. A full run starts from an empty state, so
        // its file has no incremental time and the next incremental run counts from the full one.
        // An incremental run keeps the full time it loaded.
        if (o_.backupType == kBackupFull) {
            state_.hasFullTime = true;
            state_.fullTime = instant_;
        } else if (o_.backupType == kBackupIncremental) {
            state_.hasIncrementalTime = true;
            state_.incrementalTime = instant_;
        } else {
            throw CTWMoveException(TEXT("Unsupported backup type."));
        }
        // Comes last: a run that fails before this leaves the old file, and the next incremental
        // run covers the same span again.
        state_.SaveState(o_.stateFile, document);
    }
    succeeded_ = true;
    return nullptr;
}

// Does its work once: backup_ is null afterwards, so the destructor may call it again. After an
// exception in RunCopy the options and the state are already destroyed when this runs, so it must
// not touch o_, state_ or reference_.
void CSnapshotRun::CleanUp()
{
    if (!backup_) return;
    // Undoing is best effort: a failure here must not hide the run's own.
    if (!succeeded_ && abortPending_) backup_->AbortBackup();
    if (snapshotTaken_) {
        LONG deleted = 0;
        VSS_ID notDeleted{};
        backup_->DeleteSnapshots(setId_, VSS_OBJECT_SNAPSHOT_SET, TRUE, &deleted, &notDeleted);
    }
    backup_->Release();
    backup_ = nullptr;
}

// Returns 0 to go on, also when there is nothing to delete, and 3 when the user declines; RunCopy
// passes the 3 on as its own result.
int ClearDestination(const CRunOptions& o)
{
    if (!IsExistingDirectory(o.destination)) {
        Say(kStatus, Fmt(TEXT("Skipping recursive delete of destination directory %s because it appears not to exist."),
                         {o.destination}));
        return 0;
    }
    WString m = Fmt(TEXT("Recursively deleting destination directory %s."), {o.destination});
    Say(kStatus, m);
    if (!o.acceptAll) {
        WriteOut(m + TEXT(" Proceed? [y/N] "));
        WCHAR answer = 0;
        DWORD read = 0;
        // Works on a real console only: with redirected input it fails and the run ends, unless
        // acceptAll has skipped the question. One character is read, so pressing just Enter counts
        // as no.
        if (!ReadConsoleW(GetStdHandle(STD_INPUT_HANDLE), &answer, 1, &read, nullptr))
            throw CTWMoveException(
                Fmt(TEXT("There was an error calling ReadConsole. Error %s"), {ErrorText(GetLastError())}));
        if (read == 0) throw CTWMoveException(TEXT("ReadConsole was unable to read a character."));
        if (answer != 'Y' && answer != 'y') {
            Say(kStatus, TEXT("Aborting backup."));
            return 3;
        }
    }
    DeleteTree(o.destination);
    return 0;
}

// Writing the report may itself fail (no console left): the result stands.
void Report(int level, const WString& text)
{
    try {
        Say(level, text);
    } catch (const CTWMoveException&) {
    }
}

}  // namespace

// Returns 0 when done, 1 when the run failed, 2 for bad options and 3 when clearing the
// destination was declined.
int RunCopy(int count, const WCHAR* const* vector)
{
    verbosity = 3;
    // Declared outside the try block, so that the handlers can undo the snapshot before they
    // report.
    std::unique_ptr<CSnapshotRun> run;
    try {
        WriteOut(TEXT("\r\n"));
        CRunOptions o = ParseOptions(count, vector);
        MakeFullPaths(o);
        if (o.debug) DebugBreak();
        verbosity = o.verbosity;

        Say(kDiagnostics, TEXT("Calling CoInitialize"));
        HRESULT hr = CoInitialize(nullptr);
        // Stricter than Check: S_FALSE, meaning COM is already initialized on this thread, ends
        // the run as well.
        if (hr != S_OK) throw CComException(hr, kUnit, 30);
        Check(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_IDENTIFY,
                                   nullptr, EOAC_NONE, nullptr),
              31);

        SYSTEMTIME start;
        GetSystemTime(&start);
        Say(kStatus, Fmt(TEXT("Starting a %s copy from %s to %s"),
                         {o.backupType == kBackupFull ? TEXT("full") : TEXT("incremental"), o.source, o.destination}));
        if (o.clear && ClearDestination(o) == 3) return 3;

        CBackupState state;
        const SYSTEMTIME* reference = nullptr;
        if (o.backupType == kBackupIncremental) {
            state.LoadState(o.stateFile);
            // Prefers the last incremental instant, then the last full one; null if neither was
            // recorded. It points into state, whose time Run replaces only after the walk.
            reference = state.hasIncrementalTime ? &state.incrementalTime : state.hasFullTime ? &state.fullTime : nullptr;
        }
        run = std::make_unique<CSnapshotRun>(o, state, reference);
        run->Run();
        run->CleanUp();

        Say(kErrors, TEXT("Backup successfully completed."));
        SYSTEMTIME end;
        GetSystemTime(&end);
        Say(kStatus, Fmt(TEXT("Backup started at %s, completed at %s."),
                         {FormatTime(start, TEXT(" "), true), FormatTime(end, TEXT(" "), true)}));
        Say(kStatus, StatisticsLine(run->filesCopied, run->bytesCopied, run->directoriesCopied, run->filesSkipped));
        return 0;
    } catch (const CComException& e) {
        run.reset();
        Report(kErrors, Fmt(TEXT("There was a COM failure 0x%x - %s (%d)"),
                            {static_cast<long long>(e.Result()), e.Unit(), e.Site()}));
        return 1;
    } catch (const CTWMoveException& e) {
        run.reset();
        Report(kErrors, e.Message());
        return 1;
    } catch (const CParseOptionsException& e) {
        run.reset();
        Report(kErrors, Fmt(TEXT("Error1: %s\n"), {e.Message()}));
        Report(kErrors, kUsageText);
        return 2;
    }
}

// Maps the fixed argument order to the option list: with "snapferry C:\a *.txt D:\b", slot 2 gets
// C:\a, slot 3 gets D:\b and slot 4 gets *.txt. A missing argument becomes null.
int DoCopy(int argc, WCHAR** argv)
{
    // snapferry <source> <filespec> <destination>
    const WCHAR* vector[5] = {nullptr, TEXT("/full"), argc > 1 ? argv[1] : nullptr, argc > 3 ? argv[3] : nullptr,
                              argc > 2 ? argv[2] : nullptr};
    RunCopy(5, vector);
    return 0;
}

// The same full copy for callers in code, with RunCopy's result of 0 to 3. The strings are passed
// on as pointers and have to last until it returns.
LONG CopySrcToDest(const WCHAR* source, const WCHAR* filespec, const WCHAR* destination)
{
    const WCHAR* vector[5] = {nullptr, TEXT("/full"), source, destination, filespec};
    return RunCopy(5, vector);
}
