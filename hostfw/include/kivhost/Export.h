#pragma once
// Marks what the host framework library exports.
#include "kivwin/types.h"

#if defined(KIVHOST_BUILDING)
#define KIVHOST_API KIVWIN_EXPORT_SYMBOL
#else
#define KIVHOST_API KIVWIN_IMPORT_SYMBOL
#endif
