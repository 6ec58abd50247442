// A throw-away machine folder with drive C: and a C:\Windows\system32 that
// holds "zlibwapi.dll" and "dbghelp.dll" as links to the layer's libraries
// from this build (the test target defines TW_ZLIBWAPI_PATH and
// TW_DBGHELP_PATH). The test's layer, and the copies of it in the libraries
// it loads, are on it while it lives.
#pragma once

#include <filesystem>
#include <string>

#include "scratch_machine.h"

namespace twtest {

class LibraryMachine : public ScratchMachine {
public:
    LibraryMachine() : ScratchMachine("tw-library")
    {
        std::filesystem::create_directories(system32());
        std::filesystem::create_symlink(TW_ZLIBWAPI_PATH, system32() + "/zlibwapi.dll");
        std::filesystem::create_symlink(TW_DBGHELP_PATH, system32() + "/dbghelp.dll");
    }

    std::string system32() const { return hostC("Windows/system32"); }
    // "C:\" + rel (UTF-8, forward slashes) with backslashes.
    static std::u16string dosC(const std::string& rel)
    {
        std::u16string out = u"C:\\" + std::filesystem::path(rel).u16string();
        for (char16_t& c : out)
            if (c == u'/') c = u'\\';
        return out;
    }
    void removeLibrary(const std::string& name) const { std::filesystem::remove(system32() + "/" + name); }
};

}  // namespace twtest
