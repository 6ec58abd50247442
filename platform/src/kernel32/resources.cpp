// FindResource and friends over the table a module exports (tw/resources.h).
#include <dlfcn.h>

#include "libloaderapi.h"
#include "tw/object.h"
#include "tw/text.h"
#include "winuser.h"

#include "tw/resources.h"

namespace {

// The main program's table is found through dlopen(nullptr). Closing that handle drops only the
// extra reference, since the main program stays loaded, so the table pointer remains usable. The
// result is null if the module does not export the symbol.
const TwResourceTable* tableOf(HMODULE module)
{
    void* dl = module ? reinterpret_cast<void*>(module) : ::dlopen(nullptr, RTLD_NOW);
    const TwResourceTable* table = static_cast<const TwResourceTable*>(::dlsym(dl, TW_RESOURCES_SYMBOL));
    if (!module) ::dlclose(dl);
    return table;
}

// A number matches the same number, a name the same name without case.
bool sameId(const WCHAR* a, const WCHAR* b)
{
    // Numeric ids are small integers carried in the pointer itself, so they must be compared as
    // values and not read as strings. A number and a name are never equal.
    if (IS_INTRESOURCE(a) || IS_INTRESOURCE(b)) return a == b;
    return tw::equalsNoCase(a, b);
}

// "#123" names resource number 123, as on Windows.
const WCHAR* normalise(const WCHAR* id)
{
    if (IS_INTRESOURCE(id) || id[0] != u'#' || !id[1]) return id;
    unsigned long n = 0;
    for (const WCHAR* p = id + 1; *p; ++p) {
        if (*p < u'0' || *p > u'9' || n > 0xFFFF) return id;
        n = n * 10 + (*p - u'0');
    }
    return n <= 0xFFFF ? MAKEINTRESOURCEW(n) : id;
}

}  // namespace

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType)
{
    if (!lpName || !lpType) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const TwResourceTable* table = tableOf(hModule);
    if (!table) {
        tw::setLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    lpName = normalise(lpName);
    lpType = normalise(lpType);
    bool typeSeen = false;
    for (DWORD i = 0; i < table->count; ++i) {
        const TwResourceEntry& e = table->entries[i];
        if (!sameId(e.type, lpType)) continue;
        typeSeen = true;
        // The handle is the address of the table entry itself, which LoadResource and
        // SizeofResource cast back. The first match in table order wins.
        if (sameId(e.name, lpName)) return reinterpret_cast<HRSRC>(const_cast<TwResourceEntry*>(&e));
    }
    tw::setLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

HGLOBAL WINAPI LoadResource(HMODULE, HRSRC hResInfo)
{
    if (!hResInfo) {
        tw::setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Points straight into the module's own data, with no copy made, so the caller has nothing to
    // free and the pointer is good only while the module stays loaded.
    return const_cast<BYTE*>(reinterpret_cast<const TwResourceEntry*>(hResInfo)->data);
}

LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

DWORD WINAPI SizeofResource(HMODULE, HRSRC hResInfo)
{
    if (!hResInfo) {
        tw::setLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return reinterpret_cast<const TwResourceEntry*>(hResInfo)->size;
}

BOOL WINAPI EnumResourceNamesW(HMODULE hModule, LPCWSTR lpType, ENUMRESNAMEPROCW lpEnumFunc, LONG_PTR lParam)
{
    const TwResourceTable* table = tableOf(hModule);
    if (!table || !lpEnumFunc) {
        tw::setLastError(table ? ERROR_INVALID_PARAMETER : ERROR_RESOURCE_DATA_NOT_FOUND);
        return FALSE;
    }
    lpType = normalise(lpType);
    bool any = false;
    // The callback gets the type and name as the table stores them, once per matching entry, so a
    // name with two entries is reported twice.
    for (DWORD i = 0; i < table->count; ++i) {
        const TwResourceEntry& e = table->entries[i];
        if (!sameId(e.type, lpType)) continue;
        any = true;
        if (!lpEnumFunc(hModule, e.type, const_cast<LPWSTR>(e.name), lParam)) return TRUE;
    }
    if (!any) tw::setLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return any;
}
