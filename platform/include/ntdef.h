// The base both modes stand on: the NT integer and text types, handles,
// status codes, large integers, access masks and the interlocked operations.
// The driver's headers (fltkernel.h) build on this alone; the user-mode
// headers add their own names on top (minwindef.h, winnt.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include "basetsd.h"

#define NTAPI
#define VOID void
#define CONST const
#define IN
#define OUT
#define OPTIONAL

typedef uint8_t BOOLEAN;
typedef uint8_t UCHAR;
typedef char CHAR;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint32_t ULONG;
// Fixed at 32 bits because long is 64 bits on many hosts; record layouts and the sign test in
// NT_SUCCESS depend on this width.
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef LONG NTSTATUS;

// UTF-16 code unit: char16_t here, wchar_t on Windows. System code uses WCHAR
// and TEXT("...") only, so the same source builds on both.
typedef char16_t WCHAR;
typedef WCHAR* PWSTR;
typedef WCHAR* PWCHAR;
typedef const WCHAR* PCWSTR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;

typedef void* PVOID;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef USHORT* PUSHORT;
typedef UCHAR* PUCHAR;
typedef ULONGLONG* PULONGLONG;

typedef void* HANDLE;
typedef HANDLE* PHANDLE;

// Both views share the same eight bytes, with LowPart first to match little-endian order. HighPart
// is signed and carries the sign: QuadPart -2 reads as LowPart 0xFFFFFFFE and HighPart -1. The
// halves are reached through u.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

#define TRUE 1
#define FALSE 0
#ifndef NULL
#define NULL nullptr
#endif

// Pasting happens before the argument is expanded, so this takes a string or character literal
// only: TEXT(NAME) becomes the identifier uNAME, not the text NAME stands for.
#define TEXT(quote) u##quote

// The cast to a signed 32-bit value is what makes this work: 0xC000000D becomes negative and
// fails, while zero and positive codes pass. Success is therefore wider than equality with
// STATUS_SUCCESS.
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)

#ifndef ANYSIZE_ARRAY
#define ANYSIZE_ARRAY 1
#endif

typedef ULONG ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;

#ifndef DELETE
#define DELETE 0x00010000L
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000L
#endif
#ifndef WRITE_DAC
#define WRITE_DAC 0x00040000L
#endif
#ifndef WRITE_OWNER
#define WRITE_OWNER 0x00080000L
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#ifndef STANDARD_RIGHTS_REQUIRED
// The union of DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER; STANDARD_RIGHTS_ALL adds
// SYNCHRONIZE to give 0x1F0000.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#endif
#ifndef STANDARD_RIGHTS_READ
#define STANDARD_RIGHTS_READ READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_WRITE
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_EXECUTE
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_ALL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#endif
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000L
#endif
#ifndef GENERIC_READ
// The guard tests GENERIC_READ alone, so an earlier definition of that name leaves out the other
// three as well.
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#endif
#ifndef STATUS_SUCCESS
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#endif
#ifndef STATUS_INVALID_PARAMETER
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#endif


// Registry key rights and value types: drivers read their service key too.
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_32KEY 0x0200
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_RES 0x0300
// Works out to 0x20019. KEY_WRITE gives 0x20006, and both contain READ_CONTROL, so test for a
// specific KEY_ bit to tell reading from writing.
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & (~SYNCHRONIZE))
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & (~SYNCHRONIZE))
#define KEY_EXECUTE ((KEY_READ) & (~SYNCHRONIZE))
// Here the mask does remove a bit: STANDARD_RIGHTS_ALL brings in SYNCHRONIZE, and 0x1F003F becomes
// 0xF003F.
#define KEY_ALL_ACCESS                                                                                     \
    ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | \
      KEY_NOTIFY | KEY_CREATE_LINK) &                                                                      \
     (~SYNCHRONIZE))


#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
// The same number as REG_DWORD, so a switch can't have a case for both names.
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

// Interlocked operations (full barriers, as on Windows)
namespace tw_interlocked {
// Returns the value found, whether or not it was replaced.
template <class T>
inline T compareExchange(T volatile* p, T exchange, T comparand)
{
    // On a mismatch the builtin writes the value it found into comparand; on a match comparand
    // already equals it. With 5 stored, comparand 5 and exchange 9, this stores 9 and returns 5;
    // with 7 stored it returns 7 and changes nothing. The false argument asks for the strong form,
    // which doesn't fail spuriously, so callers need no retry for that.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
}  // namespace tw_interlocked

// Increment and decrement return the new value, so a reference count going from 1 to 0 returns 0
// to exactly one caller.
inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Returns the value before the addition, unlike InterlockedIncrement: adding -1 to 1 returns 1 and
// leaves 0.
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand)
{
    return tw_interlocked::compareExchange(p, exchange, comparand);
}
// Returns the bits as they were before: with 4 stored, or-ing in 1 returns 4 and leaves 5.
inline LONG InterlockedOr(LONG volatile* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedIncrement64(LONG64 volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(LONG64 volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(LONG64 volatile* p, LONG64 v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* p, LONG64 v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* p, LONG64 exchange, LONG64 comparand)
{
    return tw_interlocked::compareExchange(p, exchange, comparand);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// The new value comes before the expected one, and both are PVOID, so swapped arguments still
// compile. With a null comparand, a null result means this call filled the empty slot.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand)
{
    return tw_interlocked::compareExchange(p, exchange, comparand);
}
