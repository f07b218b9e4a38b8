// The DirectSound description of the module's 16-bit PCM streams, shared by
// the capture buffer and the output buffer.
#pragma once

#include <cstdint>

#include "kivwin/mmreg.h"

namespace KivVoice {

// Interleaved 16-bit PCM at the rate and channel count; the caller checks
// that both are usable.
inline WAVEFORMATEX pcm16WaveFormat(int32_t sampleRate, int32_t channels) {
    WAVEFORMATEX format = {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = WORD(channels);
    format.nSamplesPerSec = DWORD(sampleRate);
    format.wBitsPerSample = 16;
    format.nBlockAlign = WORD(channels * 2);
    format.nAvgBytesPerSec = DWORD(sampleRate) * format.nBlockAlign;
    format.cbSize = 0;
    return format;
}

}  // namespace KivVoice
