// Crash dumps of the service: a full-memory dump through "dbghelp.dll",
// compressed through "zlibwapi.dll" when that is available.
#include "crashdump.h"

#include <aclapi.h>
#include <dbghelp.h>
#include <sddl.h>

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

// A dump is a full image of the service's memory (the journal's names, the
// environment): the folder and its files are for the System account and
// administrators alone.
const WCHAR* const DumpSecurity = TEXT("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
BYTE serviceUser[256];

bool IsServiceAccount(PSID owner, PSECURITY_DESCRIPTOR dumpSecurity)
{
    PSID administrators = nullptr;
    BOOL defaulted = FALSE;
    if (GetSecurityDescriptorOwner(dumpSecurity, &administrators, &defaulted) && administrators &&
        EqualSid(owner, administrators))
        return true;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    bool same = GetTokenInformation(token, TokenUser, serviceUser, sizeof serviceUser, &size) &&
                EqualSid(owner, reinterpret_cast<TOKEN_USER*>(serviceUser)->User.Sid);
    CloseHandle(token);
    return same;
}

// Makes the Dumps folder with the dumps' DACL; one that exists already must
// be a folder (not a link) of the service's account, and gets the DACL again.
bool PrepareDumpFolder(LPCWSTR dumps, PSECURITY_DESCRIPTOR dumpSecurity)
{
    SECURITY_ATTRIBUTES attributes{sizeof attributes, dumpSecurity, FALSE};
    if (CreateDirectoryW(dumps, &attributes)) return true;
    DWORD attrs = GetFileAttributesW(dumps);
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR current = nullptr;
    if (GetNamedSecurityInfoW(dumps, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                              &current) != ERROR_SUCCESS)
        return false;
    bool ours = owner && IsServiceAccount(owner, dumpSecurity);
    LocalFree(current);
    if (!ours) {
        DiagLog(TEXT("TallyFlt: %s is not the service's own folder; no dump is written there"), dumps);
        return false;
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    return GetSecurityDescriptorDacl(dumpSecurity, &present, &dacl, &defaulted) && present &&
           SetNamedSecurityInfoW(const_cast<LPWSTR>(dumps), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 dacl, nullptr) == ERROR_SUCCESS;
}

// dump -> dump + ".gz". The uncompressed dump goes only once its compressed
// copy is complete, so a failed compression never costs the dump.
void compressDump(LPCWSTR name, PSECURITY_DESCRIPTOR dumpSecurity)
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

    // "x": made new, never an existing file or a link in its place.
    GzFile out = gzOpen(gzName, "wbx");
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
    if (ok) {
        // The compressed copy gets the dumps' DACL as well (the folder already keeps others out).
        LPWSTR wideGz = WConcat(name, TEXT(".gz"));
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        ok = wideGz && GetSecurityDescriptorDacl(dumpSecurity, &present, &dacl, &defaulted) && present &&
             SetNamedSecurityInfoW(wideGz, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                                   nullptr) == ERROR_SUCCESS;
        delete[] wideGz;
    }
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
    PSECURITY_DESCRIPTOR dumpSecurity = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(DumpSecurity, SDDL_REVISION_1, &dumpSecurity, nullptr)) {
        FreeLibrary(dbghelp);
        return;
    }
    if (!PrepareDumpFolder(dumps, dumpSecurity)) {
        LocalFree(dumpSecurity);
        FreeLibrary(dbghelp);
        return;
    }

    SYSTEMTIME now;
    GetLocalTime(&now);
    // Always a new file: an existing one (or a link by the next dump's name)
    // is never written through; a second dump in the same second gets a number.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, dumpSecurity, FALSE};
    HANDLE file = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < 10 && file == INVALID_HANDLE_VALUE; ++attempt) {
        int n = WFormat(dumpName, MaxPathUnits + 64, TEXT("%s\\%s.%04u%02u%02u-%02u%02u%02u"), dumps, fileName,
                        static_cast<unsigned>(now.wYear), static_cast<unsigned>(now.wMonth),
                        static_cast<unsigned>(now.wDay), static_cast<unsigned>(now.wHour),
                        static_cast<unsigned>(now.wMinute), static_cast<unsigned>(now.wSecond));
        if (n < 0) break;
        if (attempt) WFormat(dumpName + n, MaxPathUnits + 64 - static_cast<size_t>(n), TEXT("-%u"), attempt);
        WCopy(dumpName + WLen(dumpName), MaxPathUnits + 64 - WLen(dumpName), TEXT(".dmp"));
        file = CreateFileW(dumpName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) {
        LocalFree(dumpSecurity);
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

    compressDump(dumpName, dumpSecurity);
    LocalFree(dumpSecurity);
}
