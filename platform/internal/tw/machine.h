// Where the emulated machine lives. Layer-internal: the system's own code never
// includes anything under tw/.
#pragma once

#include <optional>
#include <string>

namespace tw {

// The machine folder: the one useMachine named, else $TW_MACHINE, else
// /var/lib/tidewell/machine. No trailing slash.
std::string machineDir();

// machineDir() + "/" + rel.
std::string machinePath(const std::string& rel);

// Points this process's layer at `dir` (an empty one goes back to
// $TW_MACHINE), without touching the environment that layer threads read:
// how tests move a process from machine to machine. Processes the layer
// starts get it as their TW_MACHINE.
void useMachine(const std::string& dir);

// Changes on every useMachine: a cache keyed on the machine compares it to
// tell that nothing moved the process.
const void* machineChoice();

// The machine folder this process was pointed at, by useMachine or
// $TW_MACHINE; nullopt when it runs on the default one.
std::optional<std::string> chosenMachineDir();

}  // namespace tw
