// The process entry of programs written with a wWinMain: builds the command
// line the way Windows hands it over (the argument string without the program
// name, arguments with blanks quoted) and calls it.
#include <windows.h>

#include <string>

#include "tw/text.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show);

int main(int argc, char** argv)
{
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line.push_back(' ');
        std::string arg = argv[i];
        if (arg.empty() || arg.find_first_of(" \t\"") != std::string::npos) {
            // Quoted so that CommandLineToArgvW gives the argument back: the
            // backslashes before a quote, and before the closing one, doubled.
            line.push_back('"');
            size_t slashes = 0;
            for (char c : arg) {
                if (c == '\\') {
                    ++slashes;
                } else {
                    if (c == '"') line.append(slashes + 1, '\\');
                    slashes = 0;
                }
                line.push_back(c);
            }
            line.append(slashes, '\\');
            line.push_back('"');
        } else {
            line += arg;
        }
    }
    std::u16string wide = tw::widen(line);
    return wWinMain(nullptr, nullptr, wide.data(), 1 /* SW_SHOWNORMAL */);
}
