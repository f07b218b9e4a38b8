// Core Audio sessions and endpoint volume from the Windows SDK.
#pragma once

#include "kivwin/com.h"
#include "kivwin/mmdevice.h"

#include <audioclient.h>
#include <audiopolicy.h>
#include <endpointvolume.h>
