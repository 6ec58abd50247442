// A state file is outside input: whatever it holds, loading it either fills
// the state or fails with the mover's own exceptions, and a state that
// loaded saves again with the document it came with.
#include <objbase.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "CBackupState.h"
#include "Exceptions.h"
#include "Output.h"
#include "scratch_machine.h"

namespace {

// The machine, made once for the whole run and removed at its end.
const twtest::ScratchMachine& Machine()
{
    static twtest::ScratchMachine machine("twfuzz-state");
    static bool ready = [] {
        CoInitialize(nullptr);
        verbosity = 0;
        return true;
    }();
    (void)ready;
    return machine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::ofstream(Machine().hostC("state.xml"), std::ios::binary | std::ios::trunc)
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
