// A library with an entry point, for the loader tests: it notes every call in
// the file named by TW_PROBE_DLL_LOG and refuses to load when
// TW_PROBE_DLL_REFUSE is set.
#include <stdio.h>
#include <stdlib.h>

#include "winnt.h"

extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (const char* log = getenv("TW_PROBE_DLL_LOG")) {
        if (FILE* f = fopen(log, "a")) {
            fprintf(f, "%lu\n", static_cast<unsigned long>(reason));
            fclose(f);
        }
    }
    return (reason == 1 && getenv("TW_PROBE_DLL_REFUSE")) ? FALSE : TRUE;
}

extern "C" __attribute__((visibility("default"))) int ProbeAnswer()
{
    return 42;
}
