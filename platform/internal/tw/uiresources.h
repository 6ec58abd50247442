// A program's window resources (string table, menus, accelerator tables, dialogs) as
// the layer keeps them. On Windows they are compiled into the executable from
// its resource script; here `twuirc` turns the same script into a source file
// that registers them at start-up. Layer-internal.
#pragma once

#include <string>
#include <vector>

#include "../../include/winuser.h"

namespace tw::res {

struct MenuEntry {
    int depth;            // 0 for the bar's popups, 1 for their items, ...
    std::u16string text;  // with its "&" mnemonic
    UINT id;              // command id of an item
    bool popup;
    bool separator;
};

struct AccelEntry {
    BYTE flags;  // FVIRTKEY, FALT, FCONTROL, FSHIFT
    WORD key;    // a character (no FVIRTKEY) or a virtual-key code
    WORD cmd;
};

struct DialogControl {
    std::string kind;  // "LTEXT", "CTEXT", "RTEXT", "PUSHBUTTON", "DEFPUSHBUTTON", "ICON"
    std::u16string text;
    int id;
    int x, y, cx, cy;  // dialog units
};

struct DialogTemplate {
    std::u16string caption;
    int x, y, cx, cy;
    std::vector<DialogControl> controls;
};

void addString(UINT id, std::u16string text);
void addMenu(UINT id, std::vector<MenuEntry> entries);
void addAccelerators(UINT id, std::vector<AccelEntry> entries);
void addDialog(UINT id, DialogTemplate dialog);
void addIcon(UINT id);  // the program's icon; drawn by the layer

}  // namespace tw::res
