// Clocks of the playback side that the render channels and jitter buffers read.
#pragma once

#include <cstdint>

namespace KivVoice {

// The renderer's 64-bit millisecond clock of the performance counter.
int64_t renderClockMs();

// Wall-clock seconds (any fixed epoch), for throttling log lines.
uint32_t wallClockSeconds();

// Test hooks: replace a clock by a function of the test's own (null restores
// the system source). Set them before the code under test runs.
typedef int64_t (*RenderClockSource)();
typedef uint32_t (*WallClockSource)();
void setRenderClockSource(RenderClockSource source);
void setWallClockSource(WallClockSource source);

}  // namespace KivVoice
