// The process entry of console programs written with a wmain: the arguments
// as UTF-16, as Windows hands them over.
#include <windows.h>

#include <string>
#include <vector>

#include "tw/text.h"

int wmain(int argc, WCHAR** argv);

int main(int argc, char** argv)
{
    std::vector<std::u16string> wide;
    wide.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) wide.push_back(tw::widen(argv[i]));
    std::vector<WCHAR*> args;
    for (auto& w : wide) args.push_back(w.data());
    args.push_back(nullptr);
    return wmain(argc, args.data());
}
