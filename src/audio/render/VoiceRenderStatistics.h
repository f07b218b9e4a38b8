// Process-wide playback totals: every destroyed render channel adds its
// jitter-buffer counters; the renderer reports them.
#pragma once

#include <cstdint>

namespace KivVoice {

struct VoiceRenderStatistics {
    int32_t spare1 = 0;  // the five spares are never added to
    int32_t spare2 = 0;
    int32_t spare3 = 0;
    int32_t spare4 = 0;
    int32_t spare5 = 0;
    int32_t framesTooLate = 0;
    int32_t framesSkipped = 0;
    int32_t framesReceived = 0;
    int32_t framesDelivered = 0;
};

static_assert(sizeof(VoiceRenderStatistics) == 36, "nine 32-bit totals");

// Adds one channel's counters to the totals (under the process-wide lock);
// the totals wrap like 32-bit counters rather than overflow.
void addRenderStatistics(int32_t framesTooLate, int32_t framesSkipped, int32_t framesReceived,
                         int32_t framesDelivered);

// A consistent copy of the nine totals.
VoiceRenderStatistics readRenderStatistics();

}  // namespace KivVoice
