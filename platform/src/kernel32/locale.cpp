// Locales: the machine's defaults from machine.conf, and each thread's own.
#include <cstdlib>
#include <string>

#include "tw/hostimports.h"
#include "tw/settings.h"
#include "winnls.h"

namespace {

LCID settingLcid(const char* key, LCID fallback)
{
    std::string text = tw::machineSetting(key);
    if (text.empty()) return fallback;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 16);
    return (end && *end == 0 && v > 0 && v <= 0xFFFFFFFFul) ? static_cast<LCID>(v) : fallback;
}

// 0 until the thread sets its own: then it follows the user's default.
thread_local LCID threadLocale = 0;

typedef LCID(WINAPI* GetThreadLocaleFn)();
typedef BOOL(WINAPI* SetThreadLocaleFn)(LCID);

// The thread's locale is the program's, also for a library's copy of the layer.
[[maybe_unused]] const bool offered =
    (tw::offerImport("GetThreadLocale", reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&GetThreadLocale))),
     tw::offerImport("SetThreadLocale", reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&SetThreadLocale))), true);

}  // namespace

LCID WINAPI GetSystemDefaultLCID() { return settingLcid("locale.system", 0x0409); }

LCID WINAPI GetUserDefaultLCID() { return settingLcid("locale.user", GetSystemDefaultLCID()); }

LCID WINAPI GetThreadLocale()
{
    if (auto host = tw::hostImportAs<GetThreadLocaleFn>("GetThreadLocale")) return host();
    return threadLocale ? threadLocale : GetUserDefaultLCID();
}

BOOL WINAPI SetThreadLocale(LCID Locale)
{
    if (auto host = tw::hostImportAs<SetThreadLocaleFn>("SetThreadLocale")) return host(Locale);
    if (Locale == LOCALE_USER_DEFAULT) Locale = GetUserDefaultLCID();
    else if (Locale == LOCALE_SYSTEM_DEFAULT) Locale = GetSystemDefaultLCID();
    threadLocale = Locale;
    return TRUE;
}
