// Echo cancellation quality, ours next to the WebRTC audio processing
// module's echo canceller, on the same 16 kHz scenes: far end white noise,
// synthetic speech and a speech recording, echo path of 5 ms plus a decaying
// tail, faint near-end noise. WebRTC is told the true delay.
//
// Reported per scene: echo return loss enhancement after 3 s (microphone
// energy over output energy), for our canceller alone, our canceller with the
// speech preprocessor's residual-echo suppression, and WebRTC's canceller
// (which includes its own residual suppression); and the processing cost per
// 10 ms of audio. Prints a table and writes JSON to $KIV_BENCH_OUT.

#include "audio/dsp/EchoCanceller.h"
#include "audio/dsp/SpeechPreprocessor.h"
#include "audio/dsp/common/SyntheticSpeech.h"
#include "audio/dsp/echo/EchoSceneUtil.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <soxr.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace KivVoice;
using namespace KivTest;

namespace {

const int kRate = 16000;
const double kDelayMs = 5.0;
const double kMeasureFromSec = 3.0;

struct Result {
    std::string scene;
    double erleOurs = 0.0;
    double erleOursSuppressed = 0.0;
    double erleWebrtc = 0.0;
    double usPer10msOurs = 0.0;
    double usPer10msOursSuppressed = 0.0;
    double usPer10msWebrtc = 0.0;
    double erleWebrtcAsFilter = 0.0;  // reported delay 0, as the WebRTC-based filter runs it
};

double erle(const std::vector<int16_t>& mic, const std::vector<int16_t>& out, size_t from, size_t to, size_t lag) {
    double em = 0.0, eo = 0.0;
    for (size_t i = from; i < to && i + lag < out.size(); ++i) {
        em += static_cast<double>(mic[i]) * mic[i];
        eo += static_cast<double>(out[i + lag]) * out[i + lag];
    }
    return 10.0 * std::log10((em + 1.0) / (eo + 1.0));
}

typedef std::chrono::steady_clock Clock;

double usPer10ms(Clock::duration spent, size_t samples) {
    const double us = std::chrono::duration<double, std::micro>(spent).count();
    return us / (static_cast<double>(samples) / (kRate / 100.0));
}

// Our canceller with 40 ms frames (as the capture path runs it), optionally
// followed by the preprocessor with the canceller attached.
void runOurs(const EchoScene& s, bool suppress, double& erleDb, double& cost) {
    const int N = kRate * 40 / 1000;
    EchoPtr echo = makeCanceller(N, 5, kRate);
    SpeexPreprocessorState* pre = nullptr;
    if (suppress) {
        pre = speex_preprocess_create(N, kRate);
        speex_preprocess_ctl(pre, PP_SET_ECHO_STATE, echo.get());
    }
    std::vector<int16_t> out(s.mic.size(), 0);
    const size_t frames = s.mic.size() / N;
    const Clock::time_point start = Clock::now();
    for (size_t f = 0; f < frames; ++f) {
        speex_echo_cancel_frame(echo.get(), &s.mic[f * N], &s.far[f * N], &out[f * N]);
        if (pre) speex_preprocess_frame(pre, &out[f * N]);
    }
    cost = usPer10ms(Clock::now() - start, frames * N);
    erleDb = erle(s.mic, out, static_cast<size_t>(kMeasureFromSec * kRate), frames * N - N, suppress ? N : 0);
    speex_preprocess_destroy(pre);
}

// reportedDelayMs: the delay told to the library. The far end is handed over
// at the time it is heard (as the store of played audio does for the
// WebRTC-based filter), so the true delay between the two is the echo path.
void runWebrtc(const EchoScene& s, double& erleDb, double& cost, int reportedDelayMs = static_cast<int>(kDelayMs)) {
    webrtc::Config config;
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->echo_cancellation()->Enable(true);
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
    apm->echo_cancellation()->enable_drift_compensation(false);
    const int N = kRate / 100;
    webrtc::AudioFrame farFrame, micFrame;
    std::vector<int16_t> out(s.mic.size(), 0);
    const size_t frames = s.mic.size() / N;
    const Clock::time_point start = Clock::now();
    for (size_t f = 0; f < frames; ++f) {
        farFrame.UpdateFrame(0, 0, &s.far[f * N], N, kRate, webrtc::AudioFrame::kNormalSpeech,
                             webrtc::AudioFrame::kVadUnknown, 1);
        apm->AnalyzeReverseStream(&farFrame);
        micFrame.UpdateFrame(0, 0, &s.mic[f * N], N, kRate, webrtc::AudioFrame::kNormalSpeech,
                             webrtc::AudioFrame::kVadUnknown, 1);
        apm->set_stream_delay_ms(reportedDelayMs);
        apm->ProcessStream(&micFrame);
        std::copy(micFrame.data_, micFrame.data_ + N, &out[f * N]);
    }
    cost = usPer10ms(Clock::now() - start, frames * N);
    erleDb = erle(s.mic, out, static_cast<size_t>(kMeasureFromSec * kRate), frames * N, 0);
}

std::vector<double> recordingAt16k() {
    const std::vector<double> at24 = loadMonoRecording(std::string(KIV_TEST_DATA_DIR) + "/speech_24k_mono.wav", 24000);
    if (at24.empty()) return {};
    std::vector<double> out(at24.size() * 2 / 3 + 64);
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    if (soxr_oneshot(24000, kRate, 1, at24.data(), at24.size(), nullptr, out.data(), out.size(), &done, &io, &q,
                     nullptr)) {
        return {};
    }
    out.resize(done);
    return out;
}

}  // namespace

int main() {
    const size_t n = 12 * kRate;
    struct SceneSpec {
        std::string name;
        std::vector<double> far;
    };
    std::vector<SceneSpec> specs;
    specs.push_back({"white noise", whiteNoise(n, 3000.0, 11)});
    specs.push_back({"synthetic speech", syntheticSpeech(n, kRate, 21)});
    std::vector<double> recording = recordingAt16k();
    if (!recording.empty()) specs.push_back({"speech recording", recording});

    std::vector<Result> results;
    for (const SceneSpec& spec : specs) {
        const size_t len = spec.far.size();
        const EchoScene scene = buildScene(spec.far, echoPath(kRate, kDelayMs, 60.0, 15.0, 0.5, 3), whiteNoise(len, 10.0, 99),
                                           nullptr, 0.0, kRate);
        Result r;
        r.scene = spec.name;
        runOurs(scene, false, r.erleOurs, r.usPer10msOurs);
        runOurs(scene, true, r.erleOursSuppressed, r.usPer10msOursSuppressed);
        runWebrtc(scene, r.erleWebrtc, r.usPer10msWebrtc);
        double unusedCost = 0.0;
        runWebrtc(scene, r.erleWebrtcAsFilter, unusedCost, 0);
        results.push_back(r);
    }

    std::printf("Echo cancellation at %d Hz, echo path %.0f ms + tail, ERLE after %.0f s\n", kRate, kDelayMs,
                kMeasureFromSec);
    std::printf("%-18s %12s %18s %12s %12s %18s %12s\n", "scene", "ours dB", "ours+resid dB", "webrtc dB",
                "ours us/10ms", "ours+resid us/10ms", "webrtc us/10ms");
    for (const Result& r : results) {
        std::printf("%-18s %12.1f %18.1f %12.1f %12.1f %18.1f %12.1f\n", r.scene.c_str(), r.erleOurs,
                    r.erleOursSuppressed, r.erleWebrtc, r.usPer10msOurs, r.usPer10msOursSuppressed, r.usPer10msWebrtc);
    }
    std::printf("WebRTC as the WebRTC-based filter runs it (reported delay 0), %d Hz, %.0f ms path:\n", kRate, kDelayMs);
    for (const Result& r : results) std::printf("%-18s %12.1f dB\n", r.scene.c_str(), r.erleWebrtcAsFilter);
    if (recording.empty()) std::printf("(speech recording not found: scene skipped)\n");

    if (const char* path = std::getenv("KIV_BENCH_OUT")) {
        if (FILE* f = std::fopen(path, "w")) {
            std::fprintf(f, "{\n  \"sample_rate\": %d,\n  \"echo_delay_ms\": %.1f,\n  \"scenes\": [\n", kRate, kDelayMs);
            for (size_t i = 0; i < results.size(); ++i) {
                const Result& r = results[i];
                std::fprintf(f,
                             "    {\"scene\": \"%s\", \"erle_db_ours\": %.2f, \"erle_db_ours_with_residual_suppression\": %.2f, "
                             "\"erle_db_webrtc\": %.2f, \"us_per_10ms_ours\": %.2f, "
                             "\"us_per_10ms_ours_with_residual_suppression\": %.2f, \"us_per_10ms_webrtc\": %.2f}%s\n",
                             r.scene.c_str(), r.erleOurs, r.erleOursSuppressed, r.erleWebrtc, r.usPer10msOurs,
                             r.usPer10msOursSuppressed, r.usPer10msWebrtc, i + 1 < results.size() ? "," : "");
            }
            std::fprintf(f, "  ],\n  \"webrtc_as_filter\": [\n");
            for (size_t i = 0; i < results.size(); ++i) {
                std::fprintf(f, "    {\"scene\": \"%s\", \"sample_rate\": %d, \"echo_delay_ms\": %.1f, "
                                "\"reported_delay_ms\": 0, \"erle_db\": %.2f}%s\n",
                             results[i].scene.c_str(), kRate, kDelayMs, results[i].erleWebrtcAsFilter,
                             i + 1 < results.size() ? "," : "");
            }
            std::fprintf(f, "  ]\n}\n");
            std::fclose(f);
        }
    }
    return 0;
}
