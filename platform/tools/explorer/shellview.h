// The explorer.exe host's view of a folder: the overlay handlers registered
// on the machine and the badge each item of the folder gets.
#pragma once

#include <string>
#include <vector>

#include "shlobj.h"

namespace explorer {

struct Handler {
    std::u16string name;      // the key name under ShellIconOverlayIdentifiers
    std::u16string clsid;
    IShellIconOverlayIdentifier* object = nullptr;
    std::u16string iconFile;  // from GetOverlayInfo
    int iconIndex = 0;
    DWORD flags = 0;
    int priority = 0;
    HRESULT failure = S_OK;   // why the handler could not be used
};

struct Item {
    std::u16string name;
    std::u16string path;      // full DOS path
    bool folder = false;
    int badge = -1;           // index into the handlers, -1 for none
    bool pathChanged = false; // a handler wrote into the path it was given
};

// Loads every handler listed under ShellIconOverlayIdentifiers, in the order
// of their key names, and asks each for its icon and priority.
std::vector<Handler> loadHandlers();
void releaseHandlers(std::vector<Handler>& handlers);

// Asks the handlers for one item: the first handler, in load order, that
// claims the item among those of the best (lowest) priority gives the badge.
void askHandlers(const std::vector<Handler>& handlers, Item& item);

// The folder's items, folders first, each group by name without case.
std::vector<Item> listFolder(const std::u16string& folder);

}  // namespace explorer
