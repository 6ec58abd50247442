// Crash dumps of the service: a full-memory dump through "dbghelp.dll",
// compressed through "zlibwapi.dll" when that is available.
#include "crashdump.h"

#include <dbghelp.h>

#include "diaglog.h"
#include "wide.h"

namespace {

typedef void* GzFile;
typedef GzFile(WINAPI* GzOpenFn)(const char* path, const char* mode);
typedef int(WINAPI* GzCloseFn)(GzFile file);
typedef int(WINAPI* GzWriteFn)(GzFile file, const void* buffer, unsigned length);
typedef BOOL(WINAPI* WriteDumpFn)(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE type,
                                  PMINIDUMP_EXCEPTION_INFORMATION exception, PMINIDUMP_USER_STREAM_INFORMATION streams,
                                  PMINIDUMP_CALLBACK_INFORMATION callback);

template <class Fn>
Fn procAs(FARPROC proc)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

const DWORD ChunkBytes = 65536;
const DWORD MaxPathUnits = 32767;

// Static: a crashing process may not have a usable heap or much stack.
WCHAR exePath[MaxPathUnits + 1];
WCHAR dumpName[MaxPathUnits + 64];
BYTE chunk[ChunkBytes];

// dump -> dump + ".gz". The uncompressed dump goes only once its compressed
// copy is complete, so a failed compression never costs the dump.
void compressDump(LPCWSTR name)
{
    HMODULE zlib = LoadLibraryW(TEXT("zlibwapi.dll"));
    if (!zlib) return;
    GzOpenFn gzOpen = procAs<GzOpenFn>(GetProcAddress(zlib, "gzopen"));
    GzCloseFn gzClose = procAs<GzCloseFn>(GetProcAddress(zlib, "gzclose"));
    GzWriteFn gzWrite = procAs<GzWriteFn>(GetProcAddress(zlib, "gzwrite"));
    if (!gzOpen || !gzClose || !gzWrite) {
        FreeLibrary(zlib);
        return;
    }
    char* narrow = WideToAnsi(name);
    size_t length = 0;
    while (narrow[length]) ++length;
    char* gzName = new char[length + 4];
    for (size_t i = 0; i < length; ++i) gzName[i] = narrow[i];
    gzName[length] = '.';
    gzName[length + 1] = 'g';
    gzName[length + 2] = 'z';
    gzName[length + 3] = 0;
    delete[] narrow;

    GzFile out = gzOpen(gzName, "wb");
    HANDLE in = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = out && in != INVALID_HANDLE_VALUE;
    if (ok) {
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(in, chunk, ChunkBytes, &got, nullptr)) {
                ok = false;
                break;
            }
            if (got == 0) break;
            if (gzWrite(out, chunk, got) != static_cast<int>(got)) {
                ok = false;
                break;
            }
        }
    }
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out && gzClose(out) != 0) ok = false;
    if (ok) DeleteFileW(name);
    delete[] gzName;
    FreeLibrary(zlib);
}

}  // namespace

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* exceptionPointers)
{
    DiagLog(TEXT("TallyFlt: Into unhandled exception handler"));
    WriteCrashDump(exceptionPointers);
    return EXCEPTION_EXECUTE_HANDLER;
}

void WriteCrashDump(EXCEPTION_POINTERS* exceptionPointers)
{
    // Held until the process ends: a second crashing thread waits here.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, TEXT("DumplibMutex"));
    if (!mutex) return;
    WaitForSingleObject(mutex, INFINITE);

    HMODULE dbghelp = LoadLibraryW(TEXT("dbghelp.dll"));
    if (!dbghelp) return;
    WriteDumpFn writeDump = procAs<WriteDumpFn>(GetProcAddress(dbghelp, "MiniDumpWriteDump"));
    if (!writeDump) {
        FreeLibrary(dbghelp);
        return;
    }

    DWORD length = GetModuleFileNameW(nullptr, exePath, MaxPathUnits);
    if (length > MaxPathUnits) length = MaxPathUnits;
    exePath[length] = 0;
    LPCWSTR fileName = exePath;
    static WCHAR folder[MaxPathUnits + 1];
    size_t slash = length;
    for (size_t i = length; i > 0; --i) {
        if (exePath[i - 1] == TEXT('\\')) {
            slash = i - 1;
            break;
        }
    }
    if (slash == length) {
        WCopy(folder, MaxPathUnits + 1, TEXT("\\"));
    } else {
        WCopy(folder, slash + 1, exePath);
        fileName = exePath + slash + 1;
    }

    static WCHAR dumps[MaxPathUnits + 16];
    WFormat(dumps, MaxPathUnits + 16, TEXT("%s\\Dumps"), folder);
    DWORD attrs = GetFileAttributesW(dumps);
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) CreateDirectoryW(dumps, nullptr);

    SYSTEMTIME now;
    GetLocalTime(&now);
    WFormat(dumpName, MaxPathUnits + 64, TEXT("%s\\%s.%04u%02u%02u-%02u%02u%02u.dmp"), dumps, fileName,
            static_cast<unsigned>(now.wYear), static_cast<unsigned>(now.wMonth), static_cast<unsigned>(now.wDay),
            static_cast<unsigned>(now.wHour), static_cast<unsigned>(now.wMinute),
            static_cast<unsigned>(now.wSecond));

    HANDLE file = CreateFileW(dumpName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        FreeLibrary(dbghelp);
        return;
    }
    MINIDUMP_EXCEPTION_INFORMATION info;
    info.ThreadId = GetCurrentThreadId();
    info.ExceptionPointers = exceptionPointers;
    info.ClientPointers = TRUE;
    writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpWithFullMemory, &info, nullptr, nullptr);
    CloseHandle(file);
    FreeLibrary(dbghelp);

    compressDump(dumpName);
}
