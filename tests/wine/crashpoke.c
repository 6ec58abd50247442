/* Makes a running program of the Windows build fail as a crash would, for the
 * Wine run (scripts/wine-check.sh): a thread started in the program at an
 * address where nothing is mapped faults at once, and nothing but the
 * program's own unhandled-exception filter is there to see it.
 *   crashpoke.exe <image name>      exit 0 once the thread is started */
#include <windows.h>
#include <tlhelp32.h>
#include <stdio.h>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        fwprintf(stderr, L"usage: crashpoke <image name>\n");
        return 2;
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 1;
    PROCESSENTRY32W entry;
    ZeroMemory(&entry, sizeof entry);
    entry.dwSize = sizeof entry;
    DWORD pid = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (_wcsicmp(entry.szExeFile, argv[1]) == 0) pid = entry.th32ProcessID;
    CloseHandle(snapshot);
    if (!pid) {
        fwprintf(stderr, L"crashpoke: no process %ls\n", argv[1]);
        return 1;
    }
    HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                                     PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (!process) {
        fwprintf(stderr, L"crashpoke: cannot open process %lu (%lu)\n", pid, GetLastError());
        return 1;
    }
    /* The lowest page is never mapped. */
    HANDLE thread = CreateRemoteThread(process, NULL, 0, (LPTHREAD_START_ROUTINE)(ULONG_PTR)0x10, NULL, 0, NULL);
    if (!thread) {
        fwprintf(stderr, L"crashpoke: cannot start a thread in %lu (%lu)\n", pid, GetLastError());
        return 1;
    }
    CloseHandle(thread);
    CloseHandle(process);
    return 0;
}
