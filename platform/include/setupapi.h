// The setup routine's entry that rundll32 calls: installs or removes what
// one section of an INF file describes.
#pragma once

#include "minwindef.h"
#include "windef.h"
#include "winnt.h"

// CommandLine: "SECTION MODE PATH", such as
// "DefaultInstall 132 .\tallyflt.inf" (PATH against the current directory).
// Returns nothing; the last error is 0 on success and set on failure.
VOID WINAPI InstallHinfSectionW(HWND Window, HINSTANCE ModuleHandle, LPCWSTR CommandLine, INT ShowCommand);
