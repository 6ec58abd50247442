// shellkick: ends the Explorer shell of the active console session, waits,
// and starts a new one unless the system has already restarted it. Started by
// the service in the logged-on user's session; takes no arguments and always
// exits with code 0.
#include <windows.h>
#include <wtsapi32.h>

#include "ShellkickLog.h"
#include "wide.h"

namespace ProcessLib {

// Starts the program at `cmd`; the new process's id, or 0.
DWORD exec(const WCHAR* cmd)
{
    Log(TEXT("ProcessLib::exec cmd=%s params=%s"), cmd, static_cast<const WCHAR*>(nullptr));
    WString line = WString(TEXT("\"")) + cmd + TEXT("\" ");
    STARTUPINFOW si = {};  // zeroed: the shell starts with its default window state
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    BOOL ok = CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE,
                             CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi);
    Log(TEXT("MANAGER: CreateProcess cmd %s ,result %u, GetLastError %u"), line.c_str(), ok ? 1u : 0u,
        static_cast<unsigned>(GetLastError()));
    if (!ok) return 0;
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return pi.dwProcessId;
}

}  // namespace ProcessLib

namespace {

// The first process of the active console session whose lower-cased image
// name contains "explorer", or 0.
DWORD FindExplorer()
{
    DWORD session = WTSGetActiveConsoleSessionId();
    PWTS_PROCESS_INFOW list = nullptr;
    DWORD count = 0;
    DWORD found = 0;
    if (WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) {
        for (DWORD i = 0; i < count && !found; ++i) {
            if (list[i].SessionId != session || !list[i].pProcessName) continue;
            WString name(list[i].pProcessName);
            for (WCHAR& c : name) c = FoldAscii(c);
            if (name.find(TEXT("explorer")) != WString::npos) found = list[i].ProcessId;
        }
        WTSFreeMemory(list);
    }
    if (!found) Log(TEXT("Failed to find explorer pId for given session %u"), static_cast<unsigned>(session));
    return found;
}

WString ExpandedExplorerPath()
{
    const WCHAR* source = TEXT("%windir%\\explorer.exe");
    DWORD size = 4096;
    WString buffer(size, 0);
    DWORD needed = ExpandEnvironmentStringsW(source, &buffer[0], size);
    if (needed > size) {
        size = needed + 100;
        buffer.assign(size, 0);
        needed = ExpandEnvironmentStringsW(source, &buffer[0], size);
    }
    buffer.resize(WLen(buffer.c_str()));
    return buffer;
}

}  // namespace

int main()
{
    HANDLE explorer = nullptr;
    if (DWORD pid = FindExplorer()) explorer = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    Log(TEXT("hExplorer is %x"), static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(explorer)));
    if (explorer) {
        TerminateProcess(explorer, 0);
        CloseHandle(explorer);
    } else {
        Log(TEXT("Can not open explorer handle for termination, GetLastError is %u"),
            static_cast<unsigned>(GetLastError()));
    }
    Sleep(5000);
    if (DWORD pid = FindExplorer()) {
        Log(TEXT("Explorer is already running with pid %u , not executing"), static_cast<unsigned>(pid));
    } else {
        WString path = ExpandedExplorerPath();
        ProcessLib::exec(path.c_str());
    }
    CloseLog();
    return 0;
}
