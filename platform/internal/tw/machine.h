// Where the emulated machine lives. Layer-internal: the system's own code never
// includes anything under tw/.
#pragma once

#include <string>

namespace tw {

// The machine folder: $TW_MACHINE, else /var/lib/tidewell/machine. No trailing slash.
std::string machineDir();

// machineDir() + "/" + rel.
std::string machinePath(const std::string& rel);

}  // namespace tw
