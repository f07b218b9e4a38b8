// Stream description shared by the capture and playback sides, and the
// per-frame levels handed to the host with every captured packet.
#pragma once

#include <cstdint>

namespace KivVoice {

// Six 32-bit integers, in this order. codecType 1 is Opus, anything else Speex.
// The two reserved fields are only copied.
struct AudioCodecInfo {
    int32_t sampleRate = 24000;
    int32_t channels = 1;
    int32_t reserved1 = 1;
    int32_t codecType = 1;
    int32_t reserved2 = -1;
    int32_t packetTime = 40;  // milliseconds
};

static_assert(sizeof(AudioCodecInfo) == 24, "AudioCodecInfo is six 32-bit integers");

inline bool operator==(const AudioCodecInfo& a, const AudioCodecInfo& b) {
    return a.sampleRate == b.sampleRate && a.channels == b.channels && a.reserved1 == b.reserved1 &&
           a.codecType == b.codecType && a.reserved2 == b.reserved2 && a.packetTime == b.packetTime;
}
inline bool operator!=(const AudioCodecInfo& a, const AudioCodecInfo& b) { return !(a == b); }

// Levels of one captured frame; zeroed before each frame and filled by the
// capture filters.
struct captureDataInfo_t {
    int32_t amplitude = 0;  // largest sample magnitude
    double energy = 0.0;    // sum of sample magnitudes divided by 24000 (or the stream rate)
    float voiceLevel = 0.0f;
};

}  // namespace KivVoice
