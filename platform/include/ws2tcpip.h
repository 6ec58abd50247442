// Address text conversion of Winsock 2 (IPv4 only in this layer).
#pragma once

#include "winsock2.h"

// 1 converted, 0 not an address of the family, -1 unsupported family
// (WSAGetLastError gives WSAEAFNOSUPPORT).
INT WSAAPI inet_pton(INT Family, PCSTR pszAddrString, PVOID pAddrBuf);
