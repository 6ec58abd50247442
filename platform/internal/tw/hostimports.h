// Process-wide state across copies of the layer. An in-process server
// carries its own copy of the layer; what Windows keeps once per process or
// thread (the machine folder, the thread locale, oleaut32's per-user
// registration) must still be the program's. The loader hands such a library
// a resolver for the program's entry points (twLayerImports, see
// platform/src/kernel32/loader.cpp);
// the library's copy then asks the program's. Layer-internal.
#pragma once

#include "winnt.h"

namespace tw {

typedef FARPROC (*LayerResolver)(const char* name);

// The program's entry point `name`, or null: in the program itself, or in a
// library the loader did not bind.
FARPROC hostImport(const char* name);
// Called once by the library's twLayerImports.
void bindHost(LayerResolver resolve);
// Adds an entry point the program offers to the libraries it loads (call
// from a static initialiser of the area that owns it).
void offerImport(const char* name, FARPROC proc);
// The program's entry point `name` for the libraries it loads, or null.
FARPROC offeredImport(const char* name);

template <class Fn>
Fn hostImportAs(const char* name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(hostImport(name)));
}

}  // namespace tw
