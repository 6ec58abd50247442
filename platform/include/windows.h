// The layer's <windows.h>: the user-mode interfaces the system uses, one area
// per header, each declaring exactly the subset the system relies on.
#pragma once

#include "wintypes.h"
#include "winbase.h"    // handles, errors, events, waits, sync, threads, files, drives, libraries, tokens
#include "winreg.h"     // the registry
#include "winsvc.h"     // the service control manager
#include "processthreadsapi.h"  // processes and sessions
