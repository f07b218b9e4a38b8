// Everything Windows-shaped that the platform layer offers.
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
#if __has_include("kivwin/libloader.h")
#include "kivwin/libloader.h"
#endif
