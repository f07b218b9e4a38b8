// Process-wide playback totals as the host reads them through
// IKivAudioRender::getStatistics: nine 32-bit counters, all 0 when the module
// is loaded. Every destroyed render channel (of any renderer in the process)
// adds its jitter-buffer counters to the last four. Channels are destroyed
// when the renderer stops, when they are removed and when their renderer is
// destroyed, not while they play: the totals stay 0 until then.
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

}  // namespace KivVoice
