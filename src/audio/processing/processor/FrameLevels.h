// The peak and energy levels that capture filters write for a frame.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "kivvoice/AudioCodecInfo.h"

namespace KivVoice {

// amplitude = largest |sample| (32768 for -32768); energy = sum of the
// magnitudes / rate. The samples are measured as one run whatever the
// channel count. The caller checks that samples and rate are usable.
inline void writeFrameLevels(const int16_t* samples, int count, int32_t rate, captureDataInfo_t* info) {
    int32_t peak = 0;
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        const int32_t m = std::abs(int32_t(samples[i]));
        if (m > peak) peak = m;
        sum += double(m);
    }
    info->amplitude = peak;
    info->energy = sum * double(1.0f / float(rate));
}

}  // namespace KivVoice
