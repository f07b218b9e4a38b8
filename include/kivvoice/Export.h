#pragma once
// Marks what the voice module exports; everything else is hidden.
#include "kivwin/types.h"

#if defined(KIV_BUILDING_MODULE)
#define KIV_EXPORT KIVWIN_EXPORT_SYMBOL
#else
#define KIV_EXPORT KIVWIN_IMPORT_SYMBOL
#endif
