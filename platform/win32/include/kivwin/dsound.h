// DirectSound 8 from the Windows SDK.
#pragma once

#include "kivwin/com.h"
#include "kivwin/mmreg.h"

#include <dsound.h>
