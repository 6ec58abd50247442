// The COM classes the layer itself provides (no registration needed):
// CoCreateInstance looks here. Layer-internal.
#pragma once

#include <unknwn.h>

namespace tw {

// Makes a new object of the class and asks it for `riid`.
using ComClassFactory = HRESULT (*)(REFIID riid, void** ppv);

// Registers a built-in class; call from a static initialiser of the file
// that defines the class's CLSID, so linking the CLSID links the class.
bool registerComClass(const CLSID& clsid, ComClassFactory factory);
ComClassFactory findComClass(const CLSID& clsid);

}  // namespace tw
