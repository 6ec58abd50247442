// rundll32: runs an entry point of one of the machine's libraries with the
// rest of its command line, as "rundll32 LIBRARY,ENTRY ARGUMENTS". The
// libraries of this machine are those of the layer; today that is
// setupapi.dll with InstallHinfSection. Exit code 0 when the entry reported
// success, 1 otherwise (Windows' own rundll32 says nothing either way).
#include <setupapi.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "tw/text.h"

namespace {

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

int Usage()
{
    std::fprintf(stderr, "usage: rundll32 LIBRARY,ENTRY [ARGUMENTS...]\n"
                         "  e.g. rundll32 setupapi.dll,InstallHinfSection DefaultInstall 132 .\\tallyflt.inf\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return Usage();
    std::string target = argv[1];
    size_t comma = target.find(',');
    if (comma == std::string::npos) return Usage();
    std::string library = Lower(target.substr(0, comma));
    std::string entry = Lower(target.substr(comma + 1));
    size_t slash = library.find_last_of("\\/");
    if (slash != std::string::npos) library = library.substr(slash + 1);
    if (library.size() > 4 && library.compare(library.size() - 4, 4, ".dll") == 0) library.resize(library.size() - 4);

    // The entry gets the rest of the line as one text, as on Windows.
    std::string rest;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (!rest.empty()) rest.push_back(' ');
        rest += a.find_first_of(" \t") == std::string::npos ? a : "\"" + a + "\"";
    }

    if (library == "setupapi" &&
        (entry == "installhinfsection" || entry == "installhinfsectionw" || entry == "installhinfsectiona")) {
        std::u16string line = tw::widen(rest);
        InstallHinfSectionW(nullptr, nullptr, reinterpret_cast<LPCWSTR>(line.c_str()), SW_SHOWNORMAL);
        return GetLastError() == 0 ? 0 : 1;
    }
    std::fprintf(stderr, "rundll32: %s has no entry %s on this machine\n", argv[1], target.substr(comma + 1).c_str());
    return 1;
}
