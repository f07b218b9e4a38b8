// Frame-by-frame driving of a speech preprocessor state and level figures on
// the aligned input and output (the output lags the input by one frame).
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/dsp/SpeechPreprocessor.h"

namespace KivTest {

struct PreprocessorDeleter {
    void operator()(KivVoice::SpeexPreprocessorState* st) const { KivVoice::speex_preprocess_destroy(st); }
};
using PreprocessorPtr = std::unique_ptr<KivVoice::SpeexPreprocessorState, PreprocessorDeleter>;

inline int setInt(KivVoice::SpeexPreprocessorState* st, int request, int value) {
    return KivVoice::speex_preprocess_ctl(st, request, &value);
}

// The two frame formats the module uses: 20 ms at 16 kHz and the capture
// frame of 40 ms at 24 kHz.
struct Format {
    int rate;
    int frame;
};
inline constexpr Format kFormats[] = {{16000, 320}, {24000, 960}};

inline std::string formatName(const Format& f) { return std::to_string(f.rate) + "Hz/" + std::to_string(f.frame); }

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

// Output energy for the input span [begin, end), the output lagging by
// `delay` samples (the frame delay).
inline double delayedEnergyOf(const std::vector<int16_t>& out, size_t begin, size_t end, int delay,
                              const std::vector<uint8_t>* mask = nullptr) {
    double e = 0.0;
    for (size_t i = begin; i < end && i + delay < out.size(); i++) {
        if (mask && !(*mask)[i]) continue;
        const double v = out[i + delay];
        e += v * v;
    }
    return e;
}

inline double db(double ratio) { return 10.0 * std::log10(ratio); }

// How the voice decision did from a given frame on: speech frames and those
// it found, pause frames and those it flagged (frames of neither kind left
// out).
enum class FrameKind { Neither, Speech, Pause };

struct DecisionScore {
    int speech = 0, hits = 0, pauses = 0, alarms = 0;
};

template <typename KindOf>
DecisionScore scoreDecisions(const std::vector<int>& decisions, size_t firstFrame, KindOf kindOf) {
    DecisionScore s;
    for (size_t k = firstFrame; k < decisions.size(); k++) {
        const FrameKind kind = kindOf(k);
        if (kind == FrameKind::Speech) {
            s.speech++;
            s.hits += decisions[k];
        } else if (kind == FrameKind::Pause) {
            s.pauses++;
            s.alarms += decisions[k];
        }
    }
    return s;
}

}  // namespace KivTest
