// Speech preprocessor with an echo canceller attached: the canceller's
// residual-echo estimate drives extra suppression; a residual that cannot be
// trusted (another frame size, bins that are not finite) is not used.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio/dsp/EchoCanceller.h"
#include "audio/dsp/SpeechPreprocessor.h"
#include "audio/dsp/preprocess/PreprocessTestUtil.h"
#include "audio/dsp/preprocess/SpeechLike.h"

using namespace KivVoice;
using namespace KivTest;

namespace {

constexpr int kRate = 24000;
constexpr int kFrame = 960;

struct EchoDeleter {
    void operator()(SpeexEchoCancellerState* st) const { speex_echo_destroy(st); }
};
using EchoPtr = std::unique_ptr<SpeexEchoCancellerState, EchoDeleter>;

EchoPtr makeCanceller(int frame) {
    EchoPtr echo(speex_echo_create(frame, 5 * frame, 1, 1));
    int rate = kRate;
    EXPECT_EQ(0, speex_echo_ctl(echo.get(), ECHO_SET_SAMPLING_RATE, &rate));
    return echo;
}

// Far end, and the microphone hearing it through a room: 5 ms of delay and a
// decaying tail well inside the five-frame filter, plus near-end noise.
struct EchoScene {
    std::vector<int16_t> far, mic, echoOnly;
};

EchoScene makeScene(bool speechFarEnd, double seconds) {
    const size_t n = static_cast<size_t>(seconds * kRate);
    std::vector<double> far;
    if (speechFarEnd) {
        SpeechLikeOptions o;
        o.sampleRate = kRate;
        o.seconds = seconds;
        o.voicedRms = 4000.0;
        o.pauseMinMs = 100.0;
        o.pauseMaxMs = 400.0;
        o.seed = 21;
        far = makeSpeechLike(o).samples;
    } else {
        far = makeWhiteNoise(n, 3000.0, 22);
    }
    const size_t delay = kRate * 5 / 1000;
    const size_t tail = kRate * 60 / 1000;
    std::vector<double> h(delay + tail, 0.0);
    SignalRandom rng(23);
    for (size_t k = 0; k < tail; k++) h[delay + k] = 0.35 * std::exp(-static_cast<double>(k) / (kRate * 0.008)) * rng.gaussian();
    h[delay] = 0.5;

    std::vector<double> echo(n, 0.0);
    for (size_t i = 0; i < n; i++) {
        double acc = 0.0;
        for (size_t k = delay; k < h.size() && k <= i; k++) acc += h[k] * far[i - k];
        echo[i] = acc;
    }
    std::vector<double> noise = makeWhiteNoise(n, 20.0, 24);
    std::vector<double> mic(n);
    for (size_t i = 0; i < n; i++) mic[i] = echo[i] + noise[i];

    EchoScene s;
    s.far = toPcm16(far);
    s.mic = toPcm16(mic);
    s.echoOnly = toPcm16(echo);
    return s;
}

struct SceneResult {
    std::vector<int16_t> cancelled;     // canceller output
    std::vector<int16_t> preprocessed;  // canceller output through the preprocessor (one frame late)
};

SceneResult runScene(const EchoScene& s, bool attachResidual) {
    EchoPtr echo = makeCanceller(kFrame);
    PreprocessorPtr pre(speex_preprocess_create(kFrame, kRate));
    if (attachResidual) {
        EXPECT_EQ(0, speex_preprocess_ctl(pre.get(), PP_SET_ECHO_STATE, echo.get()));
    }
    SceneResult r;
    const size_t frames = s.mic.size() / kFrame;
    r.cancelled.resize(frames * kFrame);
    r.preprocessed.resize(frames * kFrame);
    // As the enhancement filters do: cancel a frame, then preprocess it (the
    // preprocessor reads the residual of the frame just cancelled).
    for (size_t k = 0; k < frames; k++) {
        int16_t* cancelled = &r.cancelled[k * kFrame];
        speex_echo_cancel_frame(echo.get(), &s.mic[k * kFrame], &s.far[k * kFrame], cancelled);
        std::copy(cancelled, cancelled + kFrame, r.preprocessed.begin() + k * kFrame);
        speex_preprocess_frame(pre.get(), &r.preprocessed[k * kFrame]);
    }
    return r;
}

}  // namespace

// Echo return loss enhancement after convergence: the canceller alone, then
// the canceller followed by the preprocessor with and without the residual
// estimate attached. Attaching the residual must add at least 10 dB.
TEST(PreprocessorEchoResidual, ResidualSuppressionAddsEchoReduction) {
    for (bool speech : {false, true}) {
        SCOPED_TRACE(speech ? "speech far end" : "noise far end");
        const EchoScene s = makeScene(speech, 10.0);
        const SceneResult with = runScene(s, true);
        const SceneResult without = runScene(s, false);
        const size_t from = 3 * kRate, to = s.mic.size() - 2 * kFrame;
        const double micEnergy = energyOf(s.mic, from, to);
        const double erleCanceller = db(micEnergy / energyOf(with.cancelled, from, to));
        const double erlePlain = db(micEnergy / delayedEnergyOf(without.preprocessed, from, to, kFrame));
        const double erleResidual = db(micEnergy / delayedEnergyOf(with.preprocessed, from, to, kFrame));
        std::printf("ERLE %s: canceller %.1f dB, + preprocessor %.1f dB, + residual suppression %.1f dB\n",
                    speech ? "speech" : "noise", erleCanceller, erlePlain, erleResidual);
        EXPECT_GE(erleResidual - erleCanceller, 10.0);
        EXPECT_GT(erleResidual, erlePlain + 3.0) << "the residual estimate itself must add suppression";
    }
}

// A canceller of another frame size writes a residual of another length: it
// is not read (the preprocessor works as without a canceller) and attaching
// it writes a warning.
TEST(PreprocessorEchoResidual, CancellerOfAnotherFrameSizeIsIgnored) {
    SpeechLikeOptions o;
    o.sampleRate = kRate;
    o.seconds = 4.0;
    o.seed = 31;
    const std::vector<int16_t> in = inWhiteNoise(makeSpeechLike(o).samples, 200.0, 32);

    PreprocessorPtr plain(speex_preprocess_create(kFrame, kRate));
    const std::vector<int16_t> expected = runPreprocessor(plain.get(), in, kFrame).output;

    for (int otherFrame : {kFrame / 2, 2 * kFrame}) {
        SCOPED_TRACE(otherFrame);
        EchoPtr echo = makeCanceller(otherFrame);
        // Give the canceller a large residual to report, were it read.
        for (int i = 0; i < 2 * otherFrame; i++) echo->echoHistory[i] = 3000.0f * std::sin(0.37f * i);
        echo->isAdapted = 1;
        echo->leak = 1.0f;

        PreprocessorPtr pre(speex_preprocess_create(kFrame, kRate));
        testing::internal::CaptureStderr();
        ASSERT_EQ(0, speex_preprocess_ctl(pre.get(), PP_SET_ECHO_STATE, echo.get()));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("warning: ")) << err;
        EXPECT_NE(std::string::npos, err.find(std::to_string(otherFrame))) << err;
        SpeexEchoCancellerState* back = nullptr;
        ASSERT_EQ(0, speex_preprocess_ctl(pre.get(), PP_GET_ECHO_STATE, &back));
        EXPECT_EQ(echo.get(), back);

        EXPECT_EQ(expected, runPreprocessor(pre.get(), in, kFrame).output);
    }
}

// Residual bins that are not finite count as 0. The canceller is set up so
// that its residual has an exact 0 at bin 0 (which passes the first-bin
// check) and overflows to infinity in every bin that is not exactly 0.
TEST(PreprocessorEchoResidual, NonFiniteResidualBinsCountAsZero) {
    SpeechLikeOptions o;
    o.sampleRate = kRate;
    o.seconds = 3.0;
    o.seed = 41;
    const std::vector<int16_t> in = toPcm16(makeSpeechLike(o).samples);

    PreprocessorPtr plain(speex_preprocess_create(kFrame, kRate));
    const std::vector<int16_t> expected = runPreprocessor(plain.get(), in, kFrame).output;

    EchoPtr echo = makeCanceller(kFrame);
    const int w = 2 * kFrame;
    for (int i = 0; i < w; i++) {
        echo->echoHistory[i] = 1.0f;
        echo->window[i] = 0.0f;
    }
    // Two opposite samples: their sum (bin 0) is exactly 0; in the other bins
    // even the rounding residue of 1e37 / W squares beyond the float range.
    echo->window[100] = 1e37f;
    echo->window[101 + kFrame / 3] = -1e37f;
    echo->isAdapted = 1;
    echo->leak = 1.0f;
    {
        std::vector<float> residual(kFrame + 1);
        speex_echo_residual(echo.get(), residual.data());
        ASSERT_EQ(0.0f, residual[0]);
        int infinite = 0, finite = 0;
        for (float v : residual) {
            infinite += std::isinf(v) ? 1 : 0;
            finite += v != 0.0f && std::isfinite(v) ? 1 : 0;
        }
        ASSERT_GT(infinite, kFrame / 2) << "the fixture must produce infinite bins";
        ASSERT_EQ(0, finite) << "every bin must be 0 or not finite";
    }

    PreprocessorPtr pre(speex_preprocess_create(kFrame, kRate));
    ASSERT_EQ(0, speex_preprocess_ctl(pre.get(), PP_SET_ECHO_STATE, echo.get()));
    EXPECT_EQ(expected, runPreprocessor(pre.get(), in, kFrame).output);
}
