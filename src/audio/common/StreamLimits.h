// Bounds on a stream format that no real stream reaches. Both roads refuse a
// format beyond them, so that no packet time or frame size handed in by the
// host can make the module allocate gigabytes.
#pragma once

#include <cstdint>

#include "kivvoice/AudioCodecInfo.h"

namespace KivVoice {

const int32_t kMaxPacketTimeMs = 1000;
const int64_t kMaxFrameBytes = 4 * 1024 * 1024;

// Bytes of one packet time of 16-bit samples, in 64 bits.
inline int64_t streamFrameBytes(const AudioCodecInfo& f) {
    return static_cast<int64_t>(f.channels) * f.packetTime * f.sampleRate * 2 / 1000;
}

inline bool withinStreamLimits(const AudioCodecInfo& f) {
    return f.packetTime <= kMaxPacketTimeMs && streamFrameBytes(f) <= kMaxFrameBytes;
}

}  // namespace KivVoice
