// The engine launcher and processes started on the user's desktop.
//
// The engine runs hidden in the service's own context; commands for the user
// (the one-shot command of "exec.in", the explorer restarter) run as the user
// logged on at the console, in the console session.
#pragma once

#include <windows.h>

// Startup: if settingsFolder + "\onlineengine.wait" exists, sleep 5000 ms and
// delete it.
void HonourWaitMarker();

// Startup and shutdown: runs the first line of installFolder + "\exec.in" in
// the user's session, then deletes the file (whether or not it existed).
void RunExecFile();

// Startup: starts engineCommand hidden and remembers enginePid, unless
// settingsFolder + "\onlineengine.nolaunch" exists (then deleted, nothing started).
void LaunchEngine();

// Shutdown: if an engine was started, gives it 1000 ms and terminates it.
void TerminateEngine();

// Starts `commandLine` hidden as the console session's logged-on user.
// Returns the new process id, or 0 when nothing was started.
DWORD RunInUserSession(LPCWSTR commandLine);

// The id of the first process of `sessionId` whose lower-cased image name
// contains `imageNameLower` (which must already be lower case), or 0.
DWORD FindProcessInSession(LPCWSTR imageNameLower, DWORD sessionId);
