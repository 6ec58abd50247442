// Shared between the files of shell32.
#pragma once

#include "shellapi.h"

namespace tw::shell32 {

// Starts watching the tray host (once; on the GUI thread).
void watchTaskbar();
// The shell went away: its icons are gone.
void dropAllIcons();

}  // namespace tw::shell32
