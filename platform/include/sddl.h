// Security descriptors from their text form. The layer reads an owner
// ("O:SY", "O:BA") and a DACL of allow entries ("D:P(A;OICI;FA;;;SY)...")
// for SY, BA (the host's root), WD, AU and BU (every other account) with the
// rights FA, GA, GR, GW, GX, FR, FW, FX; on files it becomes the host mode.
#pragma once

#include "winnt.h"
#include "securitybaseapi.h"

#define SDDL_REVISION_1 1

// The descriptor is freed with LocalFree. ERROR_INVALID_PARAMETER for text
// outside that subset.
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                                 PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                                 PULONG SecurityDescriptorSize);
