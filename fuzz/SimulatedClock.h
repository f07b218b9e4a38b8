// For targets whose code reads the platform clock: virtual time, which moves
// only when the input says so, so that every input replays alike. Include
// once per target (it defines libFuzzer's start-up hook).
#pragma once

#include "kivsim/clock.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kivsim::Clock::useSimulated();
    return 0;
}
