// Mode selection of keelhost's process entry.
#pragma once

#include <windows.h>

enum class ProcessMode { Install, Uninstall, Service };

// Folds the command line to lower case in place (A to Z only) and finds the
// switches anywhere in it: "/install" wins over "/uninstall".
ProcessMode SelectMode(LPWSTR commandLine);

// The whole process: crash filter, StopEvent, mode, dispatcher. Always 0.
int RunKeelhost(LPWSTR commandLine);
