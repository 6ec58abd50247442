// The shell's change notices, as the tray sends them.
#pragma once

#if __has_include(<shlobj.h>)
#include <shlobj.h>
#else
// Until the layer's shell32 has its change notices, the tray's notices go nowhere.
#include <windows.h>
#define SHCNE_UPDATEDIR 0x00001000L
#define SHCNE_UPDATEITEM 0x00002000L
#define SHCNF_PATHW 0x0005
#define SHCNF_FLUSHNOWAIT 0x3000
inline void SHChangeNotify(long, unsigned, const void*, const void*) {}
#endif
