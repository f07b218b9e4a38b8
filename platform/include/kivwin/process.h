// Whether the process is ending.
#pragma once

#include "kivwin/types.h"

namespace kivwin {

// True once the process has begun to end (its modules are being detached
// because it exits): process-wide objects of other modules, the system's
// included, may be gone, so a static destructor releases nothing of theirs.
KIVWIN_API bool processTerminating();

}  // namespace kivwin
