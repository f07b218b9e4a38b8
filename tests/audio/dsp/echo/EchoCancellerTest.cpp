/*
 * Checks the echo canceller through its C interface: creation and refusal, sample-rate control,
 * reset, the microphone path, adaptation, divergence recovery and multichannel use. Signal tests
 * build synthetic or recorded scenes, feed them to the canceller frame by frame, and judge the
 * output by echo reduction in dB or by sample bounds. Many tests also read the state struct's
 * fields directly, so they are tied to its memory layout and internal counters as well as to the
 * audio. The start-state helper is shared by the creation, reset and divergence tests, which holds
 * a reset state to the same values as a new one.
 */
#include "audio/dsp/EchoCanceller.h"

#include "audio/dsp/echo/EchoSceneUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace KivVoice;
using namespace KivTest;

namespace {

// At this rate a 960-sample frame lasts 0.04 s, so 25 frames make a second. The frame counts, time
// windows and limits in the tests below rest on that ratio.
const int kRate = 24000;
const int kFrame = 960;
const int kW = 2 * kFrame;

bool allZero(const float* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0.0f) return false;
    }
    return true;
}

// Weights hold one spectrum of windowSize floats for each microphone, block and speaker. For the
// usual one-by-one, five-block canceller that is 1 * 5 * 1 * 1920 = 9600 floats. The cast comes
// first so that the whole product is computed in size_t rather than int.
size_t weightCount(const SpeexEchoCancellerState* st) {
    return static_cast<size_t>(st->micCount) * st->blockCount * st->speakerCount * st->windowSize;
}

// Fields that create and reset set; compared between a used-and-reset state
// and a fresh one.
void expectStartState(const SpeexEchoCancellerState* st) {
    // The far-end history holds M + 1 spectra per speaker, one more than the filter has blocks,
    // while the power spectrum has N + 1 bins. Sizes are taken from the state itself, so the
    // helper serves any shape.
    const int N = st->frameSize, W = st->windowSize, M = st->blockCount;
    EXPECT_EQ(st->frameCount, 0);
    EXPECT_EQ(st->divergence, 0);
    EXPECT_EQ(st->isAdapted, 0);
    EXPECT_EQ(st->clippedSamples, 0);
    EXPECT_EQ(st->adaptationSum, 0.0f);
    EXPECT_EQ(st->leakNumerator, 1.0f);
    EXPECT_EQ(st->leakDenominator, 1.0f);
    EXPECT_EQ(st->diffMeanFast, 0.0f);
    EXPECT_EQ(st->diffMeanSlow, 0.0f);
    EXPECT_EQ(st->diffVarFast, 0.0f);
    EXPECT_EQ(st->diffVarSlow, 0.0f);
    EXPECT_TRUE(allZero(st->backgroundWeights, weightCount(st)));
    EXPECT_TRUE(allZero(st->foregroundWeights, weightCount(st)));
    EXPECT_TRUE(allZero(st->farSpectra, static_cast<size_t>(M + 1) * st->speakerCount * W));
    EXPECT_TRUE(allZero(st->farPower, N + 1));
    EXPECT_TRUE(allZero(st->farBuffer, static_cast<size_t>(st->speakerCount) * W));
    EXPECT_TRUE(allZero(st->notchState, 2 * st->micCount));
    // ASSERT leaves only this helper, not the calling test. It stops at the first wrong bin
    // instead of reporting up to N + 1 failures.
    for (int b = 0; b <= N; ++b) ASSERT_EQ(st->stepScale[b], 1.0f);
    EXPECT_EQ(st->playbackRingPos, 2 * N);
    EXPECT_EQ(st->playbackRingStarted, 0);
}

// Far-end white noise through a room path, a little near-end noise.
EchoScene noiseScene(double seconds, uint64_t seed = 11) {
    // Far end, echo path and near-end noise take consecutive seeds, which keeps the near-end noise
    // from repeating the far-end sequence. A repeated sequence would look like echo to the filter.
    const size_t n = static_cast<size_t>(seconds * kRate);
    const std::vector<double> far = whiteNoise(n, 3000.0, seed);
    const std::vector<double> path = echoPath(kRate, 5.0, 60.0, 15.0, 0.5, seed + 1);
    return buildScene(far, path, whiteNoise(n, 10.0, seed + 2));
}

// GoogleTest allows one stderr capture at a time, and take() is what ends it. Each instance
// therefore needs its take() before another is constructed, which matters in tests that build one
// per loop pass.
struct StderrCapture {
    StderrCapture() { testing::internal::CaptureStderr(); }
    std::string take() { return testing::internal::GetCapturedStderr(); }
};

// Compared for equality, line break included, so a test that expects it also proves that nothing
// else was written to stderr during the captured call.
const char kResetLine[] =
    "warning: The echo canceller started acting funny and got slapped (reset). It swears it will behave now.\n";

}  // namespace

// ---------------------------------------------------------------------------
// Creation, control, reset

TEST(EchoCancellerCreate, RefusesUnusableShapesAndDestroyAcceptsNull) {
    struct Case {
        int frame, filter, mics, speakers;
    };
    // A frame of 1 is refused while 2 is the smallest accepted below. The last shape would give 2
    // blocks of 2^30 floats for each of 64 * 64 pairs, 2^43 floats per weight set, so the size
    // arithmetic must not wrap to a small number and let the creation succeed.
    const Case refused[] = {{0, 4800, 1, 1}, {1, 4800, 1, 1},   {-960, 4800, 1, 1}, {960, 0, 1, 1},
                            {960, -1, 1, 1}, {960, 4800, 0, 1}, {960, 4800, 1, 0},  {1 << 29, 1 << 30, 64, 64}};
    for (const Case& c : refused) {
        EXPECT_EQ(speex_echo_create(c.frame, c.filter, c.mics, c.speakers), nullptr)
            << c.frame << " " << c.filter << " " << c.mics << " " << c.speakers;
    }
    speex_echo_destroy(nullptr);
    // A filter of one sample is shorter than the frame and still gets a whole block.
    EchoPtr smallest(speex_echo_create(2, 1, 1, 1));
    ASSERT_TRUE(smallest);
    EXPECT_EQ(smallest->blockCount, 1);
}

TEST(EchoCancellerCreate, StartValues) {
    struct Case {
        int frame, filter, blocks;
    };
    // The block count is the filter length divided by the frame, rounded up: 4800 / 960 gives 5,
    // one sample more gives 6, and 1 / 160 gives 1.
    for (const Case& c : {Case{960, 4800, 5}, Case{960, 4801, 6}, Case{160, 800, 5}, Case{160, 1, 1}}) {
        EchoPtr st(speex_echo_create(c.frame, c.filter, 1, 1));
        ASSERT_TRUE(st);
        EXPECT_EQ(st->frameSize, c.frame);
        EXPECT_EQ(st->windowSize, 2 * c.frame);
        EXPECT_EQ(st->blockCount, c.blocks);
        // Creation takes no rate, so a new state assumes 8000 Hz until the control call changes
        // it. The smoothing factor is frame / rate, here 960 / 8000 = 0.12 or 160 / 8000 = 0.02.
        EXPECT_EQ(st->sampleRate, 8000);
        EXPECT_FLOAT_EQ(st->spectrumSmoothing, c.frame / 8000.0f);
        EXPECT_FLOAT_EQ(st->notchRadius, 0.9f);
        EXPECT_FLOAT_EQ(st->emphasis, 0.9f);
        EXPECT_EQ(st->leak, 0.0f);
        expectStartState(st.get());
        // Block shares: decreasing, adding up to 0.8.
        double sum = 0.0;
        for (int j = 0; j < c.blocks; ++j) {
            sum += st->blockShare[j];
            if (j) {
                EXPECT_LT(st->blockShare[j], st->blockShare[j - 1]);
            }
        }
        EXPECT_NEAR(sum, 0.8, 1e-6);
        // Hann window over the transform length.
        const int W = 2 * c.frame;
        // A periodic Hann window is 0 at the start, 1 at half its length and 0.5 at a quarter. For
        // a 960 frame those are indices 0, 960 and 480.
        EXPECT_EQ(st->window[0], 0.0f);
        EXPECT_FLOAT_EQ(st->window[c.frame], 1.0f);
        EXPECT_FLOAT_EQ(st->window[W / 4], 0.5f);
        ASSERT_TRUE(st->fftTable);
        EXPECT_EQ(st->fftTable->size, W);
    }
}

TEST(EchoCancellerControl, SampleRateSetsRatesAndNotchRadius) {
    struct Case {
        int rate;
        float radius;
    };
    // The rates sit in pairs on both sides of each switch, so moving a limit by 1 Hz or swapping
    // >= for > fails: 11999 keeps 0.9 and 12000 takes 0.982, 23999 keeps 0.982 and 24000 takes
    // 0.992.
    const Case cases[] = {{8000, 0.9f},    {11999, 0.9f},   {12000, 0.982f},
                          {23999, 0.982f}, {24000, 0.992f}, {48000, 0.992f}};
    // One state goes through all the rates, so every call must replace what the previous one
    // derived.
    EchoPtr st(speex_echo_create(kFrame, 5 * kFrame, 1, 1));
    for (const Case& c : cases) {
        int r = c.rate;
        EXPECT_EQ(speex_echo_ctl(st.get(), ECHO_SET_SAMPLING_RATE, &r), 0);
        EXPECT_EQ(st->sampleRate, c.rate);
        EXPECT_FLOAT_EQ(st->notchRadius, c.radius) << c.rate;
    }
    int r = 24000;
    speex_echo_ctl(st.get(), ECHO_SET_SAMPLING_RATE, &r);
    // Derived from the frame duration, 960 / 24000 = 0.04 s: the smoothing equals it, the
    // correlation rate is twice it and the maximum is half of it.
    EXPECT_FLOAT_EQ(st->spectrumSmoothing, 0.04f);
    EXPECT_FLOAT_EQ(st->correlationRate, 0.08f);
    EXPECT_FLOAT_EQ(st->correlationRateMax, 0.02f);
}

TEST(EchoCancellerControl, RefusesBadRequestsWithoutChangingState) {
    EchoPtr st = makeCanceller(kFrame, 5, kRate);
    int zero = 0, negative = -16000, rate = 16000;
    StderrCapture err;
    // Covers a missing value, a zero and a negative rate, an unknown request and a null state.
    // Each must return -1 and leave the state as it was.
    EXPECT_EQ(speex_echo_ctl(st.get(), ECHO_SET_SAMPLING_RATE, nullptr), -1);
    EXPECT_EQ(speex_echo_ctl(st.get(), ECHO_SET_SAMPLING_RATE, &zero), -1);
    EXPECT_EQ(speex_echo_ctl(st.get(), ECHO_SET_SAMPLING_RATE, &negative), -1);
    EXPECT_EQ(speex_echo_ctl(st.get(), 12345, &rate), -1);
    EXPECT_EQ(speex_echo_ctl(nullptr, ECHO_SET_SAMPLING_RATE, &rate), -1);
    const std::string text = err.take();
    EXPECT_NE(text.find("warning: "), std::string::npos);
    EXPECT_EQ(st->sampleRate, kRate);
    EXPECT_FLOAT_EQ(st->notchRadius, 0.992f);
    // The smoothing is frame / rate, so a zero rate that got through would make it infinite.
    EXPECT_TRUE(std::isfinite(st->spectrumSmoothing));
}

TEST(EchoCancellerReset, ReturnsAdaptiveStateToStartAndKeepsSettings) {
    EchoPtr st = makeCanceller(kFrame, 5, kRate);
    EchoScene scene = noiseScene(3.0);
    scene.run(st.get());
    // Without processed frames the reset would have nothing to clear and the checks after it would
    // pass trivially.
    ASSERT_GT(st->frameCount, 0);
    // Leak and the second half of the echo history are copied before the reset because they must
    // survive it. They are left out of the start-state helper for that reason.
    const float leak = st->leak;
    std::vector<float> historyTail(st->echoHistory + kFrame, st->echoHistory + kW);
    speex_echo_reset(st.get());
    expectStartState(st.get());
    EXPECT_EQ(st->leak, leak);
    EXPECT_EQ(st->sampleRate, kRate);
    EXPECT_FLOAT_EQ(st->notchRadius, 0.992f);
    // Reset clears only the first frame of the two-frame echo history. The second frame must stay
    // identical byte for byte, which memcmp checks without any float tolerance.
    EXPECT_TRUE(allZero(st->echoHistory, kFrame));
    EXPECT_EQ(0, std::memcmp(historyTail.data(), st->echoHistory + kFrame, kFrame * sizeof(float)));
}

// ---------------------------------------------------------------------------
// Signal path

TEST(EchoCancellerSignal, SilentFarEndGivesTheNotchedMicrophone) {
    // DC notch in double: u = m0 + v; out = r*u; m0 = m1 + 2(r*u - v); m1 = v - g*u.
    for (int rate : {16000, 24000}) {
        // Runs a reference copy of the notch beside the canceller. With a silent far end there is
        // no echo to subtract, so the output must be the filtered microphone alone. At 24 kHz r =
        // 0.992 and g = 0.984064 + 0.7 * 0.000064 = 0.9841088, and a first sample of 800 gives
        // 0.992 * 800 = 793.6, rounded to 794.
        EchoPtr st = makeCanceller(kFrame, 5, rate);
        const double r = st->notchRadius;
        const double g = r * r + 0.7 * (1.0 - r) * (1.0 - r);
        const size_t n = 20 * kFrame;
        std::vector<double> mic = syntheticSpeech(n, rate, 5);
        for (auto& v : mic) v += 800.0;  // a DC offset for the notch to remove
        EchoScene scene = buildScene(std::vector<double>(n, 0.0), {0.0}, mic, nullptr, 0.0, rate);
        scene.run(st.get());
        double m0 = 0.0, m1 = 0.0;
        int worst = 0;
        for (size_t i = 0; i < n; ++i) {
            // The reference reads the scene's 16-bit microphone samples, not the double vector, so
            // that both filters see the same rounded input.
            const double v = scene.mic[i];
            const double u = m0 + v;
            const double y = r * u;
            // Order matters: u needs the old m0, and the new m0 needs the old m1, so m1 is written
            // last.
            m0 = m1 + 2.0 * (r * u - v);
            m1 = v - g * u;
            const double expected = std::max(-32768.0, std::min(32767.0, std::floor(y + 0.5)));
            worst = std::max(worst, static_cast<int>(std::fabs(scene.out[i] - expected)));
        }
        // One step of tolerance covers float against double arithmetic where a value lies close to
        // a rounding boundary.
        EXPECT_LE(worst, 1) << rate;
    }
}

TEST(EchoCancellerSignal, ConstantMicrophoneLevelDecaysToZero) {
    EchoPtr st = makeCanceller(kFrame, 5, kRate);
    const size_t n = 60 * kFrame;
    EchoScene scene = buildScene(std::vector<double>(n, 0.0), {0.0}, std::vector<double>(n, 1000.0));
    scene.run(st.get());
    // The first output is 0.992 * 1000 = 992, since the notch memory starts at zero.
    EXPECT_GE(scene.out[0], 900);  // r = 0.992 passes the step at first...
    int lastPeak = 0;
    for (size_t i = n - kFrame; i < n; ++i) lastPeak = std::max(lastPeak, std::abs(static_cast<int>(scene.out[i])));
    EXPECT_LE(lastPeak, 1);  // ...and has removed it after 2.4 s
    // Compares the first sample of each frame with that of the frame before. The extra 1 allows
    // for rounding, so the level may stall by one step but not grow back.
    for (size_t f = 1; f < scene.frames(); ++f) {
        ASSERT_LE(std::abs(scene.out[f * kFrame]), std::abs(scene.out[(f - 1) * kFrame]) + 1) << f;
    }
}

TEST(EchoCancellerSignal, OutputRoundsAndSaturatesAtSixteenBits) {
    // With a silent far end, full-scale microphone steps come out limited to
    // the 16-bit range (the notch overshoots on the first samples).
    EchoPtr st = makeCanceller(kFrame, 5, kRate);
    std::vector<int16_t> mic(kFrame), far(kFrame, 0), out(kFrame);
    // The sign flips every 40 samples. The very first sample is only scaled, 0.992 * -32768 =
    // -32506, and stays in range. By the next flip the notch has pulled the level towards zero, so
    // a swing of 65535 overshoots the other limit and has to be clamped.
    for (int i = 0; i < kFrame; ++i) mic[i] = (i / 40) % 2 ? 32767 : -32768;
    speex_echo_cancel_frame(st.get(), mic.data(), far.data(), out.data());
    int hitsTop = 0, hitsBottom = 0;
    for (int16_t v : out) {
        hitsTop += v == 32767;
        hitsBottom += v == -32768;
    }
    EXPECT_GT(hitsTop, 0);
    EXPECT_GT(hitsBottom, 0);
}

// ---------------------------------------------------------------------------
// Adaptation rules

TEST(EchoCancellerAdaptation, ConstrainsBlockZeroAndOneOtherBlockInTurn) {
    EchoPtr st = makeCanceller(kFrame, 5, kRate);
    EchoScene scene = noiseScene(0.6);
    const int M = st->blockCount;
    std::vector<float> time(kW);
    FftTable* fft = fft_table_create(kW);
    // Share of a block's time-domain energy in its second half (zero once constrained).
    auto tailShare = [&](int j) {
        // With one microphone and one speaker, block j starts at j * kW. The scale of the inverse
        // transform cancels in the ratio, and the tiny constant avoids 0 / 0 for an empty block,
        // which then counts as constrained.
        fft_inverse(fft, st->backgroundWeights + static_cast<size_t>(j) * kW, time.data());
        double head = 0.0, tail = 0.0;
        for (int i = 0; i < kFrame; ++i) head += time[i] * time[i];
        for (int i = kFrame; i < kW; ++i) tail += time[i] * time[i];
        return tail / (head + tail + 1e-30);
    };
    std::vector<int> constrained;
    scene.run(st.get(), [&](size_t f) {
        // From frame 7 on every block has far-end history, so every block
        // takes a gradient each frame: only the blocks this frame's
        // constraint touched have an empty second half.
        if (f < 6 || f > 12) return;
        int found = -1;
        for (int j = 1; j < M; ++j) {
            if (tailShare(j) < 1e-9) {
                EXPECT_EQ(found, -1) << "two blocks constrained in frame " << f;
                found = j;
            }
        }
        EXPECT_LT(tailShare(0), 1e-9);
        // Stays -1 when no block from 1 up was constrained, which the final comparison then shows
        // as a mismatch.
        constrained.push_back(found);
    });
    fft_table_destroy(fft);
    // Frames counted from 1: frame 7 constrains block 4, then 1, 2, 3, 4, 1, 2.
    EXPECT_EQ(constrained, (std::vector<int>{4, 1, 2, 3, 4, 1, 2}));
}

TEST(EchoCancellerAdaptation, ClippedFrameBlocksTheNextGradient) {
    // Frame 1 leaves a non-zero error and step; frame 2 adds the first
    // gradient unless frame 1 had at least 0.75*N*Nspk clipped samples.
    struct Case {
        int clipped;
        bool expectGradient;
    };
    // The limit for one speaker is 0.75 * 960 = 720, so 720 blocks the gradient and 719 does not.
    for (const Case& c : {Case{720, false}, Case{719, true}, Case{0, true}}) {
        EchoPtr st = makeCanceller(kFrame, 5, kRate);
        const std::vector<int16_t> far = toPcm16(whiteNoise(2 * kFrame, 3000.0, 3));
        std::vector<int16_t> mic = toPcm16(whiteNoise(2 * kFrame, 2000.0, 4));
        for (int i = 0; i < c.clipped; ++i) mic[i] = (i / 60) % 2 ? 32000 : -32000;
        // The rest of the frame is held to 31999 because a magnitude of 32000 already counts as
        // clipped. This makes the count exact instead of depending on the noise.
        for (int i = c.clipped; i < kFrame; ++i) mic[i] = std::max<int16_t>(-31999, std::min<int16_t>(31999, mic[i]));
        std::vector<int16_t> out(kFrame);
        speex_echo_cancel_frame(st.get(), &mic[0], &far[0], out.data());
        EXPECT_EQ(st->clippedSamples, c.clipped);
        // The first frame must leave the weights at zero, otherwise the check after the second
        // frame could not tell which frame wrote them.
        ASSERT_TRUE(allZero(st->backgroundWeights, weightCount(st.get())));
        speex_echo_cancel_frame(st.get(), &mic[kFrame], &far[kFrame], out.data());
        EXPECT_EQ(!allZero(st->backgroundWeights, weightCount(st.get())), c.expectGradient) << c.clipped;
    }
}

TEST(EchoCancellerAdaptation, ResidualIsZeroUntilAdaptedThenTracksTheEcho) {
    EchoPtr st = makeCanceller(kFrame, 5, kRate);
    const size_t n = 6 * kRate;
    EchoScene scene = buildScene(syntheticSpeech(n, kRate, 61), echoPath(kRate, 5.0, 60.0, 15.0, 0.5, 62),
                                 whiteNoise(n, 10.0, 63));
    // One value per frequency bin, from DC to the Nyquist frequency: kFrame + 1 for a transform of
    // 2 * kFrame.
    std::vector<float> residual(kFrame + 1);
    bool sawAdapted = false;
    double adaptedSum = 0.0;
    scene.run(st.get(), [&](size_t) {
        speex_echo_residual(st.get(), residual.data());
        double sum = 0.0;
        for (float v : residual) {
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_GE(v, 0.0f);
            ASSERT_EQ(v, std::trunc(v));
            sum += v;
        }
        // Zero is required only until the first adapted frame; sawAdapted keeps this check off
        // from then on. The ASSERTs leave the callback alone, so later frames still run after a
        // failure.
        if (!sawAdapted && !st->isAdapted) {
            ASSERT_EQ(sum, 0.0);
        }
        if (st->isAdapted) {
            sawAdapted = true;
            adaptedSum += sum;
        }
    });
    ASSERT_TRUE(sawAdapted);
    EXPECT_GT(adaptedSum, 0.0);
}

// ---------------------------------------------------------------------------
// Divergence watch

TEST(EchoCancellerDivergence, ImpossibleEnergyResetsInTheSameFrame) {
    struct Case {
        const char* name;
        bool alternating;  // else a full-scale 1 kHz tone
        bool expectReset;
    };
    // The alternating signal has a mean square of 32767^2, about 1.07e9, and the tone, as a sine,
    // half of that. The loud but possible tone must pass without a warning, while the alternating
    // one must trigger a reset and return silence for that same frame.
    for (const Case& c : {Case{"alternating", true, true}, Case{"tone", false, false}}) {
        EchoPtr st = makeCanceller(kFrame, 5, kRate);
        // One ordinary frame first, so a reset is visible in the counters.
        std::vector<int16_t> quiet = toPcm16(whiteNoise(kFrame, 100.0, 1)), zero(kFrame, 0), out(kFrame);
        speex_echo_cancel_frame(st.get(), quiet.data(), zero.data(), out.data());
        ASSERT_EQ(st->frameCount, 1);

        std::vector<int16_t> mic(kFrame);
        for (int i = 0; i < kFrame; ++i) {
            mic[i] = c.alternating ? ((i % 2) ? -32767 : 32767)
                                   : static_cast<int16_t>(32767.0 * std::sin(2.0 * M_PI * 1000.0 * i / kRate));
        }
        StderrCapture err;
        speex_echo_cancel_frame(st.get(), mic.data(), zero.data(), out.data());
        const std::string text = err.take();
        int peak = 0;
        for (int16_t v : out) peak = std::max(peak, std::abs(static_cast<int>(v)));
        if (c.expectReset) {
            EXPECT_EQ(text, kResetLine) << c.name;
            EXPECT_EQ(peak, 0) << c.name;
            expectStartState(st.get());
        } else {
            EXPECT_EQ(text, "") << c.name;
            EXPECT_GT(peak, 10000) << c.name;
            EXPECT_EQ(st->frameCount, 2);
        }
    }
}

TEST(EchoCancellerDivergence, FiftyFramesOfExcessResidualReset) {
    // Both weight sets hold the same large single tap, the far end stays below
    // the adaptation threshold (no step) and the microphone is silent: every
    // frame's foreground residual is far above the microphone energy.
    auto prime = [](SpeexEchoCancellerState* st) {
        // Index 0 and the odd indices hold the real parts of the packed spectrum, the even ones
        // from 2 up the imaginary parts. Equal real parts and zero imaginary parts in all bins
        // transform to a single tap at time zero. Only block 0 is written, so the other four stay
        // at zero.
        for (size_t i = 0; i < static_cast<size_t>(kW); ++i) {
            const float g = (i == 0 || i % 2 == 1) ? 40.0f : 0.0f;  // real parts only
            st->foregroundWeights[i] = g;  // block 0: a constant real spectrum, one tap
            st->backgroundWeights[i] = g;
        }
    };
    for (bool breakInBetween : {false, true}) {
        EchoPtr st = makeCanceller(kFrame, 5, kRate);
        prime(st.get());
        const std::vector<int16_t> far = toPcm16(whiteNoise(80 * kFrame, 15.0, 8));
        std::vector<int16_t> silent(kFrame, 0), out(kFrame);
        std::string text;
        int resetAt = -1;
        for (int f = 0; f < 80 && resetAt < 0; ++f) {
            const bool ordinary = breakInBetween && f == 20;
            // A new capture for every frame ties the warning to the frame that caused it. The loop
            // stops there, so text and state are examined as the reset left them.
            StderrCapture err;
            // An ordinary frame: nothing played, nothing heard.
            speex_echo_cancel_frame(st.get(), silent.data(), ordinary ? silent.data() : &far[f * kFrame], out.data());
            text = err.take();
            if (ordinary) {
                EXPECT_EQ(st->divergence, 0);
            } else if (text.empty()) {
                ASSERT_GT(st->divergence, 0) << f;
            }
            if (!text.empty()) resetAt = f;
        }
        EXPECT_EQ(text, kResetLine);
        // 50th frame of excess; the ordinary frame 20 restarts the count.
        EXPECT_EQ(resetAt, breakInBetween ? 70 : 49);
        expectStartState(st.get());
    }
}

// ---------------------------------------------------------------------------
// Scenes at 24 kHz, 960-sample frames, five-block filter

TEST(EchoCancellerScenes, WhiteNoiseFarEndReachesTwentyDbAfterThreeSeconds) {
    EchoPtr st = makeCanceller(kFrame, 5, kRate);
    EchoScene scene = noiseScene(6.0);
    scene.run(st.get());
    // The first three seconds are left out as time to converge. RecordProperty puts the measured
    // figure into the test report, so a slow loss of quality is visible before the limit is
    // reached.
    const double erle = scene.erleDb(3.0, 6.0);
    RecordProperty("erle_db", std::to_string(erle));
    EXPECT_GE(erle, 20.0);
    // Covers the first five frames. A high figure here would mean that the scene holds hardly any
    // echo or that the measurement is off.
    EXPECT_LT(scene.erleDb(0.0, 0.2), 10.0);  // it does start from nothing
}

TEST(EchoCancellerScenes, SpeechFarEndReachesFifteenDb) {
    EchoPtr st = makeCanceller(kFrame, 5, kRate);
    const size_t n = 10 * kRate;
    const std::vector<double> far = syntheticSpeech(n, kRate, 21);
    EchoScene scene = buildScene(far, echoPath(kRate, 5.0, 60.0, 15.0, 0.5, 22), whiteNoise(n, 10.0, 23));
    scene.run(st.get());
    const double erle = scene.erleDb(3.0, 10.0);
    RecordProperty("erle_db", std::to_string(erle));
    EXPECT_GE(erle, 15.0);
}

TEST(EchoCancellerScenes, SpeechRecordingFarEndReachesFifteenDb) {
    const std::vector<double> far = loadMonoRecording(std::string(KIV_TEST_DATA_DIR) + "/speech_24k_mono.wav", kRate);
    // Guarantees at least five seconds of material after the three seconds of convergence, and
    // stops the test when the recording is empty or too short.
    ASSERT_GE(far.size(), static_cast<size_t>(8 * kRate));
    const size_t n = far.size();
    EchoPtr st = makeCanceller(kFrame, 5, kRate);
    EchoScene scene = buildScene(far, echoPath(kRate, 5.0, 60.0, 15.0, 0.5, 24), whiteNoise(n, 10.0, 25));
    scene.run(st.get());
    const double erle = scene.erleDb(3.0, n / static_cast<double>(kRate));
    RecordProperty("erle_db", std::to_string(erle));
    EXPECT_GE(erle, 15.0);
}

TEST(EchoCancellerScenes, RecoversWithinTwoSecondsAfterAnEchoPathChange) {
    EchoPtr st = makeCanceller(kFrame, 5, kRate);
    const size_t n = 12 * kRate;
    const double change = 6.0;
    const std::vector<double> far = whiteNoise(n, 3000.0, 31);
    const std::vector<double> before = echoPath(kRate, 5.0, 60.0, 15.0, 0.5, 32);
    const std::vector<double> after = echoPath(kRate, 7.0, 80.0, 20.0, 0.6, 33);
    EchoScene scene = buildScene(far, before, whiteNoise(n, 10.0, 34), &after, change);
    StderrCapture err;
    scene.run(st.get());
    // Recovery has to come from adaptation: a divergence reset would also relearn the path, but it
    // writes a warning.
    EXPECT_EQ(err.take(), "");
    // The old path must have been learned first, otherwise the drop and the recovery measured
    // below would mean nothing.
    ASSERT_GE(scene.erleDb(change - 1.0, change), 20.0);
    EXPECT_LT(scene.erleDb(change, change + 0.2), 10.0);  // the change is felt
    const double recovered = scene.erleDb(change + 2.0, change + 2.4);
    RecordProperty("erle_after_change_db", std::to_string(recovered));
    EXPECT_GE(recovered, 15.0);
}

TEST(EchoCancellerScenes, DoubleTalkKeepsNearEndSpeechAndDoesNotDiverge) {
    struct Case {
        const char* name;
        bool speechFarEnd;
    };
    for (const Case& c : {Case{"noise far end", false}, Case{"speech far end", true}}) {
        EchoPtr st = makeCanceller(kFrame, 5, kRate);
        const size_t n = 14 * kRate;
        const double talkFrom = 5.0, talkTo = 10.0;
        const std::vector<double> far = c.speechFarEnd ? syntheticSpeech(n, kRate, 41) : whiteNoise(n, 3000.0, 41);
        std::vector<double> nearEnd = whiteNoise(n, 10.0, 42);
        // The near-end talker gets its own seed, level and pitch range, so its speech differs from
        // the far-end speech in the second case.
        SpeechOptions talker;
        talker.rms = 2000.0;
        talker.pitchLowHz = 160.0;
        talker.pitchHighHz = 260.0;
        const std::vector<double> speech = syntheticSpeech(n, kRate, 43, talker);
        // Holds only the clean speech between 5 s and 10 s, without the background noise, as the
        // reference for the projection below. The microphone gets the same samples on top of its
        // noise.
        std::vector<double> talk(n, 0.0);
        for (size_t i = static_cast<size_t>(talkFrom * kRate); i < static_cast<size_t>(talkTo * kRate); ++i) {
            talk[i] = speech[i];
            nearEnd[i] += speech[i];
        }
        EchoScene scene = buildScene(far, echoPath(kRate, 5.0, 60.0, 15.0, 0.5, 44), nearEnd);
        StderrCapture err;
        scene.run(st.get());
        EXPECT_EQ(err.take(), "") << c.name;
        const double before = scene.erleDb(3.0, talkFrom);

        // Near-end speech in the output: its projection on the clean talker
        // (the notch and the residual echo are uncorrelated with it).
        double cross = 0.0, self = 0.0;
        for (size_t i = static_cast<size_t>(talkFrom * kRate); i < static_cast<size_t>(talkTo * kRate); ++i) {
            cross += scene.out[i] * talk[i];
            self += talk[i] * talk[i];
        }
        // cross / self is the gain with which the talker reaches the output. A gain of 1 is 0 dB
        // of loss, 0.5 is about 6 dB, and the 3 dB limit allows a gain down to about 0.71.
        const double lossDb = -20.0 * std::log10(cross / self);
        RecordProperty(std::string(c.name) + " near_end_loss_db", std::to_string(lossDb));
        EXPECT_LE(lossDb, 3.0) << c.name;

        // The filter is still good once the near end stops.
        const double afterTalk = scene.erleDb(talkTo + 0.5, n / static_cast<double>(kRate));
        // The limit follows the quality reached before the talker began, capped at 15 dB: 25 dB
        // before asks for 15 dB after, 18 dB asks for 12 dB.
        EXPECT_GE(afterTalk, std::min(15.0, before - 6.0)) << c.name << " before " << before << " after " << afterTalk;
    }
}

// ---------------------------------------------------------------------------
// Several microphones and speakers

TEST(EchoCancellerMultichannel, EachPairUsesItsOwnBlocks) {
    // Two microphones, two speakers; only one pair carries echo, delayed into
    // block 2 (two and a half frames). The block shares must peak at block 2
    // whichever pair it is, as they do for one microphone and one speaker; the
    // residual estimate follows microphone 0 only.
    const size_t n = 8 * kRate;
    // 2400 samples of delay are 2.5 frames of 960, which puts the start of the echo in the middle
    // of block 2, samples 1920 to 2879.
    const std::vector<double> far = whiteNoise(n, 3000.0, 51);
    const std::vector<double> path = echoPath(kRate, 100.0, 20.0, 5.0, 0.5, 52);  // 2400 samples of delay
    const std::vector<double> echo = convolve(far, path);
    const std::vector<double> noise = whiteNoise(n, 10.0, 53);

    struct Case {
        const char* name;
        int mics, speakers, activeMic, activeSpeaker;
        bool residualExpected;
    };
    // The mono case is the reference. The mixed pair 0-1 catches swapped microphone and speaker
    // indices, which 0-0 and 1-1 alone would not show.
    const Case cases[] = {{"mono", 1, 1, 0, 0, true},
                          {"pair 0-0", 2, 2, 0, 0, true},
                          {"pair 1-1", 2, 2, 1, 1, false},
                          {"pair 0-1", 2, 2, 0, 1, true}};
    for (const Case& c : cases) {
        EchoPtr st = makeCanceller(kFrame, 5, kRate, c.mics, c.speakers);
        std::vector<int16_t> mic(n * c.mics, 0), spk(n * c.speakers, 0), out(n * c.mics);
        for (size_t i = 0; i < n; ++i) {
            // Channels are interleaved: with two speakers, sample i of speaker 1 is at i * 2 + 1.
            // Inactive speakers stay at zero, and every microphone gets the same noise so that
            // only the echo tells them apart.
            spk[i * c.speakers + c.activeSpeaker] = toPcm16(far[i]);
            for (int m = 0; m < c.mics; ++m) {
                mic[i * c.mics + m] = toPcm16((m == c.activeMic ? echo[i] : 0.0) + noise[i]);
            }
        }
        std::vector<float> residual(kFrame + 1);
        double residualSum = 0.0;
        // Eight seconds are exactly 200 frames, so the last call also has a full frame. Frame
        // offsets are multiplied by the channel count because of the interleaving.
        for (size_t f = 0; f * kFrame < n; ++f) {
            speex_echo_cancel_frame(st.get(), &mic[f * kFrame * c.mics], &spk[f * kFrame * c.speakers],
                                    &out[f * kFrame * c.mics]);
            speex_echo_residual(st.get(), residual.data());
            for (float v : residual) residualSum += v;
        }
        ASSERT_EQ(st->isAdapted, 1) << c.name;
        int top = 0;
        for (int j = 1; j < st->blockCount; ++j) {
            if (st->blockShare[j] > st->blockShare[top]) top = j;
        }
        EXPECT_EQ(top, 2) << c.name;
        // Cancelled on the active microphone.
        double em = 0.0, eo = 0.0;
        // Energy is summed over the last four seconds only, which leaves the first four for
        // convergence.
        for (size_t i = 4 * kRate; i < n; ++i) {
            em += static_cast<double>(mic[i * c.mics + c.activeMic]) * mic[i * c.mics + c.activeMic];
            eo += static_cast<double>(out[i * c.mics + c.activeMic]) * out[i * c.mics + c.activeMic];
        }
        EXPECT_GE(10.0 * std::log10(em / eo), 20.0) << c.name;
        if (c.residualExpected) {
            EXPECT_GT(residualSum, 0.0) << c.name;
        } else {
            // Microphone 0 only carries faint noise: its history stays tiny.
            EXPECT_LT(residualSum / (8.0 * 25.0 * (kFrame + 1)), 1.0) << c.name;
        }
    }
}
