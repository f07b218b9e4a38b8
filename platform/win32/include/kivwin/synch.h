// Events, waits, sleeping, tick count, performance counter and thread
// priority: the Windows API.
#pragma once

#include "kivwin/types.h"
