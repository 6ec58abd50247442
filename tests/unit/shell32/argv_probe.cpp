// argv-probe: a wWinMain program that splits the command line it is handed
// with CommandLineToArgvW and prints each argument on a line of its own.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "tw/text.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int)
{
    // The line holds the arguments alone: a program name goes first.
    std::u16string line = u"argv-probe " + std::u16string(commandLine);
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
    if (!argv) return 1;
    for (int i = 1; i < n; ++i) std::printf("[%s]\n", tw::narrow(argv[i]).c_str());
    LocalFree(argv);
    return 0;
}
