// winmm from the Windows SDK: wave devices and the mixer API.
#pragma once

#include "kivwin/types.h"

#include <mmsystem.h>
#include <mmddk.h>

// The wave mapper's preferred device: set (param1: wave-out number). The SDK
// headers declare only the query.
#ifndef DRVM_MAPPER_PREFERRED_SET
#define DRVM_MAPPER_PREFERRED_SET (DRVM_MAPPER + 22)
#endif
