// The shell's interfaces: change notices and icon overlay identifiers.
#pragma once

#include "shlobj_core.h"
