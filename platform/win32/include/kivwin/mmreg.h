// Wave format description shared by DirectSound, Core Audio and winmm.
#pragma once

#include "kivwin/types.h"

#include <mmsystem.h>
#include <mmreg.h>
