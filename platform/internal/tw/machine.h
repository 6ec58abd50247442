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

// A library that carries its own copy of the layer (zlibwapi.dll, an
// in-process server) keeps to the machine of the program that loaded it:
// the loader hands it the program's queryMachine, which the library's copy
// then asks on every call, so a later useMachine of the program is seen too.
// queryMachine answers machineChoice() and, through `dir` when not null,
// the folder useMachine named (null when none: $TW_MACHINE holds).
typedef const void* (*MachineQuery)(const char** dir);
const void* queryMachine(const char** dir);
void followMachine(MachineQuery program);

}  // namespace tw
