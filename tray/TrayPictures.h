// The tray's three pictures, drawn at start: the idle icon and the two
// frames that alternate while a backup runs.
#pragma once

#include <windows.h>

enum class TrayPicture { Idle, FrameA, FrameB };

// A 16 x 16 icon with 32-bit colour; the handle lives as long as the process.
HICON DrawTrayPicture(TrayPicture which);
