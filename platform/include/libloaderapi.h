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
// LOAD_LIBRARY_AS_DATAFILE or LOAD_LIBRARY_AS_IMAGE_RESOURCE: for reading the
// library's resources; its entry point is not called.
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// NULL: the executable itself. A name: a library loaded by LoadLibrary, matched
// by file name without case; no reference is added.
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);

// The path of the executable (null) or of a library loaded by LoadLibrary.
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

// Resources of a loaded module (null: the program), as its resource script
// listed them: RT_ICON images, RT_GROUP_ICON directories, type libraries.
typedef struct HRSRC__* HRSRC;
typedef HANDLE HGLOBAL;
typedef BOOL(CALLBACK* ENUMRESNAMEPROCW)(HMODULE hModule, LPCWSTR lpType, LPWSTR lpName, LONG_PTR lParam);
HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID WINAPI LockResource(HGLOBAL hResData);
DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
// Names of one type in the order of the resource script.
BOOL WINAPI EnumResourceNamesW(HMODULE hModule, LPCWSTR lpType, ENUMRESNAMEPROCW lpEnumFunc, LONG_PTR lParam);

#ifdef UNICODE
#define FindResource FindResourceW
#define LoadLibraryEx LoadLibraryExW
#define LoadLibrary LoadLibraryW
#define GetModuleHandle GetModuleHandleW
#endif
