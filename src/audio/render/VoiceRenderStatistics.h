// Process-wide playback totals: every destroyed render channel adds its
// jitter-buffer counters; the renderer reports them.
#pragma once

#include <cstdint>

#include "kivvoice/VoiceRenderStatistics.h"

namespace KivVoice {

// The record itself is exported (kivvoice/VoiceRenderStatistics.h).

// Adds one channel's counters to the totals (under the process-wide lock);
// the totals wrap like 32-bit counters rather than overflow.
void addRenderStatistics(int32_t framesTooLate, int32_t framesSkipped, int32_t framesReceived,
                         int32_t framesDelivered);

// A consistent copy of the nine totals.
VoiceRenderStatistics readRenderStatistics();

}  // namespace KivVoice
