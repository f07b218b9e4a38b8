// The module's real FFT before it was tuned for speed, for timing against
// (same tables, same results within single-precision rounding).
#pragma once

#include "audio/dsp/Fft.h"

namespace kivbench {
namespace fft_baseline {

void forward(KivVoice::FftTable* table, const float* in, float* out);
void inverse(KivVoice::FftTable* table, const float* in, float* out);

}  // namespace fft_baseline
}  // namespace kivbench
