// The service host: entry points of the service and its startup and shutdown.
#pragma once

#include <windows.h>

// Service main function handed to the dispatcher; the arguments are ignored.
void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);

// Extended control handler; returns a Win32 error code.
DWORD WINAPI ServiceCtrlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

// Brings the service's parts up in order. 0 every step ran; 1 the executable's
// folder cannot be determined or a database fails to open; 2 the registry key
// or its value "command" is missing. A failure leaves the service idle.
int ServiceStartup();

// Takes down whatever the startup reached, in reverse order.
void ServiceShutdown();

// Enables the load-driver and then the quota privilege; true when both were enabled.
bool EnableServicePrivileges();

// Reads the product key and derives the folders. 0 ok, 1 no executable path,
// 2 key or "command" missing.
int LoadConfiguration();

// The command-line modes; each ends the process when it returns.
void InstallService();
void UninstallService();
