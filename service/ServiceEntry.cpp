/*
 * Picks a mode from the command line, then installs, uninstalls, or lends this thread to the
 * service dispatcher until the service has stopped.
 */
#include "ServiceEntry.h"

#include "Service.h"
#include "crashdump.h"
#include "globals.h"
#include "pathhash.h"

namespace {

// Tries the word at each position of s; an empty s never matches, even for an empty word.
bool Contains(LPCWSTR s, LPCWSTR word)
{
    for (; *s; ++s) {
        LPCWSTR a = s;
        LPCWSTR b = word;
        while (*a && *b && *a == *b) {
            ++a;
            ++b;
        }
        if (!*b) return true;
    }
    return false;
}

}  // namespace

ProcessMode SelectMode(LPWSTR commandLine)
{
    FoldPath(commandLine);  // the switches are ASCII: other characters keep their meaning
    if (Contains(commandLine, TEXT("/install"))) return ProcessMode::Install;
    // The test above cannot catch "/uninstall": its slash is followed by "u", not "i".
    if (Contains(commandLine, TEXT("/uninstall"))) return ProcessMode::Uninstall;
    return ProcessMode::Service;
}

int RunKeelhost(LPWSTR commandLine)
{
    SetUnhandledExceptionFilter(CrashFilter);
    // Manual reset keeps a stop signal set until ServiceMain waits for it; the event must exist
    // before the dispatcher starts that function.
    StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    switch (SelectMode(commandLine)) {
    case ProcessMode::Install:
        InstallService();
        return 0;
    case ProcessMode::Uninstall:
        UninstallService();
        return 0;
    case ProcessMode::Service:
        break;
    }

    static WCHAR serviceName[] = TEXT("keelhost");
    SERVICE_TABLE_ENTRYW table[] = {{serviceName, ServiceMain}, {nullptr, nullptr}};
    StartServiceCtrlDispatcherW(table);  // fails at once outside the service control manager
    SetEvent(StopEvent);
    CloseHandle(StopEvent);
    return 0;
}
