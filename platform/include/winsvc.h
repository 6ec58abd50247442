// The service control manager: the dispatcher and status reports a service
// uses, and the calls that create, configure, start, control, query and delete
// services. On this host the manager is the svcmgr daemon of the machine (see
// docs/svcmgr.md); these calls talk to it over its socket.
#pragma once

#include "minwinbase.h"

// Both structs are named but not defined here, so the compiler keeps the two handle types apart
// and no code can look inside them. One SC_HANDLE type serves the manager and single services
// alike, so the compiler cannot catch a manager handle passed where a service handle is wanted.
typedef struct SC_HANDLE__* SC_HANDLE;
typedef SC_HANDLE* LPSC_HANDLE;
// RegisterServiceCtrlHandlerExW hands this out and SetServiceStatus takes it. It is not an
// SC_HANDLE and is not closed with CloseServiceHandle.
typedef struct SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;

// The standard and generic access rights come with the registry header, as
// they come with winnt.h on Windows.
#include "winreg.h"

// Service types.
#define SERVICE_KERNEL_DRIVER 0x00000001
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002
#define SERVICE_ADAPTER 0x00000004
#define SERVICE_RECOGNIZER_DRIVER 0x00000008
// Comes to 0x0B: the adapter type, 0x04, is left out and only joins in SERVICE_TYPE_ALL.
#define SERVICE_DRIVER (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER | SERVICE_RECOGNIZER_DRIVER)
#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020
// A mask of 0x30 for filtering or testing. A single service has one of the two bits, not both.
#define SERVICE_WIN32 (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)
// A modifier, not a type by itself: it is combined with one of the two Win32 types, as in 0x10 |
// 0x100 = 0x110.
#define SERVICE_INTERACTIVE_PROCESS 0x00000100
// 0x30 | 0x04 | 0x0B | 0x100 = 0x13F.
#define SERVICE_TYPE_ALL (SERVICE_WIN32 | SERVICE_ADAPTER | SERVICE_DRIVER | SERVICE_INTERACTIVE_PROCESS)

// Start types.
#define SERVICE_BOOT_START 0x00000000
// Start types are plain numbers, not bits, so compare them with ==. Boot and system start are
// meant for drivers; Win32 services use the three values below.
#define SERVICE_SYSTEM_START 0x00000001
#define SERVICE_AUTO_START 0x00000002
#define SERVICE_DEMAND_START 0x00000003
#define SERVICE_DISABLED 0x00000004

// Error control.
#define SERVICE_ERROR_IGNORE 0x00000000
#define SERVICE_ERROR_NORMAL 0x00000001
#define SERVICE_ERROR_SEVERE 0x00000002
#define SERVICE_ERROR_CRITICAL 0x00000003

// "Leave this setting as it is" for the configuration calls.
#define SERVICE_NO_CHANGE 0xFFFFFFFF

// Current states.
#define SERVICE_STOPPED 0x00000001
// States are consecutive numbers and must be compared for equality. A bit test would go wrong:
// SERVICE_PAUSED (7) contains the bits of SERVICE_RUNNING (4).
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004
#define SERVICE_CONTINUE_PENDING 0x00000005
#define SERVICE_PAUSE_PENDING 0x00000006
#define SERVICE_PAUSED 0x00000007

// Controls.
#define SERVICE_CONTROL_STOP 0x00000001
#define SERVICE_CONTROL_PAUSE 0x00000002
#define SERVICE_CONTROL_CONTINUE 0x00000003
// Has no SERVICE_ACCEPT bit below, because a service must be ready to answer it whatever it
// accepts.
#define SERVICE_CONTROL_INTERROGATE 0x00000004
#define SERVICE_CONTROL_SHUTDOWN 0x00000005
#define SERVICE_CONTROL_PARAMCHANGE 0x00000006
#define SERVICE_CONTROL_NETBINDADD 0x00000007
#define SERVICE_CONTROL_NETBINDREMOVE 0x00000008
#define SERVICE_CONTROL_NETBINDENABLE 0x00000009
#define SERVICE_CONTROL_NETBINDDISABLE 0x0000000A
#define SERVICE_CONTROL_DEVICEEVENT 0x0000000B
#define SERVICE_CONTROL_HARDWAREPROFILECHANGE 0x0000000C
#define SERVICE_CONTROL_POWEREVENT 0x0000000D
#define SERVICE_CONTROL_SESSIONCHANGE 0x0000000E
#define SERVICE_CONTROL_PRESHUTDOWN 0x0000000F
#define SERVICE_CONTROL_TIMECHANGE 0x00000010
#define SERVICE_CONTROL_TRIGGEREVENT 0x00000020

// Controls a service accepts (SERVICE_STATUS.dwControlsAccepted).
#define SERVICE_ACCEPT_STOP 0x00000001
// Controls are numbers while the accept values are bits, and the two do not map one to one. This
// single bit covers both SERVICE_CONTROL_PAUSE (2) and SERVICE_CONTROL_CONTINUE (3).
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004
#define SERVICE_ACCEPT_PARAMCHANGE 0x00000008
// One bit for the four NETBIND controls, 0x07 to 0x0A.
#define SERVICE_ACCEPT_NETBINDCHANGE 0x00000010
#define SERVICE_ACCEPT_HARDWAREPROFILECHANGE 0x00000020
#define SERVICE_ACCEPT_POWEREVENT 0x00000040
#define SERVICE_ACCEPT_SESSIONCHANGE 0x00000080
#define SERVICE_ACCEPT_PRESHUTDOWN 0x00000100
#define SERVICE_ACCEPT_TIMECHANGE 0x00000200
#define SERVICE_ACCEPT_TRIGGEREVENT 0x00000400

// Access rights of the manager.
#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_CREATE_SERVICE 0x0002
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004
#define SC_MANAGER_LOCK 0x0008
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020
// The six manager rights add up to 0x3F; the standard rights are added on top.
#define SC_MANAGER_ALL_ACCESS                                                                     \
    (STANDARD_RIGHTS_REQUIRED | SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE |                  \
     SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_LOCK | SC_MANAGER_QUERY_LOCK_STATUS |              \
     SC_MANAGER_MODIFY_BOOT_CONFIG)

// Access rights of a service.
#define SERVICE_QUERY_CONFIG 0x0001
// Service rights reuse the numbers of the manager rights: 0x0002 is SC_MANAGER_CREATE_SERVICE on a
// manager handle but SERVICE_CHANGE_CONFIG on a service handle. Pick the constant by the kind of
// handle being opened.
#define SERVICE_CHANGE_CONFIG 0x0002
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_PAUSE_CONTINUE 0x0040
#define SERVICE_INTERROGATE 0x0080
// Needed for controls 128 to 255, the range left to the service's own use.
#define SERVICE_USER_DEFINED_CONTROL 0x0100
// The nine service rights add up to 0x1FF, plus the standard rights.
#define SERVICE_ALL_ACCESS                                                                        \
    (STANDARD_RIGHTS_REQUIRED | SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG |                    \
     SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | SERVICE_START | SERVICE_STOP |         \
     SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL)

// Which services EnumServicesStatusW lists.
#define SERVICE_ACTIVE 0x00000001
#define SERVICE_INACTIVE 0x00000002
#define SERVICE_STATE_ALL (SERVICE_ACTIVE | SERVICE_INACTIVE)

// SERVICE_STATUS_PROCESS.dwServiceFlags.
#define SERVICE_RUNS_IN_SYSTEM_PROCESS 0x00000001

// Information levels of ChangeServiceConfig2W / QueryServiceConfig2W.
#define SERVICE_CONFIG_DESCRIPTION 1
// The level tells the call which structure the untyped buffer holds, so level and structure must
// match; nothing checks this at compile time.
#define SERVICE_CONFIG_FAILURE_ACTIONS 2

// The name of the manager's database, as OpenSCManagerW accepts it.
#define SERVICES_ACTIVE_DATABASEW u"ServicesActive"
#define SERVICES_FAILED_DATABASEW u"ServicesFailed"

// A service fills in the whole structure for each report, as a report replaces the previous one
// rather than changing single fields.
typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    // SERVICE_ACCEPT bits. Usually 0 while starting, so that no stop arrives before the service
    // can handle it.
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    // Read only when dwWin32ExitCode is ERROR_SERVICE_SPECIFIC_ERROR; otherwise ignored.
    DWORD dwServiceSpecificExitCode;
    // Raised with each report during a pending state to show progress, and 0 in the settled
    // states.
    DWORD dwCheckPoint;
    // Milliseconds until the next report is expected. If neither the state nor the checkpoint has
    // changed by then, a watcher may take the service for hung.
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

// The first seven fields repeat SERVICE_STATUS in the same order; the process id and flags follow
// them.
typedef struct _SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;

typedef enum _SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 } SC_STATUS_TYPE;

// The strings lie in the caller's buffer behind the structure, so the buffer must be larger than
// sizeof and must outlive every use of the pointers.
typedef struct _QUERY_SERVICE_CONFIGW {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    LPWSTR lpBinaryPathName;
    LPWSTR lpLoadOrderGroup;
    DWORD dwTagId;
    // Several names in one block, each ended by a null, with one more null ending the list:
    // "A\0B\0\0" for two. Ordinary string functions see only the first.
    LPWSTR lpDependencies;
    LPWSTR lpServiceStartName;
    LPWSTR lpDisplayName;
} QUERY_SERVICE_CONFIGW, *LPQUERY_SERVICE_CONFIGW;

typedef struct _SERVICE_DESCRIPTIONW {
    LPWSTR lpDescription;
} SERVICE_DESCRIPTIONW, *LPSERVICE_DESCRIPTIONW;

// Entries sit at the start of the caller's buffer, and their strings share that same buffer.
typedef struct _ENUM_SERVICE_STATUSW {
    LPWSTR lpServiceName;
    LPWSTR lpDisplayName;
    SERVICE_STATUS ServiceStatus;
} ENUM_SERVICE_STATUSW, *LPENUM_SERVICE_STATUSW;

// The first argument is the service's name, so start arguments begin at index 1.
typedef VOID(WINAPI* LPSERVICE_MAIN_FUNCTIONW)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);

// The table passed to the dispatcher ends with an entry whose two fields are null; without it the
// dispatcher would read past the array.
typedef struct _SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
} SERVICE_TABLE_ENTRYW, *LPSERVICE_TABLE_ENTRYW;

typedef VOID(WINAPI* LPHANDLER_FUNCTION)(DWORD dwControl);
// lpContext is the pointer given at registration. Return NO_ERROR for a handled control, and
// ERROR_CALL_NOT_IMPLEMENTED for one the service does not know.
typedef DWORD(WINAPI* LPHANDLER_FUNCTION_EX)(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData,
                                             LPVOID lpContext);

// Inside a service process.
BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);
// Called from the service main function before the first status report, since SetServiceStatus
// needs the handle it returns.
SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                           LPVOID lpContext);
BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);

// Managing services.
SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess);
SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                                LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                                LPCWSTR lpPassword);
BOOL WINAPI ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                                 LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                                 LPCWSTR lpDependencies, LPCWSTR lpServiceStartName, LPCWSTR lpPassword,
                                 LPCWSTR lpDisplayName);
// lpInfo points to the structure of the level, such as SERVICE_DESCRIPTIONW for
// SERVICE_CONFIG_DESCRIPTION.
BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo);
BOOL WINAPI QueryServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                                 LPDWORD pcbBytesNeeded);
// Success means the start was begun, not that the service is running; query the status until it
// leaves SERVICE_START_PENDING.
BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors);
BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                                 LPDWORD pcbBytesNeeded);
// Usually called twice: first with a size of 0, which fails with ERROR_INSUFFICIENT_BUFFER and
// gives the size in pcbBytesNeeded, then with a buffer that large.
BOOL WINAPI QueryServiceConfigW(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGW lpServiceConfig, DWORD cbBufSize,
                                LPDWORD pcbBytesNeeded);
BOOL WINAPI EnumServicesStatusW(SC_HANDLE hSCManager, DWORD dwServiceType, DWORD dwServiceState,
                                LPENUM_SERVICE_STATUSW lpServices, DWORD cbBufSize, LPDWORD pcbBytesNeeded,
                                LPDWORD lpServicesReturned, LPDWORD lpResumeHandle);
// Marks the service for deletion; it goes away once it has stopped and its open handles are
// closed.
BOOL WINAPI DeleteService(SC_HANDLE hService);
// Takes manager and service handles alike, and each needs its own call.
BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject);

// The generic names, as a Unicode build of the system spells them.
#define SERVICE_TABLE_ENTRY SERVICE_TABLE_ENTRYW
#define LPSERVICE_TABLE_ENTRY LPSERVICE_TABLE_ENTRYW
#define QUERY_SERVICE_CONFIG QUERY_SERVICE_CONFIGW
#define LPQUERY_SERVICE_CONFIG LPQUERY_SERVICE_CONFIGW
#define SERVICE_DESCRIPTION SERVICE_DESCRIPTIONW
#define LPSERVICE_DESCRIPTION LPSERVICE_DESCRIPTIONW
#define ENUM_SERVICE_STATUS ENUM_SERVICE_STATUSW
#define LPENUM_SERVICE_STATUS LPENUM_SERVICE_STATUSW
#define LPSERVICE_MAIN_FUNCTION LPSERVICE_MAIN_FUNCTIONW
#define StartServiceCtrlDispatcher StartServiceCtrlDispatcherW
#define RegisterServiceCtrlHandlerEx RegisterServiceCtrlHandlerExW
#define OpenSCManager OpenSCManagerW
#define OpenService OpenServiceW
#define CreateService CreateServiceW
#define ChangeServiceConfig ChangeServiceConfigW
#define ChangeServiceConfig2 ChangeServiceConfig2W
#define QueryServiceConfig2 QueryServiceConfig2W
// These macros replace the bare word everywhere after the include, so a class method named
// StartService is compiled as StartServiceW. Files sharing such a class must agree on including
// this header.
#define StartService StartServiceW
#define QueryServiceConfig QueryServiceConfigW
#define EnumServicesStatus EnumServicesStatusW
