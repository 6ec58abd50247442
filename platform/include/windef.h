// Window handles (the tray and the shell extensions name windows).
#pragma once

#include "minwindef.h"

typedef struct HWND__* HWND;
