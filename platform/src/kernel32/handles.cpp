// Last error and the handle calls common to every kind of object.
#include <windows.h>

#include "sync.h"

using namespace tw;

DWORD WINAPI GetLastError() { return lastError(); }
void WINAPI SetLastError(DWORD dwErrCode) { setLastError(dwErrCode); }

static bool isPseudoHandle(HANDLE h)
{
    return h == GetCurrentProcess() || h == GetCurrentThread();
}

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    // Pseudo handles stand for the caller itself; closing them does nothing, as on Windows.
    if (isPseudoHandle(hObject)) return TRUE;
    if (!hObject || !closeHandle(hObject)) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD, BOOL, DWORD dwOptions)
{
    // Handles only ever move within this process here.
    if (hSourceProcessHandle != GetCurrentProcess() || hTargetProcessHandle != GetCurrentProcess()) {
        setLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (hSourceHandle == GetCurrentProcess()) {
        setLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    Object* obj = (hSourceHandle == GetCurrentThread()) ? currentThreadObject() : refHandle(hSourceHandle);
    if (!obj) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpTargetHandle)
        *lpTargetHandle = makeHandle(obj);  // the new handle takes the reference
    else
        obj->release();
    if ((dwOptions & DUPLICATE_CLOSE_SOURCE) && !isPseudoHandle(hSourceHandle)) closeHandle(hSourceHandle);
    return TRUE;
}
