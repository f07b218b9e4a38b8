// Frame-by-frame driving of a speech preprocessor state and level figures on
// the aligned input and output (the output lags the input by one frame).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/dsp/SpeechPreprocessor.h"

namespace KivTest {

struct PreprocessRun {
    std::vector<int16_t> output;  // output[i] belongs to input[i - frame]
    std::vector<int> decisions;   // per frame
};

inline PreprocessRun runPreprocessor(KivVoice::SpeexPreprocessorState* st, const std::vector<int16_t>& input,
                                     int frame) {
    PreprocessRun run;
    run.output = input;
    const size_t frames = input.size() / frame;
    run.output.resize(frames * frame);
    for (size_t k = 0; k < frames; k++) run.decisions.push_back(KivVoice::speex_preprocess_frame(st, &run.output[k * frame]));
    return run;
}

// Energy of input samples [begin, end) where mask (if given) is set.
inline double energyOf(const std::vector<int16_t>& x, size_t begin, size_t end,
                       const std::vector<uint8_t>* mask = nullptr) {
    double e = 0.0;
    for (size_t i = begin; i < end && i < x.size(); i++) {
        if (mask && !(*mask)[i]) continue;
        e += static_cast<double>(x[i]) * x[i];
    }
    return e;
}

// Output energy for the input span [begin, end) (shifted by the frame delay).
inline double delayedEnergyOf(const std::vector<int16_t>& out, size_t begin, size_t end, int frame,
                              const std::vector<uint8_t>* mask = nullptr) {
    double e = 0.0;
    for (size_t i = begin; i < end && i + frame < out.size(); i++) {
        if (mask && !(*mask)[i]) continue;
        const double v = out[i + frame];
        e += v * v;
    }
    return e;
}

inline double db(double ratio) { return 10.0 * std::log10(ratio); }

}  // namespace KivTest
