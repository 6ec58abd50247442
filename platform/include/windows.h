// The layer's <windows.h>: the user-mode interfaces the system uses, one area
// per header, each declaring exactly the subset the system relies on.
#pragma once

#include "winerror.h"
#include "windef.h"
#include "winnt.h"
#include "winbase.h"           // the base services: handles, sync, threads, time, files, drives, text, ...
#include "libloaderapi.h"      // run-time library loading
#include "errhandlingapi.h"    // unhandled-exception filter
#include "consoleapi.h"        // console control events and input
#include "datetimeapi.h"       // dates and times as text
#include "winreg.h"            // the registry
#include "winsvc.h"            // the service control manager
#include "processthreadsapi.h" // processes and sessions
#include "securitybaseapi.h"   // security identifiers
