// The order in which the service brings its parts up and takes them down.
// Each step lives in the file named for what it does; this file only keeps
// the order, which the parts depend on.
#include "EngineComm.h"
#include "FilterComm.h"
#include "Launcher.h"
#include "Service.h"
#include "SideFiles.h"
#include "globals.h"
#include "diaglog.h"

namespace {

bool EnablePrivilege(HANDLE token, LPCWSTR name, bool isLoadDriver)
{
    TOKEN_PRIVILEGES privileges = {};
    if (!LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) {
        if (isLoadDriver) {
            DiagLogSwitchOn();
            DiagLog(TEXT("TallyFlt: can not find SE_LOAD_DRIVER_PRIVILEGE"));
        }
        return false;
    }
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // AdjustTokenPrivileges succeeds even when the token lacks the privilege;
    // only the last error tells.
    if (!AdjustTokenPrivileges(token, FALSE, &privileges, sizeof(privileges), nullptr, nullptr) ||
        GetLastError() != ERROR_SUCCESS) {
        if (isLoadDriver) {
            DWORD error = GetLastError();
            DiagLogSwitchOn();
            DiagLog(TEXT("TallyFlt: can not adjust SE_LOAD_DRIVER_PRIVILEGE, GetLastError is %u"), error);
        }
        return false;
    }
    return true;
}

Database* OpenDatabase(LPCWSTR file, const LPCWSTR* pragmas, size_t count)
{
    Database* db = new Database(databaseFolder, file);
    if (db->Open() != 0) {
        delete db;
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i)
        db->ExecRaw(pragmas[i]);
    return db;
}

void CloseDatabase(Database*& db)
{
    if (!db) return;
    db->Close();  // refreshes the compressed copy when the file is intact
    delete db;
    db = nullptr;
}

void Release(LPWSTR& s)
{
    delete[] s;
    s = nullptr;
}

}  // namespace

bool EnableServicePrivileges()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return false;
#ifdef TW_DIAGNOSTIC_BUILD
    bool ok = EnablePrivilege(token, SE_DEBUG_NAME, false) && EnablePrivilege(token, SE_LOAD_DRIVER_NAME, true);
#else
    bool ok = EnablePrivilege(token, SE_LOAD_DRIVER_NAME, true) && EnablePrivilege(token, SE_INCREASE_QUOTA_NAME, false);
#endif
    CloseHandle(token);
    return ok;
}

int ServiceStartup()
{
    EnableServicePrivileges();

    int config = LoadConfiguration();
    if (config != 0)
        return config;

    static const LPCWSTR commonPragmas[] = {TEXT("PRAGMA journal_mode=WAL"), TEXT("PRAGMA synchronous = 1")};
    commonDb = OpenDatabase(TEXT("common.sqlite"), commonPragmas, 2);
    if (!commonDb) {
        DiagLog(TEXT("TallyFlt: Can not init database Common, GetLastError is %u"), GetLastError());
        return 1;
    }
    static const LPCWSTR tasksPragmas[] = {TEXT("PRAGMA encoding = \"UTF-16\""), TEXT("PRAGMA journal_mode=WAL"),
                                           TEXT("PRAGMA synchronous = 1")};
    tasksDb = OpenDatabase(TEXT("tasks.sqlite"), tasksPragmas, 3);
    if (!tasksDb) {
        DiagLog(TEXT("TallyFlt: Can not init database Tasks, GetLastError is %u"), GetLastError());
        return 1;
    }

#ifndef TW_DIAGNOSTIC_BUILD
    ImportSyncFolder();
    LoadSyncFolder();
#endif
    WriteDrivesFile();
    HonourWaitMarker();
#ifndef TW_DIAGNOSTIC_BUILD
    RunExecFile();
#endif
    WriteFileDescriptions();
    LaunchEngine();

    servicePid = GetCurrentProcessId();

    // Without the driver the service still serves the engine its journal, and
    // the journal threads then work without journalLock.
    filterComm = new FilterComm;
    if (filterComm->Start() != 0) {
        delete filterComm;
        filterComm = nullptr;
        DiagLog(TEXT("TallyFlt: Could not init filter driver"));
    }

    if (!StartEngineLink()) DiagLog(TEXT("TallyFlt: Could not init engine communication"));

    DiagLog(TEXT("TallyFlt: Service initialized"));
    return 0;
}

void ServiceShutdown()
{
    SetEvent(StopEvent);

    // The driver link goes first: its ingest thread writes the journal that
    // the steps below close.
    if (filterComm) {
        filterComm->Stop();
        delete filterComm;
        filterComm = nullptr;
    }

    // Joins the startup pass too, before the databases close below.
    StopEngineLink();

    TerminateEngine();
#ifndef TW_DIAGNOSTIC_BUILD
    RunExecFile();
#endif

    CloseDatabase(tasksDb);
    CloseDatabase(commonDb);

    Release(installFolder);
    Release(settingsFolder);
    Release(databaseFolder);
    Release(engineCommand);
    Release(syncFolderPath);
    syncFolderLength = 0;
    syncFolderHash = 0;
}
