// Linked as an object into an in-process server that carries its own copy of
// the layer: the loader calls this with the program's resolver, and the
// library's copy of the layer then keeps to the program's process-wide state.
#include "tw/hostimports.h"

#include "layer_imports.h"

extern "C" __attribute__((visibility("default"))) void twLayerImports(TwLayerResolver resolve)
{
    tw::bindHost(resolve);
}
