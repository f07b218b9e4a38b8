// Bounds on a stream format that no real stream reaches. Both roads refuse a
// format beyond them, so that no packet time or frame size handed in by the
// host can make the module allocate gigabytes.
#pragma once

#include <cstdint>

#include "kivvoice/AudioCodecInfo.h"

namespace KivVoice {

const int32_t kMaxPacketTimeMs = 1000;
const int64_t kMaxFrameBytes = 4 * 1024 * 1024;

// Bytes of one packet time of 16-bit samples, in 64 bits. Whole samples per
// channel first: a packet time that holds a fraction of a sample must not
// make a frame of half a sample frame.
inline int64_t streamFrameBytes(const AudioCodecInfo& f) {
    return static_cast<int64_t>(f.sampleRate) * f.packetTime / 1000 * f.channels * 2;
}

inline bool withinStreamLimits(const AudioCodecInfo& f) {
    return f.packetTime <= kMaxPacketTimeMs && streamFrameBytes(f) <= kMaxFrameBytes;
}

}  // namespace KivVoice
