// Checks on a capture stream format handed in by the host.
#pragma once

#include <cstdint>

#include "kivvoice/AudioCodecInfo.h"

namespace KivVoice {

// Bytes of one frame, whole sample frames only (the samples of one packet
// time per channel, truncated, times channels x 2), or -1 when that does not
// fit 32 bits.
int64_t captureFrameBytes(const AudioCodecInfo& info);

// Whether a capture format can be used: a positive sample rate, one or two
// channels, a positive packet time of at most a second, a frame of at most
// a few megabytes and a byte rate that fits 32 bits. An unusable one is logged (with `who` naming the caller)
// and must be refused.
bool checkCaptureFormat(const AudioCodecInfo& info, const wchar_t* who);

}  // namespace KivVoice
