// The engine launcher and processes started on the user's desktop.
#include "Launcher.h"

#include <tlhelp32.h>
#include <userenv.h>
#include <wtsapi32.h>

#include "SideFiles.h"
#include "diaglog.h"
#include "globals.h"
#include "wide.h"

namespace {

// The engine's own process handle, kept from its start to its end: a process
// opened again by id at shutdown could be another program that got the id of
// an engine that had ended meanwhile.
HANDLE engineProcess = nullptr;

bool Exists(LPCWSTR path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

// A marker may be a file or a folder of that name; either way it is consumed.
// A folder goes only when it is empty: what someone left inside is not ours.
void DeleteMarker(LPCWSTR path)
{
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) RemoveDirectoryW(path);
    else DeleteFileW(path);
}

}  // namespace

void HonourWaitMarker()
{
    if (!settingsFolder) return;
    LPWSTR marker = WConcat(settingsFolder, TEXT("\\onlineengine.wait"));
    if (Exists(marker)) {
        Sleep(5000);
        DeleteMarker(marker);
    }
    delete[] marker;
}

void RunExecFile()
{
    if (!installFolder) return;
    LPWSTR path = WConcat(installFolder, TEXT("\\exec.in"));
    if (LPWSTR line = ReadFirstLine(path)) {
        RunInUserSession(line);
        delete[] line;
    }
    // Consumed whether or not the command could start: a command that fails
    // once would fail at every start.
    DeleteFileW(path);
    delete[] path;
}

void LaunchEngine()
{
    LPWSTR marker = settingsFolder ? WConcat(settingsFolder, TEXT("\\onlineengine.nolaunch")) : nullptr;
    if (marker && Exists(marker)) {
        DeleteMarker(marker);
        delete[] marker;
        return;
    }
    delete[] marker;
    if (!engineCommand) return;

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process = {};
    LPWSTR commandLine = WDup(engineCommand);  // the call may write into its command line
    if (CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE,
                       CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process)) {
        enginePid = process.dwProcessId;
        CloseHandle(process.hThread);
        if (engineProcess) CloseHandle(engineProcess);
        engineProcess = process.hProcess;
    } else {
        DiagLog(TEXT("TallyFlt: Could not execure java run command %s GetLastError is %u"), engineCommand,
                GetLastError());
    }
    delete[] commandLine;
}

void TerminateEngine()
{
    if (enginePid == 0) return;
    HANDLE process = engineProcess ? engineProcess : OpenProcess(PROCESS_ALL_ACCESS, FALSE, enginePid);
    engineProcess = nullptr;
    if (!process) return;
#ifdef TW_DIAGNOSTIC_BUILD
    TerminateProcess(process, 0);
#else
    // The engine gets a second to leave on its own after "quit"; the wait ends
    // early when it does.
    if (WaitForSingleObject(process, 1000) != WAIT_OBJECT_0) TerminateProcess(process, 0);
#endif
    CloseHandle(process);
}

DWORD RunInUserSession(LPCWSTR commandLine)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    WCHAR desktop[] = TEXT("WinSta0\\Default");
    startup.lpDesktop = desktop;

    DWORD session = WTSGetActiveConsoleSessionId();
    HANDLE userToken = nullptr;
    HANDLE explorer = nullptr;
    if (!WTSQueryUserToken(session, &userToken)) {
        userToken = nullptr;
        DWORD pid = FindProcessInSession(TEXT("explorer.exe"), session);
        if (pid == 0) return 0;
        explorer = OpenProcess(MAXIMUM_ALLOWED, FALSE, pid);
        if (!explorer) return 0;
        if (!OpenProcessToken(explorer, MAXIMUM_ALLOWED, &userToken)) {
            CloseHandle(explorer);
            return 0;
        }
    }

    SECURITY_ATTRIBUTES attributes = {};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = nullptr;
    attributes.bInheritHandle = FALSE;
    HANDLE primary = nullptr;
    DWORD pid = 0;
    if (DuplicateTokenEx(userToken, MAXIMUM_ALLOWED, &attributes, SecurityImpersonation, TokenPrimary, &primary)) {
        LPVOID environment = nullptr;
        if (!CreateEnvironmentBlock(&environment, primary, FALSE)) environment = nullptr;
        LPWSTR line = WDup(commandLine);
        PROCESS_INFORMATION process = {};
        if (CreateProcessAsUserW(primary, nullptr, line, &attributes, &attributes, FALSE,
                                 CREATE_BREAKAWAY_FROM_JOB | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                                 environment, nullptr, &startup, &process)) {
            pid = process.dwProcessId;
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
        delete[] line;
        if (environment) DestroyEnvironmentBlock(environment);
        CloseHandle(primary);
    }
    CloseHandle(userToken);
    if (explorer) CloseHandle(explorer);
    return pid;
}

DWORD FindProcessInSession(LPCWSTR imageNameLower, DWORD sessionId)
{
    PWTS_PROCESS_INFOW processes = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count)) return 0;
    DWORD found = 0;
    WString wanted(imageNameLower ? imageNameLower : TEXT(""));
    for (DWORD i = 0; i < count && found == 0; ++i) {
        if (processes[i].SessionId != sessionId || !processes[i].pProcessName) continue;
        WString image(processes[i].pProcessName);
        for (WCHAR& c : image) c = FoldAscii(c);
        if (image.find(wanted) != WString::npos) found = processes[i].ProcessId;
    }
    WTSFreeMemory(processes);
    return found;
}
