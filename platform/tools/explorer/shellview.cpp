/*
 * Finds the overlay handlers in the registry, creates them as COM objects and lets them decide the
 * badge of each listed item. The handlers are sorted before they are loaded, and a badge is an
 * index into that vector, so the vector must not be reordered while items refer to it. Handlers
 * that fail to load stay in it without an object and are passed over when items are asked about.
 * Releasing them is a separate call.
 */
#include "shellview.h"

#include <algorithm>
#include <filesystem>

#include "tw/paths.h"
#include "tw/text.h"
#include "winbase.h"
#include "winreg.h"

namespace explorer {
namespace {

const char16_t kOverlayKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";

bool lessNoCase(const std::u16string& a, const std::u16string& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char16_t x, char16_t y) {
        return tw::foldAscii(x) < tw::foldAscii(y);
    });
}

}  // namespace

std::vector<Handler> loadHandlers()
{
    std::vector<Handler> handlers;
    HKEY key = nullptr;
    // A missing key is no error: the machine simply has no handlers.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOverlayKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return handlers;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD len = 256;
        if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        Handler h;
        h.name.assign(name, len);
        WCHAR clsid[64];
        DWORD size = sizeof clsid;
        // The class id is the default value of the handler's own subkey.
        if (RegGetValueW(key, name, nullptr, RRF_RT_REG_SZ, nullptr, clsid, &size) == ERROR_SUCCESS) h.clsid = clsid;
        handlers.push_back(std::move(h));
    }
    RegCloseKey(key);
    std::sort(handlers.begin(), handlers.end(), [](const Handler& a, const Handler& b) { return lessNoCase(a.name, b.name); });

    for (Handler& h : handlers) {
        CLSID clsid;
        // The failure is kept with the entry, so the caller can still list the handler and say why
        // it is absent.
        h.failure = CLSIDFromString(h.clsid.c_str(), &clsid);
        if (FAILED(h.failure)) continue;
        h.failure = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IShellIconOverlayIdentifier,
                                     reinterpret_cast<void**>(&h.object));
        if (FAILED(h.failure)) {
            h.object = nullptr;
            continue;
        }
        WCHAR file[MAX_PATH] = {};
        h.object->GetOverlayInfo(file, MAX_PATH, &h.iconIndex, &h.flags);
        h.iconFile = file;
        h.object->GetPriority(&h.priority);
    }
    return handlers;
}

void releaseHandlers(std::vector<Handler>& handlers)
{
    for (Handler& h : handlers)
        if (h.object) {
            h.object->Release();
            // Cleared so that a second call, or a later askHandlers, skips the entry.
            h.object = nullptr;
        }
}

void askHandlers(const std::vector<Handler>& handlers, Item& item)
{
    // Items are asked about again after notices, so the earlier answer must not survive.
    item.badge = -1;
    item.pathChanged = false;
    DWORD attributes = item.folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    for (size_t i = 0; i < handlers.size(); ++i) {
        const Handler& h = handlers[i];
        if (!h.object) continue;
        // Each handler gets the shell's own buffer; it must leave it as it is.
        std::u16string buffer = item.path;
        HRESULT hr = h.object->IsMemberOf(buffer.c_str(), attributes);
        // The buffer is a fresh copy for each handler, so one handler's write cannot reach the
        // next; it only sets the flag.
        if (buffer != item.path) item.pathChanged = true;
        // S_FALSE, the answer for "not a member", is a success code too, so SUCCEEDED would not do
        // here.
        if (hr != S_OK) continue;
        // Strictly lower wins, so ties stay with the earlier handler: with claims at priorities
        // 10, 5 and 5, the second gives the badge.
        if (item.badge < 0 || h.priority < handlers[size_t(item.badge)].priority) item.badge = int(i);
    }
}

std::vector<Item> listFolder(const std::u16string& folder)
{
    std::vector<Item> items;
    std::optional<std::string> host = tw::dosToHost(folder);
    if (!host) return items;
    std::u16string prefix = folder;
    if (!prefix.empty() && prefix.back() != u'\\') prefix += u'\\';
    std::error_code ec;
    // With the error code passed in, a folder that cannot be opened yields an empty list instead
    // of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(*host, ec)) {
        Item item;
        item.name = tw::widen(entry.path().filename().string());
        item.path = prefix + item.name;
        item.folder = entry.is_directory(ec);
        items.push_back(std::move(item));
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.folder != b.folder) return a.folder;
        return lessNoCase(a.name, b.name);
    });
    return items;
}

}  // namespace explorer
