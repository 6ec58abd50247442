// Terminal services: the console session, its user's token, the processes of
// every session.
#pragma once

#include "minwinbase.h"

#define WTS_CURRENT_SERVER_HANDLE ((HANDLE)NULL)

typedef struct _WTS_PROCESS_INFOW {
    DWORD SessionId;
    DWORD ProcessId;
    LPWSTR pProcessName;
    PVOID pUserSid;  // always null here: the layer has no security identifiers
} WTS_PROCESS_INFOW, *PWTS_PROCESS_INFOW;

// 0xFFFFFFFF when no session is attached to the console.
DWORD WINAPI WTSGetActiveConsoleSessionId(void);

// The primary token of the user logged on to the session. Only the System
// account may ask (ERROR_PRIVILEGE_NOT_HELD); ERROR_NO_TOKEN when nobody is
// logged on there.
BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken);

// One allocation, freed with WTSFreeMemory. Version must be 1.
BOOL WINAPI WTSEnumerateProcessesW(HANDLE hServer, DWORD Reserved, DWORD Version,
                                   PWTS_PROCESS_INFOW* ppProcessInfo, DWORD* pCount);
void WINAPI WTSFreeMemory(PVOID pMemory);
