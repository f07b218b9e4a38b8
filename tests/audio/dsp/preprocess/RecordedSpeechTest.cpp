// Speech preprocessor on recorded speech in steady white noise, at the capture
// format (24 kHz, 40 ms frames) and, converted, at 16 kHz with 20 ms frames:
// noise in the pauses is attenuated to the suppression setting, the voiced
// parts keep their level, and the voice decision follows the phrases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio/dsp/SpeechPreprocessor.h"
#include "audio/dsp/preprocess/PreprocessTestUtil.h"
#include "audio/dsp/preprocess/RecordedSpeech.h"
#include "audio/dsp/preprocess/SpeechLike.h"

using namespace KivVoice;
using namespace KivTest;

namespace {

// The noise sits 20 dB below the recording's active speech level (about
// 2300 RMS over its blocks within 30 dB of the loudest).
constexpr double kNoiseRms = 230.0;

struct NoisyRecording {
    RecordedScene scene;
    std::vector<int16_t> input;  // scene plus noise
};

// Six seconds of noise before the first phrase let the noise estimate settle;
// the recording plays twice.
NoisyRecording makeNoisyRecording(const Format& f) {
    std::vector<double> recording = loadMonoPcm(speechRecordingPath(), 24000);
    if (recording.empty()) return {};
    if (f.rate == 16000) recording = resample24kTo16k(recording);
    NoisyRecording r;
    r.scene = makeRecordedScene(recording, f.rate, 6.0, 2);
    r.input = inWhiteNoise(r.scene.clean, kNoiseRms, 61);
    return r;
}

}  // namespace

// The 16 kHz scenes rest on the conversion: tones in the pass band keep their
// amplitude and land on the same frequency; tones above the new half rate
// are removed instead of folding back into the band.
TEST(RecordedSpeech, ConversionTo16kHzKeepsThePassBandAndRemovesWhatWouldAlias) {
    const struct {
        double hz;
        double minGain, maxGain;
    } cases[] = {{200.0, 0.999, 1.001}, {1000.0, 0.999, 1.001}, {6000.0, 0.99, 1.01},
                 {8500.0, 0.0, 1e-3},   {11000.0, 0.0, 1e-3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hz) + " Hz");
        std::vector<double> x(24000);
        for (size_t i = 0; i < x.size(); i++) x[i] = std::sin(2.0 * M_PI * c.hz * i / 24000.0);
        const std::vector<double> y = resample24kTo16k(x);
        ASSERT_EQ(16000u, y.size());
        // Amplitude at the tone's own frequency on the 16 kHz time base, away
        // from the edges (sine and cosine parts, so any delay is covered).
        double s = 0.0, co = 0.0, e = 0.0;
        const size_t from = 1000, to = 15000;
        for (size_t m = from; m < to; m++) {
            s += y[m] * std::sin(2.0 * M_PI * c.hz * m / 16000.0);
            co += y[m] * std::cos(2.0 * M_PI * c.hz * m / 16000.0);
            e += y[m] * y[m];
        }
        const double rms = std::sqrt(e / (to - from)) * std::sqrt(2.0);
        if (c.hz < 8000.0) {
            const double atTone = 2.0 * std::sqrt(s * s + co * co) / (to - from);
            EXPECT_GE(atTone, c.minGain);
            EXPECT_LE(atTone, c.maxGain);
        }
        EXPECT_GE(rms, c.minGain);
        EXPECT_LE(rms, c.maxGain);
    }
}

// After a phrase the suppression takes about a second to reach its floor:
// the noise estimate comes out of the phrase some 15 % low (it follows the
// power down in the valleys of the speech spectrum and is held where speech
// is present) and recovers by 3 % per frame; until then the bands keep a
// small positive SNR and the speech probability stays up. So the
// attenuation to the setting is checked in the settled part of the pauses,
// from 1 s after a phrase on, and the whole pauses, release included, are
// held to a lower bound (measured: 13.1-13.2 dB at -15 dB, 18.4-18.8 dB at
// -30 dB).
TEST(RecordedSpeech, NoiseInPausesIsAttenuatedAndSpeechKeepsItsLevel) {
    const struct {
        int suppressDb;  // 0: keep the default (-15 dB)
        double settledMinDb, settledMaxDb, wholePauseMinDb;
    } cases[] = {{0, 10.0, 18.0, 10.0}, {-30, 20.0, 33.0, 15.0}};
    for (const Format& f : kFormats) {
        const NoisyRecording r = makeNoisyRecording(f);
        ASSERT_FALSE(r.input.empty()) << "cannot read " << speechRecordingPath();
        const size_t from = static_cast<size_t>(f.rate) * 3, to = r.input.size() - f.frame;
        // Pause samples kept two frames clear of the next phrase (an output
        // frame is made from the input frames around it).
        const size_t clear = 2 * static_cast<size_t>(f.frame);
        const std::vector<uint8_t> settled = pauseSamples(r.scene, from, static_cast<size_t>(f.rate), clear);
        const std::vector<uint8_t> whole = pauseSamples(r.scene, from, clear, clear);
        ASSERT_GT(std::count(settled.begin(), settled.end(), 1), 10 * f.rate) << "settled pause samples";
        for (const auto& c : cases) {
            SCOPED_TRACE(formatName(f) + " suppress " + std::to_string(c.suppressDb));
            PreprocessorPtr st(speex_preprocess_create(f.frame, f.rate));
            if (c.suppressDb) setInt(st.get(), PP_SET_NOISE_SUPPRESS, c.suppressDb);
            const PreprocessRun run = runPreprocessor(st.get(), r.input, f.frame);
            auto attenuation = [&](const std::vector<uint8_t>& mask) {
                return db(energyOf(r.input, from, to, &mask) / delayedEnergyOf(run.output, from, to, f.frame, &mask));
            };
            const double settledDb = attenuation(settled), wholeDb = attenuation(whole),
                         lossDb = attenuation(r.scene.voiced);
            const std::string key = std::to_string(f.rate) + "_" + std::to_string(c.suppressDb ? -c.suppressDb : 15);
            RecordProperty("settled_pause_attenuation_db_" + key, std::to_string(settledDb));
            RecordProperty("whole_pause_attenuation_db_" + key, std::to_string(wholeDb));
            RecordProperty("voiced_loss_db_" + key, std::to_string(lossDb));
            EXPECT_GE(settledDb, c.settledMinDb);
            EXPECT_LE(settledDb, c.settledMaxDb) << "beyond the floor";
            EXPECT_GE(wholeDb, c.wholePauseMinDb);
            EXPECT_LE(lossDb, 3.0);
            EXPECT_GE(lossDb, -0.5) << "no gain control: speech must not come out louder";
        }
    }
}

// Speech frames are those within 30 dB of the loudest frame of the clean
// scene, pause frames those wholly inside the silence put between phrases.
//
// With the default thresholds (start 35 %, continue 20 %) every speech frame
// is found, but the decision never turns off again: the probability in steady
// noise stays between about 0.26 and 0.45, above the continue threshold, so
// every pause frame is a false alarm (measured 100 % at both formats). The
// defaults are therefore held only to finding the speech. Raised thresholds
// (90/80 at 16 kHz, 95/90 at 24 kHz, where the longer frame carries more
// energy per decision) release in the pauses and are held to both figures
// (measured: 99.0 % found, 9.9 % false alarms; 97.6 % found, 17.0 % false
// alarms, most of them in the release right after a phrase).
TEST(RecordedSpeech, VoiceDecisionFindsThePhrases) {
    const struct {
        Format format;
        int startPercent, continuePercent;
        bool releasesInPauses;
    } cases[] = {
        {kFormats[0], 35, 20, false}, {kFormats[1], 35, 20, false},
        {kFormats[0], 90, 80, true},  {kFormats[1], 95, 90, true},
    };
    for (const auto& c : cases) {
        const Format f = c.format;
        const std::string name =
            formatName(f) + " thresholds " + std::to_string(c.startPercent) + "/" + std::to_string(c.continuePercent);
        SCOPED_TRACE(name);
        const NoisyRecording r = makeNoisyRecording(f);
        ASSERT_FALSE(r.input.empty()) << "cannot read " << speechRecordingPath();
        PreprocessorPtr st(speex_preprocess_create(f.frame, f.rate));
        testing::internal::CaptureStderr();  // the request's warning line
        setInt(st.get(), PP_SET_VAD, 1);
        testing::internal::GetCapturedStderr();
        setInt(st.get(), PP_SET_PROB_START, c.startPercent);
        setInt(st.get(), PP_SET_PROB_CONTINUE, c.continuePercent);
        const PreprocessRun run = runPreprocessor(st.get(), r.input, f.frame);
        const FrameLabels labels = labelFrames(r.scene, f.frame);

        const DecisionScore score =
            scoreDecisions(run.decisions, static_cast<size_t>(4 * f.rate / f.frame), [&](size_t k) {
                return labels.speech[k] ? FrameKind::Speech : labels.pause[k] ? FrameKind::Pause : FrameKind::Neither;
            });
        ASSERT_GT(score.speech, 200);
        ASSERT_GT(score.pauses, 200);
        const double found = double(score.hits) / score.speech, falseAlarms = double(score.alarms) / score.pauses;
        RecordProperty("found_" + std::to_string(f.rate) + "_" + std::to_string(c.startPercent), std::to_string(found));
        RecordProperty("false_alarms_" + std::to_string(f.rate) + "_" + std::to_string(c.startPercent),
                       std::to_string(falseAlarms));
        EXPECT_GE(found, 0.8);
        if (c.releasesInPauses) {
            EXPECT_LE(falseAlarms, 0.2);
        }
    }
}
