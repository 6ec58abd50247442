// Who listens at the far end of the engine link. Anyone on the machine may
// bind the engine's port before the engine does; the journal of every user's
// file names, the sync folder and the queue are for the engine alone.
#pragma once

#include <winsock2.h>
#include <windows.h>

// True when the process that holds the far end of the connected socket `s`
// (the listener that took it) is the engine the service launched or runs as
// the service's own account. On false, `ownerPid` is the process found (0 when
// none could be), for the log.
bool EnginePeerTrusted(SOCKET s, DWORD* ownerPid);
