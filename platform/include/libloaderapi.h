// Filled in by its area; see windows.h.
#pragma once
#include "wintypes.h"
