// The user-mode library of the filter manager, as the Linux layer provides
// it: loading and unloading filters (driver services under svcmgr),
// communication ports, volume enumeration, DOS names, and attaching and
// detaching per volume. Results are HRESULTs as on Windows.
#pragma once

#include "minwinbase.h"

// Loads the filter whose driver service is lpFilterName. A filter that is
// loaded already answers HRESULT_FROM_WIN32(ERROR_SERVICE_ALREADY_RUNNING).
HRESULT WINAPI FilterLoad(LPCWSTR lpFilterName);
// Stops the filter's driver service (its unload callback runs);
// HRESULT_FROM_WIN32(ERROR_FLT_FILTER_NOT_FOUND) when it is not loaded.
HRESULT WINAPI FilterUnload(LPCWSTR lpFilterName);

// Connects to a port such as L"\\ZIVodPort". Only the System account and
// administrators (root) may connect: others get E_ACCESSDENIED. A port that
// admits no more connections answers
// HRESULT_FROM_WIN32(ERROR_CONNECTION_COUNT_LIMIT); a port nobody created,
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND). CloseHandle ends the connection.
HRESULT WINAPI FilterConnectCommunicationPort(LPCWSTR lpPortName, DWORD dwOptions, LPCVOID lpContext,
                                              WORD wSizeOfContext, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                              HANDLE* hPort);
// One message: the driver's status comes back as an HRESULT (S_OK for
// success statuses), *lpBytesReturned is what it wrote into lpOutBuffer.
// A port whose driver went away answers HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE).
HRESULT WINAPI FilterSendMessage(HANDLE hPort, LPVOID lpInBuffer, DWORD dwInBufferSize, LPVOID lpOutBuffer,
                                 DWORD dwOutBufferSize, LPDWORD lpBytesReturned);

typedef enum _FILTER_VOLUME_INFORMATION_CLASS {
    FilterVolumeBasicInformation = 0,
    FilterVolumeStandardInformation = 1,
} FILTER_VOLUME_INFORMATION_CLASS, *PFILTER_VOLUME_INFORMATION_CLASS;

typedef struct _FILTER_VOLUME_BASIC_INFORMATION {
    USHORT FilterVolumeNameLength;  // bytes
    WCHAR FilterVolumeName[1];      // \Device\HarddiskVolume1, not terminated
} FILTER_VOLUME_BASIC_INFORMATION, *PFILTER_VOLUME_BASIC_INFORMATION;

typedef struct _FILTER_VOLUME_STANDARD_INFORMATION {
    ULONG NextEntryOffset;
    ULONG Flags;  // FLTFL_VSI_DETACHED_VOLUME
    ULONG FrameID;
    ULONG FileSystemType;  // an FLT_FILESYSTEM_TYPE value
    USHORT FilterVolumeNameLength;
    WCHAR FilterVolumeName[1];
} FILTER_VOLUME_STANDARD_INFORMATION, *PFILTER_VOLUME_STANDARD_INFORMATION;
#define FLTFL_VSI_DETACHED_VOLUME 0x00000001

// Volume enumeration. A buffer too small for the next entry answers
// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) with the size needed in
// *lpBytesReturned, and the same entry comes again on the next call; after
// the last one, HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS).
HRESULT WINAPI FilterVolumeFindFirst(FILTER_VOLUME_INFORMATION_CLASS dwInformationClass, LPVOID lpBuffer,
                                     DWORD dwBufferSize, LPDWORD lpBytesReturned, PHANDLE lpVolumeFind);
HRESULT WINAPI FilterVolumeFindNext(HANDLE hVolumeFind, FILTER_VOLUME_INFORMATION_CLASS dwInformationClass,
                                    LPVOID lpBuffer, DWORD dwBufferSize, LPDWORD lpBytesReturned);
HRESULT WINAPI FilterVolumeFindClose(HANDLE hVolumeFind);

// The DOS name ("C:") of a volume given by its device name; dwDosNameBufferSize
// in characters, the NUL included.
HRESULT WINAPI FilterGetDosName(LPCWSTR lpVolumeName, LPWSTR lpDosName, DWORD dwDosNameBufferSize);

// Creates or ends the filter's instance on a volume ("C:", "C:\" or a device
// name) in the filter's driver process. lpInstanceName NULL: the default
// instance.
HRESULT WINAPI FilterAttach(LPCWSTR lpFilterName, LPCWSTR lpVolumeName, LPCWSTR lpInstanceName,
                            DWORD dwCreatedInstanceNameLength, LPWSTR lpCreatedInstanceName);
HRESULT WINAPI FilterDetach(LPCWSTR lpFilterName, LPCWSTR lpVolumeName, LPCWSTR lpInstanceName);
