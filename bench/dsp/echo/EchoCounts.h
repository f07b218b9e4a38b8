// What the echo quality bench and the -O2 instruction counter share: our
// canceller and preprocessor as the Speex-based capture filter makes them,
// the scenes, and the instruction counts of our canceller (alone and with the
// preprocessor) on each rate's cost scene under callgrind. The counter is the
// same code with the signal-processing core built at -O2, so that the two
// counts tell the code's share from the compiler flags'.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio/dsp/EchoCanceller.h"
#include "audio/dsp/SpeechPreprocessor.h"
#include "audio/dsp/common/SyntheticSpeech.h"
#include "audio/dsp/echo/EchoSceneUtil.h"
#include "audio/processing/processor/SpeexPreprocessor.h"
#include "common/CallgrindCounts.h"

namespace kivbench {

const double kEchoDelayMs = 5.0;
const int kCountRates[] = {16000, 24000, 32000};
const int kCostSceneSeconds = 8;

// Our canceller and preprocessor for mono frames of 40 ms at `rate`, made
// and set up by the Speex-based capture filter itself (the fuller
// enhancement on, the gain control off as the frame processor leaves it, the
// canceller attached), then driven directly: the bench hands the far end over
// itself instead of the store of played audio.
struct OurRoad {
    KivVoice::SpeexPreprocessor filter;
    explicit OurRoad(int rate) {
        filter.setFlags(KivVoice::SpeexPreprocessor::kFlagEchoCancellation);
        // Turning the voice decision on writes a warning to standard error
        // each time; the bench's tables would drown in it, so it is not shown.
        std::fflush(stderr);
        const int savedStderr = dup(2);
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) dup2(devNull, 2);
        filter.setFrameFormat(rate * 40 / 1000, rate, 1);
        std::fflush(stderr);
        if (savedStderr >= 0) dup2(savedStderr, 2);
        if (savedStderr >= 0) close(savedStderr);
        if (devNull >= 0) close(devNull);
    }
    KivVoice::SpeexEchoCancellerState* canceller() const { return filter.echoCancellerState(); }
    KivVoice::SpeexPreprocessorState* preprocessor() const { return filter.preprocessorState(0); }
};

inline KivTest::EchoScene sceneOf(const std::vector<double>& far, int rate) {
    return KivTest::buildScene(far, KivTest::echoPath(rate, kEchoDelayMs, 60.0, 15.0, 0.5, 3),
                               KivTest::whiteNoise(far.size(), 10.0, 99), nullptr, 0.0, rate);
}

// The cost scene of a rate: 8 s of synthetic speech at the far end.
inline KivTest::EchoScene costScene(int rate) {
    return sceneOf(KivTest::syntheticSpeech(static_cast<size_t>(kCostSceneSeconds * rate), rate, 21), rate);
}

// 40 ms frames in a cost scene (the same at every rate).
inline double costSceneFrames() { return kCostSceneSeconds * 1000.0 / 40.0; }

// Under callgrind: every frame of each rate's cost scene through our
// canceller alone, dumped as "canceller <rate>", and through the canceller
// and the preprocessor, dumped as "preprocessed <rate>".
inline void countOurs() {
    for (int rate : kCountRates) {
        const KivTest::EchoScene scene = costScene(rate);
        const size_t n = static_cast<size_t>(rate * 40 / 1000);
        for (int withPreprocessor = 0; withPreprocessor < 2; ++withPreprocessor) {
            const OurRoad road(rate);
            std::vector<int16_t> out(scene.mic.size(), 0);
            zeroCounts();
            for (size_t f = 0; f < scene.mic.size() / n; ++f) {
                KivVoice::speex_echo_cancel_frame(road.canceller(), &scene.mic[f * n], &scene.far[f * n], &out[f * n]);
                if (withPreprocessor) KivVoice::speex_preprocess_frame(road.preprocessor(), &out[f * n]);
            }
            dumpCounts((withPreprocessor ? "preprocessed " : "canceller ") + std::to_string(rate));
        }
    }
}

}  // namespace kivbench
