// Core Audio endpoints from the Windows SDK.
#pragma once

#include "kivwin/com.h"

#include <mmdeviceapi.h>
