// dsound.dll's private device property set (reached through the library's
// class-object entry), module lookup and the Windows version, from the SDK.
#pragma once

#include "kivwin/dsound.h"

#include <dsconf.h>
