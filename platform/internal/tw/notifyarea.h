// What the notification area holds, for tests and tools: the icons that the
// programs of this process have put there, as the shell keeps them.
// Layer-internal.
#pragma once

#include <string>
#include <vector>

#include "../../include/shellapi.h"

namespace tw {

struct NotifyIconState {
    HWND owner;
    UINT id;
    UINT callbackMessage;
    HICON icon;
    std::string tip;
    std::string balloonTitle;  // empty when no balloon is up
    std::string balloonText;
    DWORD balloonFlags;
    bool shown;  // docked in a real tray
};

}  // namespace tw
