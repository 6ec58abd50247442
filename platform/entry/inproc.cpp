// Linked as an object into an in-process server that carries its own copy of
// the layer: the loader calls this with the program's resolver, and the
// library's copy of the layer then keeps to the program's process-wide state.
#include "tw/hostimports.h"

#include "tw/layer_imports.h"

extern "C" __attribute__((visibility("default"))) void twLayerImports(TwLayerResolver resolve)
{
    tw::bindHost(resolve);
}

// Marks the library as carrying its own copy of the layer: the loader keeps
// its image mapped after the last FreeLibrary, since that copy's
// process-lifetime state (registry connections, settings watches) must stay
// valid and reachable for the rest of the process.
extern "C" __attribute__((visibility("default"))) const int twLayerCopy = 1;
