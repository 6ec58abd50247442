// Owner and DACL of a named object; the layer knows files and folders
// (SE_FILE_OBJECT), whose DACL is the host mode and owner the host owner.
#pragma once

#include "winnt.h"
#include "accctrl.h"
#include "securitybaseapi.h"

// A link is not followed: its own owner is given, and a DACL is not set
// through it (ERROR_ACCESS_DENIED). The descriptor is freed with LocalFree.
DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                   PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                   PSECURITY_DESCRIPTOR* ppSecurityDescriptor);
// Only DACL_SECURITY_INFORMATION (with or without PROTECTED_...), with a DACL
// taken from a descriptor of the layer.
DWORD WINAPI SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                   PSID psidOwner, PSID psidGroup, PACL pDacl, PACL pSacl);
