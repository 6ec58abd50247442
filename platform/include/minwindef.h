// The user-mode base names: BOOL, BYTE, WORD, DWORD and their pointers,
// module and key handles, file times, MAX_PATH.
#pragma once

#include "ntdef.h"

#define WINAPI
#define APIENTRY
#define CALLBACK
#define FAR
#define NEAR

// Four bytes wide, unlike the one-byte BOOLEAN of ntdef.h, so the two can't be swapped in a record
// or behind a pointer.
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t INT;
typedef uint64_t DWORDLONG;

typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef BOOL* LPBOOL;
typedef BOOL* PBOOL;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef LONG* LPLONG;
typedef HANDLE* LPHANDLE;

// Pointers to distinct incomplete structs, so the compiler rejects an HKEY passed as an HMODULE; a
// plain HANDLE gives no such check.
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef INT_PTR (*FARPROC)();

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

#define MAX_PATH 260

// The first argument is the low half: MAKELONG(0x1234, 0xABCD) has the bits 0xABCD1234. The DWORD
// cast keeps the shift unsigned.
#define MAKELONG(a, b) ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
