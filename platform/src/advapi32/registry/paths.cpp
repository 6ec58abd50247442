/*
 * Splits a textual registry path into a predefined root handle, the root's long name and the
 * remaining subkey, ignoring case in the root and opening no key. When no root matches, the output
 * is left untouched.
 */
#include "tw/registry.h"

#include "tw/text.h"

namespace tw {

bool parseRegistryPath(std::u16string_view full, RegistryPath& out)
{
    struct Root {
        std::u16string_view shortName, longName;
        HKEY key;
    };
    static const Root roots[] = {
        {u"HKLM", u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {u"HKCU", u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {u"HKCR", u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {u"HKU", u"HKEY_USERS", HKEY_USERS},
        // The kernel's names, as a driver's service key reaches it.
        {u"\\Registry\\Machine", u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {u"\\Registry\\User", u"HKEY_USERS", HKEY_USERS},
    };
    for (const Root& r : roots) {
        for (std::u16string_view name : {r.shortName, r.longName}) {
            if (full.size() < name.size() || !tw::equalsNoCase(full.substr(0, name.size()), name)) continue;
            // The root must end at a separator or the end of the text, so HKLMX does not match
            // HKLM.
            if (full.size() > name.size() && full[name.size()] != u'\\') continue;
            out.root = r.key;
            out.rootName = std::u16string(r.longName);
            // For a bare HKLM the start would be 5 in a text of 4; clamping gives an empty rest
            // where substr would throw.
            out.rest = std::u16string(full.substr(std::min(full.size(), name.size() + 1)));
            return true;
        }
    }
    return false;
}

}  // namespace tw
