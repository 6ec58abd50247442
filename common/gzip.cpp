// gzip files through zlib, found at run time as "zlibwapi.dll". zlib opens its
// files by narrow name; our side of each copy goes through the file API.
#include "gzip.h"

#include <new>

#include "wide.h"

namespace {

typedef void* GzFile;
typedef GzFile(WINAPI* GzOpenFn)(const char* path, const char* mode);
typedef int(WINAPI* GzCloseFn)(GzFile file);
typedef int(WINAPI* GzWriteFn)(GzFile file, const void* buffer, unsigned length);
typedef int(WINAPI* GzReadFn)(GzFile file, void* buffer, unsigned length);
typedef int(WINAPI* GzEofFn)(GzFile file);

// Shared by every helper; each successful load writes the same values.
GzOpenFn gzOpen;
GzCloseFn gzClose;
GzWriteFn gzWrite;
GzReadFn gzRead;
GzEofFn gzEof;

const DWORD ChunkBytes = 65536;

// GetProcAddress hands out a generic function pointer; this gives it its type.
template <class Fn>
Fn procAs(FARPROC proc)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

struct Buffer {
    BYTE* data = new (std::nothrow) BYTE[ChunkBytes];
    ~Buffer() { delete[] data; }
};

struct NarrowName {
    char* text;
    explicit NarrowName(LPCWSTR wide) : text(WideToAnsi(wide)) {}
    ~NarrowName() { delete[] text; }
};

struct WideName {
    LPWSTR text;
    explicit WideName(LPWSTR owned) : text(owned) {}
    ~WideName() { delete[] text; }
};

}  // namespace

GzipHelper::GzipHelper() : library(nullptr), loaded(false)
{
    Load();
}

GzipHelper::~GzipHelper()
{
    if (loaded) FreeLibrary(library);
}

int GzipHelper::Load()
{
    if (loaded) return 0;
    HMODULE lib = LoadLibraryW(TEXT("zlibwapi.dll"));
    if (!lib) return 1;
    GzOpenFn open = procAs<GzOpenFn>(GetProcAddress(lib, "gzopen"));
    GzCloseFn close = procAs<GzCloseFn>(GetProcAddress(lib, "gzclose"));
    GzWriteFn write = procAs<GzWriteFn>(GetProcAddress(lib, "gzwrite"));
    GzReadFn read = procAs<GzReadFn>(GetProcAddress(lib, "gzread"));
    GzEofFn eof = procAs<GzEofFn>(GetProcAddress(lib, "gzeof"));
    if (!open || !close || !write || !read || !eof) {
        FreeLibrary(lib);
        return 1;
    }
    gzOpen = open;
    gzClose = close;
    gzWrite = write;
    gzRead = read;
    gzEof = eof;
    library = lib;
    loaded = true;
    return 0;
}

int GzipHelper::CompressFile(LPCWSTR source, LPCWSTR target)
{
    if (!loaded && Load() != 0) return 2;
    Buffer buffer;
    if (!buffer.data) return 1;
    WideName targetName(target ? WDup(target) : WConcat(source, TEXT(".gz")));
    // Written beside the target and moved over it when complete, so a failed
    // run never leaves a cut-off copy in place of the previous one.
    WideName partName(WConcat(targetName.text, TEXT(".part")));

    HANDLE in = CreateFileW(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) return 1;
    NarrowName narrow(partName.text);
    GzFile out = gzOpen(narrow.text, "wb");
    if (!out) {
        CloseHandle(in);
        return 1;
    }
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, buffer.data, ChunkBytes, &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        if (gzWrite(out, buffer.data, got) != static_cast<int>(got)) {
            ok = false;
            break;
        }
    }
    CloseHandle(in);
    if (gzClose(out) != 0) ok = false;
    if (!ok || !MoveFileExW(partName.text, targetName.text, MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(partName.text);
        return 1;
    }
    return 0;
}

int GzipHelper::DecompressFile(LPCWSTR source, LPCWSTR target)
{
    if (!loaded && Load() != 0) return 0;
    Buffer buffer;
    if (!buffer.data) return 1;
    WideName compressed(target ? WDup(source) : WConcat(source, TEXT(".gz")));
    LPCWSTR output = target ? target : source;

    HANDLE out = CreateFileW(output, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (out == INVALID_HANDLE_VALUE) return 0;
    NarrowName narrow(compressed.text);
    GzFile in = gzOpen(narrow.text, "rb");
    if (!in) {
        // A missing copy leaves the output empty: an empty database to the caller.
        CloseHandle(out);
        return 0;
    }
    while (!gzEof(in)) {
        int got = gzRead(in, buffer.data, ChunkBytes);
        if (got <= 0) break;
        DWORD written = 0;
        if (!WriteFile(out, buffer.data, static_cast<DWORD>(got), &written, nullptr)) break;
    }
    gzClose(in);
    CloseHandle(out);
    return 0;
}
