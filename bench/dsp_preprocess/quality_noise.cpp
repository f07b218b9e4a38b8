// Noise suppression quality at 16 kHz: our speech preprocessor against the
// noise suppression of webrtc-audio-processing, on the same synthetic scenes.
//
//   noise attenuation: steady noise alone, input energy over output energy
//                      once both have adapted (white noise and low-passed
//                      "fan" noise);
//   speech loss:       speech-like talk in white noise (20 dB SNR), input over
//                      output energy on the voiced samples, after aligning
//                      the output by each method's delay;
//   recording:         speech made at bench time (espeak-ng, never the
//                      tests' recording) phrase by phrase with 1.5 to 3 s pauses, in white noise 20 dB
//                      below its active level: attenuation over the whole
//                      pauses, over their settled part (from 1 s after a
//                      phrase on), and the loss on its voiced parts;
//   cost:              processing time per 10 ms of audio.
//
// Prints a table and writes JSON to the file named by KIV_BENCH_OUT.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "audio/dsp/SpeechPreprocessor.h"
#include "audio/dsp/preprocess/PreprocessTestUtil.h"
#include "audio/dsp/preprocess/RecordedSpeech.h"
#include "audio/dsp/preprocess/SpeechLike.h"
#include "common/GeneratedSpeech.h"

using namespace KivTest;

namespace {

// At 16 kHz a 10 ms block is 160 samples. The windows below are fractions of this rate too: kRate
// / 25 is 40 ms or 640 samples, and kRate / 10 is 100 ms or 1600 samples.
constexpr int kRate = 16000;
constexpr int k10ms = kRate / 100;

struct Output {
    std::vector<int16_t> samples;
    // Covers the block loop alone; building the processor and tearing it down stay outside the
    // clock.
    double seconds = 0.0;  // processing time
};

// A method turns a whole signal into its output (same length).
struct Method {
    std::string name;
    // Each call builds a new processor, so nothing learned from one scene carries over to the next
    // and the order of the runs does not matter.
    std::function<Output(const std::vector<int16_t>&)> run;
    int knownDelay;  // samples; -1: measure
};

// The preprocessor is taken to delay its output by one frame, so 320 samples means a 20 ms frame
// and a known delay of 320. The suppression is given as a negative number of dB.
Method ours(int frame, int suppressDb) {
    Method m;
    m.name = "ours " + std::to_string(frame * 1000 / kRate) + " ms, " + std::to_string(suppressDb) + " dB";
    m.knownDelay = frame;
    m.run = [frame, suppressDb](const std::vector<int16_t>& in) {
        KivVoice::SpeexPreprocessorState* st = KivVoice::speex_preprocess_create(frame, kRate);
        // The captured value is const inside the lambda, while the control call takes an address,
        // so it gets a local copy.
        int v = suppressDb;
        KivVoice::speex_preprocess_ctl(st, KivVoice::PP_SET_NOISE_SUPPRESS, &v);
        Output out;
        out.samples = in;
        const auto start = std::chrono::steady_clock::now();
        // Frames are processed in place in the copy of the input. Only whole frames run; a tail
        // shorter than one frame keeps its input samples, so the length stays the same.
        for (size_t k = 0; (k + 1) * frame <= out.samples.size(); k++) {
            KivVoice::speex_preprocess_frame(st, &out.samples[k * frame]);
        }
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        KivVoice::speex_preprocess_destroy(st);
        return out;
    };
    return m;
}

// The delay of this method is not known beforehand, so -1 makes main measure it on the talk scene.
Method webrtcNs(webrtc::NoiseSuppression::Level level, const char* levelName) {
    Method m;
    m.name = std::string("webrtc NS ") + levelName;
    m.knownDelay = -1;
    m.run = [level](const std::vector<int16_t>& in) {
        webrtc::Config config;
        // The config takes ownership of the raw pointer, so it is not deleted here.
        config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
        std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
        apm->Initialize(kRate, kRate, kRate, webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono,
                        webrtc::AudioProcessing::kMono);
        // With every other stage off, the energy ratio shows the suppressor alone. A high-pass
        // filter would also take energy out of the low-passed noise, and gain control would shift
        // the level on both sides of the ratio.
        apm->high_pass_filter()->Enable(false);
        apm->echo_cancellation()->Enable(false);
        apm->gain_control()->Enable(false);
        apm->voice_detection()->Enable(false);
        apm->noise_suppression()->set_level(level);
        apm->noise_suppression()->Enable(true);
        std::unique_ptr<webrtc::AudioFrame> frame(new webrtc::AudioFrame());
        Output out;
        out.samples = in;
        const auto start = std::chrono::steady_clock::now();
        for (size_t k = 0; (k + 1) * k10ms <= out.samples.size(); k++) {
            frame->sample_rate_hz_ = kRate;
            frame->num_channels_ = 1;
            frame->samples_per_channel_ = k10ms;
            std::memcpy(frame->data_, &out.samples[k * k10ms], k10ms * sizeof(int16_t));
            // Ends the whole benchmark: a half-processed signal would still yield plausible
            // numbers in the table.
            if (apm->ProcessStream(frame.get()) != 0) {
                std::fprintf(stderr, "ProcessStream failed\n");
                std::exit(1);
            }
            std::memcpy(&out.samples[k * k10ms], frame->data_, k10ms * sizeof(int16_t));
        }
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return out;
    };
    return m;
}

// The delay (0 .. 40 ms) that best lines the output up with the input.
int measureDelay(const std::vector<int16_t>& in, const std::vector<int16_t>& out) {
    int best = 0;
    double bestCorr = -1e300;
    // Correlates over the second quarter of the signal, which skips the start-up. Reading up to
    // 640 samples past the window stays inside the output as long as the signal has at least 1280
    // samples.
    const size_t from = in.size() / 4, to = in.size() / 2;
    for (int d = 0; d <= kRate / 25; d++) {
        double c = 0.0;
        for (size_t i = from; i < to; i++) c += static_cast<double>(in[i]) * out[i + d];
        // The strict comparison keeps the shortest delay when several correlate equally well.
        if (c > bestCorr) {
            bestCorr = c;
            best = d;
        }
    }
    return best;
}

// One-pole low-pass over white noise, then scaled to the wanted RMS. The length must not be zero,
// since the mean energy divides by it.
std::vector<double> lowPassedNoise(size_t n, double rms, uint64_t seed) {
    std::vector<double> w = makeWhiteNoise(n, 1.0, seed);
    double y = 0.0, e = 0.0;
    for (double& v : w) {
        // The corner follows from 0.05 * 16000 / (2 * pi), about 127 Hz. It moves with the sample
        // rate, so the coefficients fit 16 kHz only.
        y = 0.95 * y + 0.05 * v;  // about 130 Hz corner
        v = y;
        e += y * y;
    }
    // The filter removes most of the energy, so the level can only be set afterwards. White noise
    // of RMS 1 leaves it at about 0.16, and a target of 600 then needs a scale near 3750.
    const double scale = rms / std::sqrt(e / n);
    for (double& v : w) v *= scale;
    return w;
}

struct Row {
    std::string name;
    // The dB values are input over output energy: positive means the output is quieter. High is
    // good for the noise columns, near zero for the loss columns.
    double whiteDb, fanDb, speechLossDb, usPer10ms;
    double recPauseDb, recSettledDb, recLossDb;
    int delay;
};

}  // namespace

int main() {
    const double seconds = 20.0;
    const size_t n = static_cast<size_t>(seconds * kRate);
    // The seeds are fixed, so every method gets identical scenes and runs can be compared.
    const std::vector<int16_t> white = toPcm16(makeWhiteNoise(n, 300.0, 51));
    const std::vector<int16_t> fan = toPcm16(lowPassedNoise(n, 600.0, 52));

    SpeechLikeOptions o;
    o.sampleRate = kRate;
    o.seconds = seconds;
    o.voicedRms = 3000.0;
    // Two seconds of noise alone let the suppressor adapt before the first speech; the loss is
    // measured from 3 s on.
    o.leadingSilenceMs = 2000.0;
    o.pauseMinMs = 150.0;
    o.pauseMaxMs = 600.0;
    o.spurtMinSyllables = 2;
    o.spurtMaxSyllables = 6;
    o.seed = 53;
    const SpeechLikeSignal speech = makeSpeechLike(o);
    // Speech at 3000 against noise at 300 is an amplitude ratio of 10, which is 20 dB.
    const std::vector<int16_t> talk = inWhiteNoise(speech.samples, 300.0, 54);

    const std::vector<int16_t> generated = kivbench::generateSpeech(kivbench::kNearTalker, kRate);
    if (generated.empty()) {
        std::fprintf(stderr, "cannot make the bench speech (espeak-ng)\n");
        return 1;
    }
    const RecordedScene rec =
        makeRecordedScene(std::vector<double>(generated.begin(), generated.end()), kRate, 6.0, 2);
    const std::vector<int16_t> recInput = inWhiteNoise(rec.clean, 230.0, 55);
    // Skips the first 3 s for adaptation and the last 1600 samples. That end margin exceeds the
    // longest delay in use (640), so the output window shifted by the delay stays inside the
    // signal. The subtraction is unsigned, so the scene must be longer than the margin.
    const size_t recFrom = static_cast<size_t>(3 * kRate), recTo = recInput.size() - kRate / 10;
    // The two masks differ in how much they skip after a phrase: 640 samples (40 ms) here, 16000
    // (1 s) for the settled part. A pause of 1.5 s therefore adds at most half a second to the
    // settled mask.
    const std::vector<uint8_t> recPauses = pauseSamples(rec, recFrom, kRate / 25, kRate / 25);
    const std::vector<uint8_t> recSettled = pauseSamples(rec, recFrom, kRate, kRate / 25);

    const std::vector<Method> methods = {
        ours(160, -15), ours(160, -30), ours(320, -15), ours(320, -30),
        webrtcNs(webrtc::NoiseSuppression::kModerate, "moderate"),
        webrtcNs(webrtc::NoiseSuppression::kHigh, "high"),
        webrtcNs(webrtc::NoiseSuppression::kVeryHigh, "very high"),
    };

    // For 20 s this is sample 160000 up to 318400, with the same end margin for the delay as in
    // the recording.
    const size_t from = n / 2, to = n - kRate / 10;  // second half: both adapted
    std::vector<Row> rows;
    for (const Method& m : methods) {
        Row r;
        r.name = m.name;
        // The talk runs first because its output gives the delay, which is then used for all the
        // other scenes. Speech passes largely intact and correlates clearly, while suppressed
        // noise leaves little to align.
        const Output t = m.run(talk);
        r.delay = m.knownDelay >= 0 ? m.knownDelay : measureDelay(talk, t.samples);
        const Output w = m.run(white);
        const Output f = m.run(fan);
        r.whiteDb = db(energyOf(white, from, to) / delayedEnergyOf(w.samples, from, to, r.delay));
        r.fanDb = db(energyOf(fan, from, to) / delayedEnergyOf(f.samples, from, to, r.delay));
        const size_t talkFrom = static_cast<size_t>(3 * kRate);
        // The input energy includes the noise. At 20 dB below the speech that is about 1 %, so
        // removing the noise perfectly would by itself show as roughly 0.04 dB of loss.
        r.speechLossDb = db(energyOf(talk, talkFrom, to, &speech.voiced) /
                            delayedEnergyOf(t.samples, talkFrom, to, r.delay, &speech.voiced));
        // Three scenes of 20 s hold 6000 blocks of 10 ms, so 0.6 s in total gives 100 us per
        // block. The recording run is not part of this figure.
        r.usPer10ms = (t.seconds + w.seconds + f.seconds) * 1e6 / (3.0 * seconds * 100.0);
        const Output rc = m.run(recInput);
        // Input and output use the same mask, with the output shifted by r.delay, which must be
        // set by now.
        auto recDb = [&](const std::vector<uint8_t>& mask) {
            return db(energyOf(recInput, recFrom, recTo, &mask) /
                      delayedEnergyOf(rc.samples, recFrom, recTo, r.delay, &mask));
        };
        r.recPauseDb = recDb(recPauses);
        r.recSettledDb = recDb(recSettled);
        r.recLossDb = recDb(rec.voiced);
        rows.push_back(r);
    }

    std::printf("Noise suppression at %d Hz (%.0f s scenes; attenuation and loss in dB)\n", kRate, seconds);
    std::printf("Recording (espeak-ng speech): %.1f s scene, phrases with pauses, white noise 20 dB below the speech\n",
                double(recInput.size()) / kRate);
    std::printf("%-26s %8s %8s %12s %10s %10s %10s %8s %6s\n", "method", "white", "fan", "speech loss", "rec pause",
                "rec settl", "rec loss", "us/10ms", "delay");
    for (const Row& r : rows) {
        std::printf("%-26s %8.1f %8.1f %12.2f %10.1f %10.1f %10.2f %8.1f %6d\n", r.name.c_str(), r.whiteDb, r.fanDb,
                    r.speechLossDb, r.recPauseDb, r.recSettledDb, r.recLossDb, r.usPer10ms, r.delay);
    }

    // The table has been printed by this point, so a file that cannot be opened costs only the
    // JSON and the exit code.
    if (const char* path = std::getenv("KIV_BENCH_OUT")) {
        if (std::FILE* out = std::fopen(path, "w")) {
            std::fprintf(out,
                         "{\n  \"sample_rate\": %d,\n  \"scene_seconds\": %.0f,\n  \"recording_scene_seconds\": %.1f,\n"
                         "  \"results\": [\n",
                         kRate, seconds, double(recInput.size()) / kRate);
            // Names are written without escaping, so they must not contain quotes or backslashes.
            // The last entry gets no comma, as JSON demands.
            for (size_t i = 0; i < rows.size(); i++) {
                const Row& r = rows[i];
                std::fprintf(out,
                             "    {\"method\": \"%s\", \"white_noise_attenuation_db\": %.2f, "
                             "\"lowpass_noise_attenuation_db\": %.2f, \"speech_loss_db\": %.2f, "
                             "\"recording_pause_attenuation_db\": %.2f, "
                             "\"recording_settled_pause_attenuation_db\": %.2f, \"recording_speech_loss_db\": %.2f, "
                             "\"us_per_10ms\": %.2f, \"delay_samples\": %d}%s\n",
                             r.name.c_str(), r.whiteDb, r.fanDb, r.speechLossDb, r.recPauseDb, r.recSettledDb,
                             r.recLossDb, r.usPer10ms, r.delay, i + 1 < rows.size() ? "," : "");
            }
            std::fprintf(out, "  ]\n}\n");
            std::fclose(out);
        } else {
            std::fprintf(stderr, "cannot write %s\n", path);
            return 1;
        }
    }
    return 0;
}
