// Property stores of endpoints and the keys they answer for, from the SDK.
#pragma once

#include "kivwin/com.h"

#include <propsys.h>
#include <propidl.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
