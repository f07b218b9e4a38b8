// Clocks of the playback side that the render channels and jitter buffers read.
#pragma once

#include <cstdint>

namespace KivVoice {

// The renderer's 64-bit millisecond clock of the performance counter.
int64_t renderClockMs();

// Wall-clock seconds since 1970 (low 32 bits), for throttling log lines.
uint32_t wallClockSeconds();

}  // namespace KivVoice
