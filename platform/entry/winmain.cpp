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
            line.push_back('"');
            for (char c : arg) {
                if (c == '"') line.push_back('\\');
                line.push_back(c);
            }
            line.push_back('"');
        } else {
            line += arg;
        }
    }
    std::u16string wide = tw::widen(line);
    return wWinMain(nullptr, nullptr, wide.data(), 1 /* SW_SHOWNORMAL */);
}
