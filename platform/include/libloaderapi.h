// Run-time library loading. A library name without a folder is looked up as a
// file in the executable's folder, then in the machine's C:\Windows\system32;
// a name without an extension gets ".dll". The file (often a link to a host
// shared object) is loaded with the host's loader.
#pragma once
#include "winnt.h"

// A library that exports "DllMain" is told DLL_PROCESS_ATTACH when it is first
// loaded (a FALSE answer fails the load with ERROR_DLL_INIT_FAILED) and
// DLL_PROCESS_DETACH when its last reference is freed.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// NULL: the executable itself. A name: a library loaded by LoadLibrary, matched
// by file name without case; no reference is added.
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);

// The executable's path (any module handle names the executable).
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

#ifdef UNICODE
#define LoadLibrary LoadLibraryW
#define GetModuleHandle GetModuleHandleW
#endif
