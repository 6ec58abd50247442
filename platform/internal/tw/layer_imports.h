// The hand-over between the layer's loader and a library built against the
// layer: if a loaded library exports this function, the loader calls it with
// a resolver for the program's own layer entry points (see loader.cpp).
#pragma once

#include <winnt.h>

#define TW_LAYER_IMPORTS_SYMBOL "twLayerImports"
typedef FARPROC (*TwLayerResolver)(const char* name);
typedef void (*TwLayerImportsFn)(TwLayerResolver resolve);
