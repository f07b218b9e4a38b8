// The peak and energy levels that capture filters write for a frame.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "kivvoice/AudioCodecInfo.h"

namespace KivVoice {

// amplitude = largest |sample| (32768 for -32768); energy = sum of the
// magnitudes / rate. The samples are measured as one run whatever the
// channel count. The caller checks that samples and rate are usable.
// The magnitudes are summed as integers (a frame's sum is far below 2^53, so
// it is the number a sum in double gives), in blocks short enough for 32-bit
// partial sums, which the compiler turns into vector code.
inline void writeFrameLevels(const int16_t* samples, int count, int32_t rate, captureDataInfo_t* info) {
    const int kBlock = 64;  // 64 x 32768 fits a 32-bit sum
    int32_t peak = 0;
    int64_t sum = 0;
    int i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        int32_t blockPeak = 0, blockSum = 0;
        for (int j = 0; j < kBlock; ++j) {
            const int32_t m = std::abs(int32_t(samples[i + j]));
            blockPeak = m > blockPeak ? m : blockPeak;
            blockSum += m;
        }
        peak = blockPeak > peak ? blockPeak : peak;
        sum += blockSum;
    }
    for (; i < count; ++i) {
        const int32_t m = std::abs(int32_t(samples[i]));
        peak = m > peak ? m : peak;
        sum += m;
    }
    info->amplitude = peak;
    info->energy = double(sum) * double(1.0f / float(rate));
}

}  // namespace KivVoice
