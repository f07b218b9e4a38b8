// Everything Windows-shaped the module uses.
#pragma once

#include "kivwin/types.h"
#include "kivwin/synch.h"
#include "kivwin/com.h"
#include "kivwin/mmreg.h"
#include "kivwin/dsound.h"
#include "kivwin/mmdevice.h"
#include "kivwin/audiopolicy.h"
#include "kivwin/mmsystem.h"
#include "kivwin/dsprivate.h"
#include "kivwin/libloader.h"
