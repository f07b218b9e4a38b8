// Speech preprocessor: signal behaviour (delay, silence, noise attenuation,
// speech kept, voice decision, gain control, limiter, saturation) and the
// control request set.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio/dsp/SpeechPreprocessor.h"
#include "audio/dsp/preprocess/PreprocessTestUtil.h"
#include "audio/dsp/preprocess/SpeechLike.h"

using namespace KivVoice;
using namespace KivTest;

namespace {

// Hands back whatever speex_preprocess_create returns, null for a refused format included. Callers
// that pass entries of kFormats use the result without a check.
PreprocessorPtr makeState(int frame, int rate) {
    return PreprocessorPtr(speex_preprocess_create(frame, rate));
}

int getInt(SpeexPreprocessorState* st, int request) {
    // An odd start value: a get request that reports success but writes nothing leaves it in
    // place, so the caller's comparison fails.
    int v = INT_MIN + 7;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function returning int. After a failed request the start value is returned.
    EXPECT_EQ(0, speex_preprocess_ctl(st, request, &v)) << "request " << request;
    return v;
}

// Runs fn with stderr captured and returns what it wrote.
template <typename Fn>
std::string stderrOf(Fn fn) {
    // gtest allows one stderr capture at a time, so fn must not call stderrOf itself. A failing
    // ASSERT inside fn leaves only fn, and the capture is still ended below.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// speechRms counts the voiced samples only, while noiseRms holds for the whole signal, pauses
// included. `voiced` may be null; otherwise it gets one flag per input sample, not shifted by the
// preprocessor's delay.
std::vector<int16_t> speechPlusNoise(const Format& f, double seconds, double speechRms, double noiseRms,
                                     std::vector<uint8_t>* voiced, uint64_t seed = 3) {
    SpeechLikeOptions o;
    o.sampleRate = f.rate;
    o.seconds = seconds;
    o.voicedRms = speechRms;
    // This silence is part of `seconds`: a call for 3 s has 1.5 s of noise alone and at most 1.5 s
    // with talk.
    o.leadingSilenceMs = 1500.0;  // lets the noise estimate settle first
    o.seed = seed;
    SpeechLikeSignal s = makeSpeechLike(o);
    if (voiced) *voiced = s.voiced;
    // The offset gives the noise a different generator seed from the speech, so the two are not
    // built from the same draws.
    return inWhiteNoise(s.samples, noiseRms, seed + 100);
}

}  // namespace

// ------------------------------------------------------------ creation

TEST(SpeechPreprocessor, CreationRefusesUnusableFormats) {
    const struct {
        // One sample is refused while two are accepted below. INT_MAX covers a frame size whose
        // double, the window length, no longer fits in an int.
        int frame, rate;
    } refused[] = {{1, 16000}, {0, 16000}, {-320, 16000}, {INT_MIN, 16000}, {320, 0}, {320, -16000}, {INT_MAX, 16000}};
    for (const auto& c : refused) {
        EXPECT_EQ(nullptr, speex_preprocess_create(c.frame, c.rate)) << c.frame << " @ " << c.rate;
    }
    // Nothing is asserted here: destroying null has to be a no-op, and a crash would be the
    // failure.
    speex_preprocess_destroy(nullptr);

    // The smallest accepted frame processes like any other.
    PreprocessorPtr st = makeState(2, 8000);
    // ASSERT, since the calls below need a state to work on.
    ASSERT_NE(nullptr, st);
    int16_t x[2] = {1000, -1000};
    // The result is 1 because the voice decision is off by default, and then each frame counts as
    // voice.
    EXPECT_EQ(1, speex_preprocess_frame(st.get(), x));
    // The spectrum has as many bins as the frame has samples, here 2.
    EXPECT_EQ(2, getInt(st.get(), PP_GET_PSD_SIZE));
}

// ------------------------------------------------------------ signal paths

TEST(SpeechPreprocessor, SilenceStaysSilence) {
    for (const Format& f : kFormats) {
        // The second round adds gain control and voice decision, so that a gain working on pure
        // silence is covered too.
        for (int allOn = 0; allOn < 2; allOn++) {
            SCOPED_TRACE(formatName(f) + (allOn ? " agc+vad" : " defaults"));
            PreprocessorPtr st = makeState(f.frame, f.rate);
            if (allOn) {
                setInt(st.get(), PP_SET_AGC, 1);
                // Switching the voice decision on prints a warning each time. Capturing it keeps
                // it out of the test log; the text itself is checked in
                // VadRequestWarnsOnEveryCall.
                stderrOf([&] { setInt(st.get(), PP_SET_VAD, 1); });
            }
            std::vector<int16_t> zeros(static_cast<size_t>(f.frame) * 150, 0);
            PreprocessRun run = runPreprocessor(st.get(), zeros, f.frame);
            size_t nonZero = 0;
            // The comparison adds 0 or 1, so this counts samples. Even a single stray 1 in the
            // output fails the test.
            for (int16_t v : run.output) nonZero += v != 0;
            EXPECT_EQ(0u, nonZero);
        }
    }
}

TEST(SpeechPreprocessor, DenoiseOffDelaysByOneFrame) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(formatName(f));
        PreprocessorPtr st = makeState(f.frame, f.rate);
        // With noise reduction off and gain control off by default, the chain should only split
        // the signal into windows and add them up again. The limiter is still on, so the input
        // also has to be quiet enough not to trigger it.
        ASSERT_EQ(0, setInt(st.get(), PP_SET_DENOISE, 0));
        std::vector<int16_t> in = speechPlusNoise(f, 6.0, 6000.0, 300.0, nullptr);
        PreprocessRun run = runPreprocessor(st.get(), in, f.frame);
        int worst = 0;
        // The first output frame comes before any input has passed through the delay, so it must
        // be exactly zero.
        for (int i = 0; i < f.frame; i++) worst = std::max(worst, std::abs(int(run.output[i])));
        EXPECT_EQ(0, worst) << "first frame";
        worst = 0;
        // Starting at f.frame keeps the unsigned index i - f.frame from wrapping below zero.
        for (size_t i = f.frame; i < run.output.size(); i++) {
            worst = std::max(worst, std::abs(int(run.output[i]) - int(in[i - f.frame])));
        }
        // One step of tolerance covers the conversion back to integers, which cuts off fractions:
        // a sample rebuilt as 99.9999 becomes 99.
        EXPECT_LE(worst, 1);
    }
}

TEST(SpeechPreprocessor, NoiseIsAttenuatedToTheSuppressionSetting) {
    const struct {
        // The setting is the depth of the noise floor in dB, so the attenuation is bounded on both
        // sides: 10 to 18 dB for the default of -15, and 20 to 33 dB for -30.
        int suppressDb;  // 0: keep the default
        double minDb;
    } cases[] = {{0, 10.0}, {-30, 20.0}};
    for (const Format& f : kFormats) {
        for (const auto& c : cases) {
            SCOPED_TRACE(formatName(f) + " suppress " + std::to_string(c.suppressDb));
            PreprocessorPtr st = makeState(f.frame, f.rate);
            if (c.suppressDb) setInt(st.get(), PP_SET_NOISE_SUPPRESS, c.suppressDb);
            std::vector<int16_t> in = toPcm16(makeWhiteNoise(static_cast<size_t>(f.rate) * 10, 500.0, 11));
            PreprocessRun run = runPreprocessor(st.get(), in, f.frame);
            // The first 3 s are left out while the noise estimate adapts. The range ends one frame
            // early because the output for input sample i sits at i + f.frame.
            const size_t from = static_cast<size_t>(f.rate) * 3, to = in.size() - f.frame;
            // Input energy over output energy, so attenuation comes out positive.
            const double att = db(energyOf(in, from, to) / delayedEnergyOf(run.output, from, to, f.frame));
            // The sign is turned to keep a minus out of the property name, as in
            // attenuation_db_16000_30. The default case is recorded with a 0.
            RecordProperty("attenuation_db_" + std::to_string(f.rate) + "_" + std::to_string(-c.suppressDb),
                           std::to_string(att));
            EXPECT_GE(att, c.minDb);
            // The 3 dB above the set depth allow for fluctuation. More attenuation than that would
            // mean that the gain falls below its floor.
            EXPECT_LE(att, (c.suppressDb ? -c.suppressDb : 15) + 3.0) << "beyond the floor";
        }
    }
}

TEST(SpeechPreprocessor, VoicedSegmentsKeepTheirLevel) {
    for (const Format& f : kFormats) {
        // Both depths must spare the speech: a deeper floor may only reach parts that are taken
        // for noise.
        for (int suppressDb : {-15, -30}) {
            SCOPED_TRACE(formatName(f) + " suppress " + std::to_string(suppressDb));
            PreprocessorPtr st = makeState(f.frame, f.rate);
            setInt(st.get(), PP_SET_NOISE_SUPPRESS, suppressDb);
            std::vector<uint8_t> voiced;
            // Speech is 26 dB above the noise (3000 to 150). Removing all of the noise would lower
            // the voiced energy by only about 0.01 dB, so the loss measured below is loss of
            // speech.
            std::vector<int16_t> in = speechPlusNoise(f, 12.0, 3000.0, 150.0, &voiced);
            PreprocessRun run = runPreprocessor(st.get(), in, f.frame);
            // Starts half a second after the 1.5 s of leading silence.
            const size_t from = static_cast<size_t>(f.rate) * 2, to = in.size() - f.frame;
            const double loss =
                db(energyOf(in, from, to, &voiced) / delayedEnergyOf(run.output, from, to, f.frame, &voiced));
            // 3 dB means that about half of the voiced energy may go, but no more.
            EXPECT_LE(loss, 3.0);
            EXPECT_GE(loss, -0.5) << "voiced segments must not be amplified with the gain control off";
        }
    }
}

// Conversation-like input: talk spurts of several syllables with short gaps,
// separated by pauses of 1.5 to 3 s, in steady noise that the estimate has
// had time to learn. Speech frames are those inside a spurt.
//
// The decision is the frame probability against the start and continue
// thresholds. Steady noise alone keeps the probability between about 0.25
// and 0.45, above the default continue threshold of 0.2, so with the default
// thresholds a decision, once on, stays on through noise; the clean speech
// probability decays over some 20 frames after speech ends. The thresholds
// here are set high enough to release in the pauses.
TEST(SpeechPreprocessor, VoiceDecisionFollowsTalkSpurts) {
    // Each format has its own pair of thresholds. The continue value is the lower one, which gives
    // the decision hysteresis: it is harder to switch on than to keep on.
    const struct {
        Format format;
        int startPercent, continuePercent;
    } cases[] = {{kFormats[0], 90, 80}, {kFormats[1], 95, 90}};
    for (const auto& c : cases) {
        const Format f = c.format;
        SCOPED_TRACE(formatName(f));
        PreprocessorPtr st = makeState(f.frame, f.rate);
        stderrOf([&] { setInt(st.get(), PP_SET_VAD, 1); });
        setInt(st.get(), PP_SET_PROB_START, c.startPercent);
        setInt(st.get(), PP_SET_PROB_CONTINUE, c.continuePercent);

        SpeechLikeOptions o;
        o.sampleRate = f.rate;
        o.seconds = 60.0;
        o.voicedRms = 3000.0;
        // Scoring starts at 4 s, so the last 2 s of this silence count as pause frames after the
        // estimate has settled.
        o.leadingSilenceMs = 6000.0;
        o.pauseMinMs = 1500.0;
        o.pauseMaxMs = 3000.0;
        o.spurtMinSyllables = 3;
        o.spurtMaxSyllables = 8;
        o.seed = 5;
        SpeechLikeSignal s = makeSpeechLike(o);
        PreprocessRun run = runPreprocessor(st.get(), inWhiteNoise(s.samples, 300.0, 105), f.frame);

        const DecisionScore score =
            scoreDecisions(run.decisions, static_cast<size_t>(4 * f.rate / f.frame), [&](size_t k) {
                int talk = 0;
                for (int i = 0; i < f.frame; i++) talk += s.talk[k * f.frame + i];
                // With 320 samples per frame, 160 or more talk samples make a speech frame and
                // none makes a pause. Frames with 1 to 159 straddle an edge and are not held
                // against either rate.
                return 2 * talk >= f.frame ? FrameKind::Speech : talk == 0 ? FrameKind::Pause : FrameKind::Neither;
            });
        // Enough frames of both kinds are needed for the rates to mean something, and for the
        // divisions below not to divide by zero.
        ASSERT_GT(score.speech, 300);
        ASSERT_GT(score.pauses, 300);
        // Misses of up to a fifth are accepted, since the decision needs some time to switch on at
        // the start of a spurt.
        EXPECT_GE(double(score.hits) / score.speech, 0.8);
        EXPECT_LE(double(score.alarms) / score.pauses, 0.2);
    }
}

TEST(SpeechPreprocessor, VoiceDecisionOffCountsEveryFrameAsVoiceButReportsTheProbability) {
    const Format f = kFormats[0];
    PreprocessorPtr st = makeState(f.frame, f.rate);
    std::vector<int16_t> in = toPcm16(makeWhiteNoise(static_cast<size_t>(f.rate) * 6, 300.0, 2));
    PreprocessRun run = runPreprocessor(st.get(), in, f.frame);
    // Pure noise still gives 1 throughout, because the voice decision has not been switched on for
    // this state.
    for (int d : run.decisions) ASSERT_EQ(1, d);
    // Read after the last frame, so it is the probability of that one frame, in percent.
    const int noiseProb = getInt(st.get(), PP_GET_PROB);
    EXPECT_GE(noiseProb, 10);
    EXPECT_LT(noiseProb, 60) << "steady noise";

    // Loud talk after the noise: still 1, with a high probability.
    std::vector<int16_t> talk = speechPlusNoise(f, 3.0, 8000.0, 300.0, nullptr);
    int best = 0;
    // Frames are fed by hand because the probability has to be read after each one. The state is
    // the one from above, so it already knows the noise.
    for (size_t k = 0; (k + 1) * f.frame <= talk.size(); k++) {
        // Processing works in place and overwrites its buffer. The copy leaves `talk` intact for
        // the third run below.
        std::vector<int16_t> frame(talk.begin() + k * f.frame, talk.begin() + (k + 1) * f.frame);
        ASSERT_EQ(1, speex_preprocess_frame(st.get(), frame.data()));
        best = std::max(best, getInt(st.get(), PP_GET_PROB));
    }
    EXPECT_GT(best, 90);

    // Start and continue probability 100 %: no frame can pass.
    stderrOf([&] { setInt(st.get(), PP_SET_VAD, 1); });
    setInt(st.get(), PP_SET_PROB_START, 100);
    setInt(st.get(), PP_SET_PROB_CONTINUE, 100);
    // The same loud talk that passed 90 % above must now give 0 in each frame.
    PreprocessRun run3 = runPreprocessor(st.get(), talk, f.frame);
    for (int d : run3.decisions) ASSERT_EQ(0, d);
}

// Gain control: never below 0 dB, never above the maximum, rising no faster
// than the increment, and falling no faster than the decrement except right
// after a frame that is ten times louder than the one before.
TEST(SpeechPreprocessor, GainControlStaysWithinItsLimits) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(formatName(f));
        PreprocessorPtr st = makeState(f.frame, f.rate);
        // The two rates are in dB per second and are checked over windows of one second below.
        const int maxGainDb = 20, incrementDb = 12, decrementDb = -6;
        setInt(st.get(), PP_SET_AGC, 1);
        setInt(st.get(), PP_SET_AGC_TARGET, 16000);
        setInt(st.get(), PP_SET_AGC_MAX_GAIN, maxGainDb);
        setInt(st.get(), PP_SET_AGC_INCREMENT, incrementDb);
        setInt(st.get(), PP_SET_AGC_DECREMENT, decrementDb);

        // Quiet talk (the gain climbs to its maximum), then louder talk in
        // more noise (the gain has to come down; the noise keeps frame-to-frame
        // loudness steps small).
        std::vector<int16_t> in = speechPlusNoise(f, 8.0, 150.0, 5.0, nullptr, 8);
        std::vector<int16_t> normal = speechPlusNoise(f, 10.0, 1500.0, 500.0, nullptr, 9);
        // Skips the 1.5 s of leading silence of the second signal, so the louder talk follows
        // almost at once and the input is 8 + 8.5 s long.
        in.insert(in.end(), normal.begin() + static_cast<size_t>(1.5 * f.rate), normal.end());

        std::vector<int> gainDb;
        std::vector<double> windowEnergy;
        double previousFrameEnergy = 0.0;
        std::vector<int16_t> frame(f.frame);
        for (size_t k = 0; (k + 1) * f.frame <= in.size(); k++) {
            std::copy(in.begin() + k * f.frame, in.begin() + (k + 1) * f.frame, frame.begin());
            // Has to be measured before the call below, which replaces the frame by its output.
            const double e = energyOf(frame, 0, frame.size());
            // The analysis window spans the previous and the current frame, so the energy that
            // drives the loudness is the sum of both.
            windowEnergy.push_back(e + previousFrameEnergy);
            previousFrameEnergy = e;
            speex_preprocess_frame(st.get(), frame.data());
            gainDb.push_back(getInt(st.get(), PP_GET_AGC_GAIN));
        }
        // Frames per second, for example 16000 / 320 = 50.
        const size_t second = static_cast<size_t>(f.rate / f.frame);
        int top = 0;
        size_t lastJump = 0;
        for (size_t k = 0; k < gainDb.size(); k++) {
            ASSERT_GE(gainDb[k], 0) << "frame " << k;
            ASSERT_LE(gainDb[k], maxGainDb) << "frame " << k;
            top = std::max(top, gainDb[k]);
            // Ten times the loudness is a hundred times the energy; count a
            // step of thirty as a jump to stay clear of the weighting.
            if (k > 0 && windowEnergy[k] > 30.0 * windowEnergy[k - 1]) lastJump = k;
            if (k >= second) {
                const int change = gainDb[k] - gainDb[k - second];
                // The gain is read back in whole dB, hence the slack of 1 dB here and below.
                ASSERT_LE(change, incrementDb + 1) << "frame " << k;
                // Checks the fall only if no jump lies within the last second. With 50 frames per
                // second and a jump at frame 120, frames 120 to 169 are skipped and 170 is the
                // first one checked again, as 170 - 50 = 120.
                if (lastJump <= k - second) {
                    ASSERT_GE(change, decrementDb - 1) << "frame " << k;
                }
            }
        }
        // Without this a gain stuck at 0 dB would pass all the limit checks above.
        EXPECT_EQ(maxGainDb, top) << "quiet talk should reach the maximum gain";
        EXPECT_LT(gainDb.back(), maxGainDb - 10) << "louder talk should bring the gain down";
    }
}

TEST(SpeechPreprocessor, LimiterScalesLoudWindowsAndCanBeSwitchedOff) {
    const Format f = kFormats[0];
    for (int limiter = 1; limiter >= 0; limiter--) {
        SCOPED_TRACE(limiter ? "limiter on" : "limiter off");
        PreprocessorPtr st = makeState(f.frame, f.rate);
        // Otherwise the constant level could be learned as noise and reduced, which would hide the
        // effect of the limiter.
        setInt(st.get(), PP_SET_DENOISE, 0);
        setInt(st.get(), PP_SET_OUTPUT_LIMITER, limiter);
        std::vector<int16_t> in(static_cast<size_t>(f.frame) * 10, 32000);
        PreprocessRun run = runPreprocessor(st.get(), in, f.frame);
        // Every window peaks at 32000: the limiter scales it to 28000.
        const int expected = limiter ? 28000 : 32000;
        // Frame 0 is the delay and frame 1 the first to carry input, so the check begins with the
        // frame after them. The tolerance of 2 covers rounding.
        for (size_t i = 2 * f.frame; i < run.output.size(); i++) ASSERT_NEAR(expected, run.output[i], 2) << i;
    }
}

// Amplified output beyond the 16-bit range saturates instead of wrapping
// around into samples of the opposite sign. A buzz of sharp pulses has a high
// crest factor: the gain control raises it by some 25 dB, which carries the
// pulses far beyond full scale.
TEST(SpeechPreprocessor, LoudOutputSaturatesWithoutSignFlips) {
    const Format f = kFormats[1];
    PreprocessorPtr st = makeState(f.frame, f.rate);
    setInt(st.get(), PP_SET_DENOISE, 0);
    // The limiter would scale the loud windows down before they reach the conversion to 16 bits,
    // and nothing would saturate.
    setInt(st.get(), PP_SET_OUTPUT_LIMITER, 0);
    setInt(st.get(), PP_SET_AGC, 1);
    setInt(st.get(), PP_SET_AGC_TARGET, 32768);
    setInt(st.get(), PP_SET_AGC_MAX_GAIN, 30);
    setInt(st.get(), PP_SET_AGC_INCREMENT, 60);

    // 10 ms, so 100 pulses per second.
    const int period = f.rate / 100;
    std::vector<double> x = makeWhiteNoise(static_cast<size_t>(f.rate) * 6, 5.0, 4);
    // Alternating signs drive the output to both ends of the range. At 25 dB a pulse of 3000
    // becomes about 53300; wrapped to 16 bits that would be about -12200, the sign flip this test
    // looks for.
    for (size_t i = 0; i < x.size(); i += period) x[i] += (i / period) % 2 ? -3000.0 : 3000.0;
    std::vector<int16_t> in = toPcm16(x);
    PreprocessRun run = runPreprocessor(st.get(), in, f.frame);
    // Shows that the gain has really climbed. With a low gain the pulses would stay within range.
    ASSERT_GE(getInt(st.get(), PP_GET_AGC_GAIN), 20);

    int checked = 0;
    // 3 s is exactly 300 periods, so i lands on a pulse and stays on pulses. The bound leaves room
    // for the delay of one frame.
    for (size_t i = static_cast<size_t>(f.rate) * 3; i + f.frame < run.output.size(); i += period) {
        const int expected = in[i] > 0 ? 32767 : -32768;
        ASSERT_EQ(expected, run.output[i + f.frame]) << "pulse at " << i;
        checked++;
    }
    // The last 3 s hold 300 pulses, less those in the final frame. This keeps the loop from
    // passing with few or no checks.
    EXPECT_GT(checked, 250);
}

TEST(SpeechPreprocessor, FloatToSampleConversion) {
    // Fractions are cut off towards zero, values beyond the range go to its nearest end, and NaN
    // becomes 0. The last case, 65541, would turn into 5 if only its low 16 bits were kept.
    const struct {
        float in;
        int16_t out;
    } cases[] = {{0.0f, 0},           {0.99f, 0},        {-0.99f, 0},        {1.5f, 1},          {-1.5f, -1},
                 {32766.9f, 32766},   {32767.0f, 32767}, {32767.9f, 32767},  {40000.0f, 32767},  {1e30f, 32767},
                 {-32767.9f, -32767}, {-32768.0f, -32768}, {-40000.0f, -32768}, {-1e30f, -32768},
                 {INFINITY, 32767},   {-INFINITY, -32768}, {NAN, 0},          {65536.0f + 5, 32767}};
    for (const auto& c : cases) EXPECT_EQ(c.out, preprocess_float_to_int16(c.in)) << c.in;
}

// ------------------------------------------------------------ control requests

TEST(SpeechPreprocessorCtl, SettingsReadBackAsStored) {
    const struct {
        // writtenBack is what the caller's own variable holds after the set request. Probabilities
        // are clamped in place (150 becomes 100 there too), while the suppression sign and the
        // target level are adjusted only in the stored copy: 40000 stays with the caller and 32768
        // is stored. INT_MIN stays as it is, since its positive counterpart does not fit in an
        // int.
        int set, value, get, expected, writtenBack;
    } cases[] = {
        {PP_SET_DENOISE, 0, PP_GET_DENOISE, 0, 0},
        {PP_SET_AGC, 1, PP_GET_AGC, 1, 1},
        {PP_SET_DEREVERB, 1, PP_GET_DEREVERB, 1, 1},
        {PP_SET_PROB_START, 150, PP_GET_PROB_START, 100, 100},
        {PP_SET_PROB_START, -5, PP_GET_PROB_START, 0, 0},
        {PP_SET_PROB_START, 42, PP_GET_PROB_START, 42, 42},
        {PP_SET_PROB_CONTINUE, 101, PP_GET_PROB_CONTINUE, 100, 100},
        {PP_SET_PROB_CONTINUE, 33, PP_GET_PROB_CONTINUE, 33, 33},
        {PP_SET_NOISE_SUPPRESS, 30, PP_GET_NOISE_SUPPRESS, -30, 30},
        {PP_SET_NOISE_SUPPRESS, -30, PP_GET_NOISE_SUPPRESS, -30, -30},
        {PP_SET_NOISE_SUPPRESS, INT_MIN, PP_GET_NOISE_SUPPRESS, INT_MIN, INT_MIN},
        {PP_SET_NOISE_SUPPRESS, INT_MAX, PP_GET_NOISE_SUPPRESS, -INT_MAX, INT_MAX},
        {PP_SET_ECHO_SUPPRESS, 45, PP_GET_ECHO_SUPPRESS, -45, 45},
        {PP_SET_ECHO_SUPPRESS_ACTIVE, -12, PP_GET_ECHO_SUPPRESS_ACTIVE, -12, -12},
        {PP_SET_AGC_TARGET, 0, PP_GET_AGC_TARGET, 1, 0},
        {PP_SET_AGC_TARGET, 40000, PP_GET_AGC_TARGET, 32768, 40000},
        {PP_SET_AGC_TARGET, 12000, PP_GET_AGC_TARGET, 12000, 12000},
        {PP_SET_AGC_MAX_GAIN, 10, PP_GET_AGC_MAX_GAIN, 10, 10},
        {PP_SET_AGC_MAX_GAIN, 0, PP_GET_AGC_MAX_GAIN, 0, 0},
        {PP_SET_AGC_INCREMENT, 6, PP_GET_AGC_INCREMENT, 6, 6},
        {PP_SET_AGC_DECREMENT, -30, PP_GET_AGC_DECREMENT, -30, -30},
        {PP_SET_OUTPUT_LIMITER, 0, PP_GET_OUTPUT_LIMITER, 0, 0},
    };
    for (const Format& f : kFormats) {
        for (const auto& c : cases) {
            // A fresh state for each case, so that no setting carries over to the next.
            PreprocessorPtr st = makeState(f.frame, f.rate);
            // A copy, because the request may write into the variable it is given.
            int v = c.value;
            ASSERT_EQ(0, speex_preprocess_ctl(st.get(), c.set, &v)) << "request " << c.set;
            EXPECT_EQ(c.writtenBack, v) << "request " << c.set << " value " << c.value;
            EXPECT_EQ(c.expected, getInt(st.get(), c.get)) << "request " << c.set << " value " << c.value;
        }
    }
}

TEST(SpeechPreprocessorCtl, Defaults) {
    const struct {
        int get, expected;
    } cases[] = {
        {PP_GET_DENOISE, 1},          {PP_GET_AGC, 0},
        {PP_GET_VAD, 0},              {PP_GET_DEREVERB, 0},
        {PP_GET_PROB_START, 35},      {PP_GET_PROB_CONTINUE, 20},
        {PP_GET_NOISE_SUPPRESS, -15}, {PP_GET_ECHO_SUPPRESS, -40},
        {PP_GET_ECHO_SUPPRESS_ACTIVE, -15}, {PP_GET_AGC_INCREMENT, 12},
        {PP_GET_AGC_DECREMENT, -40},  {PP_GET_AGC_MAX_GAIN, 30},
        {PP_GET_AGC_GAIN, 0},         {PP_GET_AGC_TARGET, 8000},
        {PP_GET_OUTPUT_LIMITER, 1},   {PP_GET_PROB, 0},
        {PP_GET_AGC_LOUDNESS, 0},     {PP_GET_PSD_SIZE, 960},
        {PP_GET_NOISE_PSD_SIZE, 960},
    };
    // The frame of 960 is what the two spectrum sizes in the table depend on.
    PreprocessorPtr st = makeState(960, 24000);
    for (const auto& c : cases) EXPECT_EQ(c.expected, getInt(st.get(), c.get)) << "request " << c.get;

    float level = 0.0f;
    // The level is read as a float here and as an int through PP_GET_AGC_TARGET in the table; both
    // give 8000.
    ASSERT_EQ(0, speex_preprocess_ctl(st.get(), PP_GET_AGC_LEVEL, &level));
    EXPECT_EQ(8000.0f, level);
    // Filled with -1 so that a bin the request does not write shows up. Before the first frame the
    // noise estimate is 1 in each bin.
    std::vector<int> noise(960, -1);
    ASSERT_EQ(0, speex_preprocess_ctl(st.get(), PP_GET_NOISE_PSD, noise.data()));
    for (int v : noise) ASSERT_EQ(1, v);
}

TEST(SpeechPreprocessorCtl, FloatLevelIsClamped) {
    PreprocessorPtr st = makeState(320, 16000);
    const struct {
        float in, stored;
    } cases[] = {{0.5f, 1.0f}, {-3.0f, 1.0f}, {1234.5f, 1234.5f}, {1e6f, 32768.0f}};
    for (const auto& c : cases) {
        float v = c.in;
        ASSERT_EQ(0, speex_preprocess_ctl(st.get(), PP_SET_AGC_LEVEL, &v));
        float back = 0.0f;
        ASSERT_EQ(0, speex_preprocess_ctl(st.get(), PP_GET_AGC_LEVEL, &back));
        EXPECT_EQ(c.stored, back);
        // Both requests read the same stored level, the integer one without its fraction: 1234.5
        // is reported as 1234.
        EXPECT_EQ(static_cast<int>(c.stored), getInt(st.get(), PP_GET_AGC_TARGET));
    }
}

TEST(SpeechPreprocessorCtl, PowerSpectraFollowTheInput) {
    const Format f = kFormats[0];
    PreprocessorPtr st = makeState(f.frame, f.rate);
    // A tone on bin 40 (1 kHz at 16 kHz with a 640-point window).
    std::vector<int16_t> in(static_cast<size_t>(f.frame) * 100);
    for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 1000.0 * i / f.rate));
    // 100 frames give the spectra time to settle on the tone; only the state is of interest, not
    // the output.
    runPreprocessor(st.get(), in, f.frame);
    // The requests take no length, so the buffers must hold as many values as PP_GET_PSD_SIZE
    // reports, which is the frame size.
    std::vector<int> psd(f.frame), noise(f.frame);
    ASSERT_EQ(0, speex_preprocess_ctl(st.get(), PP_GET_PSD, psd.data()));
    ASSERT_EQ(0, speex_preprocess_ctl(st.get(), PP_GET_NOISE_PSD, noise.data()));
    const int peak = static_cast<int>(std::max_element(psd.begin(), psd.end()) - psd.begin());
    EXPECT_EQ(40, peak);
    // Amplitude 8000, Hann-like window, 1/W scaling: about (8000 / 4)^2.
    EXPECT_NEAR(4.0e6, psd[40], 2.0e6);
    // Bin 200 is 5 kHz (25 Hz per bin), far from the tone, so hardly any of its energy may leak
    // there.
    EXPECT_LT(psd[200], 100);
    EXPECT_LT(noise[40], psd[40]) << "a steady tone does not all count as noise while it is tracked as speech";
}

TEST(SpeechPreprocessorCtl, UnknownRequestsAreRefusedWithAWarning) {
    PreprocessorPtr st = makeState(320, 16000);
    for (int request : {32, 34, 36, 38, 40, 42, 44, 50, 51, 1000, -1, INT_MIN}) {
        int v = 77;
        // Starts at 0 here and at -1 in the loop below, the opposite of what is expected each
        // time, so the check cannot pass on the initial value.
        int rc = 0;
        const std::string err = stderrOf([&] { rc = speex_preprocess_ctl(st.get(), request, &v); });
        EXPECT_EQ(-1, rc) << request;
        EXPECT_EQ("warning: Unknown speex_preprocess_ctl request:  " + std::to_string(request) + "\n", err);
        EXPECT_EQ(77, v);
    }
    // 10 .. 13 are accepted, touch nothing and change nothing.
    for (int request = 10; request <= 13; request++) {
        int v = 77;
        int rc = -1;
        const std::string err = stderrOf([&] { rc = speex_preprocess_ctl(st.get(), request, &v); });
        EXPECT_EQ(0, rc);
        EXPECT_EQ(77, v);
        EXPECT_EQ("", err);
        // These requests accept even a null value, which other requests refuse.
        EXPECT_EQ(0, speex_preprocess_ctl(st.get(), request, nullptr));
    }
    // Two settings are read back as a sample to show that the ignored requests left the defaults
    // alone.
    EXPECT_EQ(-15, getInt(st.get(), PP_GET_NOISE_SUPPRESS));
    EXPECT_EQ(1, getInt(st.get(), PP_GET_DENOISE));
}

TEST(SpeechPreprocessorCtl, VadRequestWarnsOnEveryCall) {
    PreprocessorPtr st = makeState(320, 16000);
    const std::string line = "warning: The VAD has been replaced by a hack pending a complete rewrite\n";
    // Switching off warns as well, and so does switching on a second time.
    for (int value : {1, 0, 1}) {
        // The exact comparison also fails if the line is printed twice in one call.
        EXPECT_EQ(line, stderrOf([&] { EXPECT_EQ(0, setInt(st.get(), PP_SET_VAD, value)); }));
        EXPECT_EQ(value, getInt(st.get(), PP_GET_VAD));
    }
}

TEST(SpeechPreprocessorCtl, MissingValueOrStateIsRefused) {
    PreprocessorPtr st = makeState(320, 16000);
    // A mix of set and get requests, with integer, float, array and pointer values: each has to
    // notice the null before using it.
    for (int request : {PP_SET_DENOISE, PP_GET_DENOISE, PP_SET_VAD, PP_SET_AGC_LEVEL, PP_SET_PROB_START,
                        PP_GET_ECHO_STATE, PP_GET_PSD, PP_SET_AGC_TARGET, PP_GET_OUTPUT_LIMITER}) {
        int rc = 0;
        const std::string err = stderrOf([&] { rc = speex_preprocess_ctl(st.get(), request, nullptr); });
        EXPECT_EQ(-1, rc) << request;
        EXPECT_NE(std::string::npos, err.find("warning: ")) << request;
    }
    int v = 1;
    EXPECT_EQ(-1, speex_preprocess_ctl(nullptr, PP_SET_DENOISE, &v));
    // Without a state the frame call returns 0 and must not touch the buffer, which is null as
    // well.
    EXPECT_EQ(0, speex_preprocess_frame(nullptr, nullptr));
    // Detaching an echo canceller takes the null pointer as its value.
    EXPECT_EQ(0, speex_preprocess_ctl(st.get(), PP_SET_ECHO_STATE, nullptr));
    // Any non-null address will do, and it is never dereferenced. It makes sure that the null
    // found afterwards was written by the request.
    SpeexEchoCancellerState* echo = reinterpret_cast<SpeexEchoCancellerState*>(&v);
    ASSERT_EQ(0, speex_preprocess_ctl(st.get(), PP_GET_ECHO_STATE, &echo));
    EXPECT_EQ(nullptr, echo);
}
