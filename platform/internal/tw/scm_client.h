// How a process that svcmgr started talks back to it. Layer-internal.
//
// svcmgr starts a service (or a driver service) as a process with TW_MACHINE,
// TW_SVC_NAME and TW_SVC_SOCKET in its environment. The process connects back
// once, over that socket, as the service it was started for; from then on it
// reports its status and svcmgr relays controls to it. The service dispatcher
// (StartServiceCtrlDispatcherW) is built on these calls; the driver host uses
// them directly:
//
//     tw::scmConnect(u"tallyflt", [](DWORD control, DWORD, void*) -> DWORD {
//         if (control != SERVICE_CONTROL_STOP) return NO_ERROR;   // interrogate etc.
//         ... call the driver's unload callback ...
//         tw::scmReportStatus({SERVICE_KERNEL_DRIVER, SERVICE_STOPPED, 0, 0, 0, 0, 0});
//         return NO_ERROR;
//     });
//     status = DriverEntry(...);   // report RUNNING on success, STOPPED with an exit code otherwise
//     tw::scmRunControlLoop();     // returns once STOPPED has been reported
//
// See docs/svcmgr.md for the socket protocol behind these calls.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <winsvc.h>

namespace tw {

// Receives one relayed control; the result goes back to the caller of
// ControlService (NO_ERROR, or an error code it then fails with). Runs on the
// thread that called scmRunControlLoop. eventData is null except for
// SERVICE_CONTROL_SESSIONCHANGE, where it points at {DWORD cbSize; DWORD dwSessionId}.
using ScmControlHandler = std::function<DWORD(DWORD control, DWORD eventType, void* eventData)>;

// Connects this process to svcmgr as `serviceName` (null: the name svcmgr
// started it for). Fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the
// process was not started by svcmgr, the name is not the one it was started
// for, or svcmgr does not answer; ERROR_SERVICE_ALREADY_RUNNING when this
// process is already connected. The handler may be empty and set later.
bool scmConnect(const char16_t* serviceName, ScmControlHandler handler);

// Replaces the control handler (the dispatcher sets it when the service
// registers its handler). Controls that arrive while there is none are
// answered with ERROR_SERVICE_CANNOT_ACCEPT_CTRL, interrogate with NO_ERROR.
void scmSetHandler(ScmControlHandler handler);

// The arguments given to StartServiceW; the first is the service name.
std::vector<std::u16string> scmStartArguments();

// Sends a status report. Fails with ERROR_INVALID_DATA for an unknown state
// and ERROR_INVALID_HANDLE when not connected. Once SERVICE_STOPPED has been
// reported the connection ends (svcmgr keeps the report) and the control loop returns.
bool scmReportStatus(const SERVICE_STATUS& status);

// Hands relayed controls to the handler, on the calling thread, until
// SERVICE_STOPPED has been reported or svcmgr goes away. False if not connected.
bool scmRunControlLoop();

// Asks svcmgr to send SERVICE_CONTROL_SESSIONCHANGE (eventType is one of the
// WTS_* session events) to every running service that accepts it. Root only;
// for the layer's session machinery and tests.
bool scmNotifySessionChange(DWORD eventType, DWORD sessionId);

// Waits until the service behind `service` (a handle with SERVICE_QUERY_STATUS)
// is in `state`, at most `timeoutMs`; for SERVICE_STOPPED also until its
// process has gone, so a new start can follow at once. Fails with
// ERROR_TIMEOUT (the status is still filled in) when the time ran out. For
// tools and tests that would otherwise poll QueryServiceStatus.
bool scmWaitForStatus(SC_HANDLE service, DWORD state, DWORD timeoutMs, SERVICE_STATUS* status);

// The socket svcmgr listens on: <machine>/run/svcmgr.sock.
std::string scmSocketPath();

}  // namespace tw
