// keelhost's process entry (wide-character GUI entry point).
#include "ServiceEntry.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int)
{
    return RunKeelhost(commandLine);
}
