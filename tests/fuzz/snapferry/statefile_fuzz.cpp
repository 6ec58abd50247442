// A state file is outside input: whatever it holds, loading it either fills
// the state or fails with the mover's own exceptions, and a state that
// loaded saves again with the document it came with.
#include <objbase.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "CBackupState.h"
#include "Exceptions.h"
#include "Output.h"

namespace {

std::string machine;

void Setup()
{
    char tmpl[] = "/tmp/twfuzz-state-XXXXXX";
    machine = mkdtemp(tmpl);
    std::filesystem::create_directories(machine + "/dosdevices");
    std::filesystem::create_directories(machine + "/drive_c");
    std::filesystem::create_directory_symlink("../drive_c", machine + "/dosdevices/c:");
    setenv("TW_MACHINE", machine.c_str(), 1);
    CoInitialize(nullptr);
    verbosity = 0;
    atexit([] { std::filesystem::remove_all(machine); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (machine.empty()) Setup();
    std::ofstream(machine + "/drive_c/state.xml", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    CBackupState state;
    try {
        state.LoadState(u"C:\\state.xml");
        state.SaveState(u"C:\\again.xml", u"<Backup/>");
        CBackupState again;
        again.LoadState(u"C:\\again.xml");
    } catch (const CTWMoveException&) {
    } catch (const CComException&) {
    }
    return 0;
}
