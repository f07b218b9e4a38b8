// Device topology from the Windows SDK. mingw-w64's header spells two names
// differently from the system's documentation; the documented names are
// given here.
#pragma once

#include "kivwin/com.h"

#include <devicetopology.h>

typedef ISubUnit ISubunit;
#define IID_ISubunit IID_ISubUnit
#define GetTopologyObject GetTopologyObjects
