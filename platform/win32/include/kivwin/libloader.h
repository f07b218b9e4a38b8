// Module loading, the thread's last error code, system message texts and the
// message box: the Windows API.
#pragma once

#include "kivwin/types.h"
