// COM basics from the Windows SDK, and a reference-counting holder (the SDK
// without ATL has none).
#pragma once

#include "kivwin/types.h"

#include <objbase.h>
#include <unknwn.h>

#include "kivwin/comptr.h"
