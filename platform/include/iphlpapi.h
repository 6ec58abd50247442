// The IP helper: the machine's TCP endpoints and the processes that own them.
#pragma once

#include "winnt.h"
#include "iprtrmib.h"

// IPv4 (ulAf AF_INET) tables with owning process ids: the TCP_TABLE_OWNER_PID_*
// classes, as MIB_TCPTABLE_OWNER_PID. NO_ERROR; ERROR_INSUFFICIENT_BUFFER with
// the size needed in *pdwSize; ERROR_INVALID_PARAMETER for another class, or
// ERROR_NOT_SUPPORTED for another family. bOrder sorts by local then remote end.
DWORD WINAPI GetExtendedTcpTable(PVOID pTcpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf,
                                 TCP_TABLE_CLASS TableClass, ULONG Reserved);
