// The layer's "zlibwapi.dll": the host's zlib, with gzopen taking the
// machine's DOS paths as programs on Windows pass them (C:\...\tasks.sqlite.gz).
// Every other entry point is zlib's own, found through this library's
// dependency on it.
#include <optional>
#include <string>

#include "tw/paths.h"
#include "tw/text.h"

extern "C" void* gzopen64(const char* path, const char* mode);

extern "C" __attribute__((visibility("default"))) void* gzopen(const char* path, const char* mode)
{
    if (!path) return nullptr;
    if (path[0] == '/') return gzopen64(path, mode);
    std::optional<std::string> host = tw::dosToHost(tw::widen(path));
    if (!host) return nullptr;
    return gzopen64(host->c_str(), mode);
}
