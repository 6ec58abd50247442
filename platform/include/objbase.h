// The COM base interfaces: <combaseapi.h> and the automation types.
#pragma once

#include "combaseapi.h"
#include "oleauto.h"
