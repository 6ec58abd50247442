// Whole-file gzip compression and decompression through the zlib library,
// loaded at run time as "zlibwapi.dll" so the service works on without it.
// One object per operation; the entry points are shared by all objects.
#pragma once

#include <windows.h>

class GzipHelper {
public:
    GzipHelper();   // runs Load
    ~GzipHelper();  // frees the library when it was loaded
    GzipHelper(const GzipHelper&) = delete;
    GzipHelper& operator=(const GzipHelper&) = delete;

    // 0 when "gzopen", "gzclose", "gzwrite", "gzread" and "gzeof" were all
    // found (loaded becomes true), 1 otherwise.
    int Load();

    // source -> target (null: source + ".gz"). 0 done, 1 a file cannot be
    // opened or memory ran out, 2 no library (and no file is made).
    int CompressFile(LPCWSTR source, LPCWSTR target);

    // Null target: source + ".gz" -> source; otherwise source -> target. The
    // output is created or emptied first, so a missing compressed file leaves
    // an empty output. 0 in every case but out of memory (1); without the
    // library nothing is touched.
    int DecompressFile(LPCWSTR source, LPCWSTR target);

    HMODULE library;
    bool loaded;
};
