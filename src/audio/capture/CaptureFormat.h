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

// Whether the encoder of `codecType` (1 = Opus, else Speex) encodes a stream
// of this format as it stands. Each runs one format of its own and converts
// nothing: Opus takes 24000 Hz mono with 40 ms packets, Speex 16000 Hz mono
// or stereo with 40 ms packets (two 20 ms wideband frames). Any other format
// would give no packets or audio at the wrong pace, so it is logged and must
// be refused.
bool checkEncoderFormat(const AudioCodecInfo& info, int32_t codecType, const wchar_t* who);

}  // namespace KivVoice
