// The control socket of a driver process: how FilterAttach, FilterDetach and
// fltmc reach the filter manager inside the driver's process. One Unix
// seqpacket socket per loaded filter, <machine>/run/fltmgr/<filter>.ctl,
// root only. Layer-internal; the protocol is in docs/fltmgr.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <winnt.h>

namespace tw::flt {

// Driver side: serves the socket for `filter` until stopControlServer().
bool startControlServer(const std::u16string& filter, std::string* why = nullptr);
void stopControlServer();

struct ControlInstance {
    std::u16string volume;  // device name
    std::u16string name;
    std::u16string altitude;
};

// Client side. Each returns the NTSTATUS of the driver process, or
// STATUS_FLT_FILTER_NOT_FOUND when no such filter is loaded.
NTSTATUS controlAttach(const std::u16string& filter, const std::u16string& volume, std::u16string* instanceName);
NTSTATUS controlDetach(const std::u16string& filter, const std::u16string& volume);
NTSTATUS controlInstances(const std::u16string& filter, std::vector<ControlInstance>& out);
// A status as the filter library reports it to its callers.
HRESULT hresultFromStatus(NTSTATUS st);
// Filters whose driver process answers on its control socket.
std::vector<std::u16string> loadedFilters();

}  // namespace tw::flt
