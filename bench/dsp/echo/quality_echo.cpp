// Echo cancellation quality, ours next to the WebRTC audio processing
// module's echo canceller, on the same scenes at 16, 24 and 32 kHz: far end
// white noise, synthetic speech and a speech recording, echo path of 5 ms plus
// a decaying tail, faint near-end noise. WebRTC is told the true delay; it
// runs at 8, 16, 32 and 48 kHz only, so at 24 kHz it gets the same scene made
// at 32 kHz (as the capture path feeds it).
//
// Reported per scene: echo return loss enhancement after 3 s (microphone
// energy over output energy), for our canceller alone, our canceller with the
// speech preprocessor's residual-echo suppression (both made and set up by the
// Speex-based capture filter), and WebRTC's canceller (which includes its own
// residual suppression); and the processing cost per 10 ms of audio. Then
// the cost against the library per rate, and the canceller's instructions per
// frame under callgrind (when valgrind is on the PATH) next to those of the
// canceller as it stood at commit 0ccbde5 (the earlier transform, far-end
// spectra moved every frame, -O2), counted the same way. Prints tables and
// writes JSON to $KIV_BENCH_OUT.

#include "audio/dsp/EchoCanceller.h"
#include "audio/dsp/SpeechPreprocessor.h"
#include "audio/dsp/common/SyntheticSpeech.h"
#include "audio/dsp/echo/EchoSceneUtil.h"
#include "audio/capture/CaptureTestSupport.h"
#include "audio/processing/processor/SpeexPreprocessor.h"
#include "common/CallgrindCounts.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <fcntl.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace KivVoice;
using namespace KivTest;

namespace {

const double kDelayMs = 5.0;
const double kMeasureFromSec = 3.0;
const int kFilterRate = 16000;  // rate of the WebRTC-as-filter rows

struct Result {
    std::string scene;
    int rate = 0;
    int webrtcRate = 0;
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

double usPer10ms(Clock::duration spent, size_t samples, int rate) {
    const double us = std::chrono::duration<double, std::micro>(spent).count();
    return us / (static_cast<double>(samples) / (rate / 100.0));
}

// Our canceller and preprocessor for mono frames of 40 ms at `rate`, made
// and set up by the Speex-based capture filter itself (the fuller
// enhancement on, the gain control off as the frame processor leaves it, the
// canceller attached), then driven directly: the bench hands the far end over
// itself instead of the store of played audio.
struct OurRoad {
    SpeexPreprocessor filter;
    explicit OurRoad(int rate) {
        filter.setFlags(SpeexPreprocessor::kFlagEchoCancellation);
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
    SpeexEchoCancellerState* canceller() const { return filter.echoCancellerState(); }
    SpeexPreprocessorState* preprocessor() const { return filter.preprocessorState(0); }
};

// Our canceller with 40 ms frames (as the capture path runs it), optionally
// followed by the preprocessor with the canceller attached; the
// preprocessor's output lags its input by one frame.
void runOurs(const EchoScene& s, bool suppress, double& erleDb, double& cost, int rate) {
    const int N = rate * 40 / 1000;
    const OurRoad road(rate);
    SpeexEchoCancellerState* echo = road.canceller();
    SpeexPreprocessorState* pre = suppress ? road.preprocessor() : nullptr;
    std::vector<int16_t> out(s.mic.size(), 0);
    const size_t frames = s.mic.size() / N;
    const Clock::time_point start = Clock::now();
    for (size_t f = 0; f < frames; ++f) {
        speex_echo_cancel_frame(echo, &s.mic[f * N], &s.far[f * N], &out[f * N]);
        if (pre) speex_preprocess_frame(pre, &out[f * N]);
    }
    cost = usPer10ms(Clock::now() - start, frames * N, rate);
    erleDb = erle(s.mic, out, static_cast<size_t>(kMeasureFromSec * rate), frames * N - N, suppress ? N : 0);
}

// WebRTC's canceller in 10 ms frames at `rate`; false when the library
// refuses the rate. reportedDelayMs: the delay told to the library. The far
// end is handed over at the time it is heard (as the store of played audio
// does for the WebRTC-based filter), so the true delay between the two is the
// echo path.
bool runWebrtc(const EchoScene& s, double& erleDb, double& cost, int rate,
               int reportedDelayMs = static_cast<int>(kDelayMs)) {
    webrtc::Config config;
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    // Set up for the rate as the capture path does it.
    if (apm->Initialize(rate, rate, rate, webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono,
                        webrtc::AudioProcessing::kMono) != 0) {
        return false;
    }
    apm->echo_cancellation()->Enable(true);
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
    apm->echo_cancellation()->enable_drift_compensation(false);
    const int N = rate / 100;
    webrtc::AudioFrame farFrame, micFrame;
    std::vector<int16_t> out(s.mic.size(), 0);
    const size_t frames = s.mic.size() / N;
    const Clock::time_point start = Clock::now();
    for (size_t f = 0; f < frames; ++f) {
        farFrame.UpdateFrame(0, 0, &s.far[f * N], N, rate, webrtc::AudioFrame::kNormalSpeech,
                             webrtc::AudioFrame::kVadUnknown, 1);
        if (apm->AnalyzeReverseStream(&farFrame) != 0) return false;
        micFrame.UpdateFrame(0, 0, &s.mic[f * N], N, rate, webrtc::AudioFrame::kNormalSpeech,
                             webrtc::AudioFrame::kVadUnknown, 1);
        apm->set_stream_delay_ms(reportedDelayMs);
        if (apm->ProcessStream(&micFrame) != 0) return false;
        std::copy(micFrame.data_, micFrame.data_ + N, &out[f * N]);
    }
    cost = usPer10ms(Clock::now() - start, frames * N, rate);
    erleDb = erle(s.mic, out, static_cast<size_t>(kMeasureFromSec * rate), frames * N, 0);
    return true;
}

// The library's rate for a scene at `rate`: the same, or 32 kHz where the
// library refuses it (24 kHz), as the capture path feeds it.
int webrtcRateFor(int rate) { return rate == 24000 ? 32000 : rate; }

EchoScene sceneOf(const std::vector<double>& far, int rate) {
    return buildScene(far, echoPath(rate, kDelayMs, 60.0, 15.0, 0.5, 3), whiteNoise(far.size(), 10.0, 99), nullptr,
                      0.0, rate);
}

// The cost scene of a rate: 8 s of synthetic speech at the far end.
EchoScene costScene(int rate) { return sceneOf(syntheticSpeech(static_cast<size_t>(8 * rate), rate, 21), rate); }

// Cost against the library on one scene per rate: runs alternate (ours with
// the preprocessor, ours alone, the library), the ratios are of the medians.
struct CostRow {
    int rate = 0;
    int webrtcRate = 0;
    double oursSuppressed = 0.0, oursAlone = 0.0, webrtc = 0.0;  // us per 10 ms
    double erleSuppressed = 0.0, erleWebrtc = 0.0;
    double ratioSuppressed() const { return oursSuppressed / webrtc; }
    double ratioAlone() const { return oursAlone / webrtc; }
    bool pass() const { return ratioSuppressed() <= 1.0 && ratioAlone() <= 0.7 && erleSuppressed >= erleWebrtc; }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

CostRow costAt(int rate) {
    CostRow row;
    row.rate = rate;
    row.webrtcRate = webrtcRateFor(rate);
    const EchoScene scene = costScene(rate);
    const EchoScene webrtcScene = row.webrtcRate == rate ? scene : costScene(row.webrtcRate);
    double erle = 0.0, cost = 0.0;
    std::vector<double> sup, alone, lib;
    for (int round = 0; round < 7; ++round) {
        runOurs(scene, true, row.erleSuppressed, cost, rate);
        sup.push_back(cost);
        runOurs(scene, false, erle, cost, rate);
        alone.push_back(cost);
        runWebrtc(webrtcScene, row.erleWebrtc, cost, row.webrtcRate);
        lib.push_back(cost);
    }
    // Per 10 ms of audio; the library at another rate is scaled to this one
    // by the sample count (its cost grows with it).
    row.oursSuppressed = median(sup);
    row.oursAlone = median(alone);
    row.webrtc = median(lib) * static_cast<double>(rate) / row.webrtcRate;
    return row;
}

// The speech recording (24 kHz) at `rate`; empty when it cannot be read.
std::vector<double> recordingAt(int rate) {
    const std::vector<double> at24 = loadMonoRecording(std::string(KIV_TEST_DATA_DIR) + "/speech_24k_mono.wav", 24000);
    if (at24.empty() || rate == 24000) return at24;
    std::vector<double> out(at24.size() * static_cast<size_t>(rate) / 24000 + 64);
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    if (soxr_oneshot(24000, rate, 1, at24.data(), at24.size(), nullptr, out.data(), out.size(), &done, &io, &q,
                     nullptr)) {
        return {};
    }
    out.resize(done);
    return out;
}

// Far end of scene `kind` (0 white noise, 1 synthetic speech, 2 recording),
// 12 s (the recording as long as it is) at `rate`.
std::vector<double> farEnd(int kind, int rate) {
    const size_t n = static_cast<size_t>(12 * rate);
    if (kind == 0) return whiteNoise(n, 3000.0, 11);
    if (kind == 1) return syntheticSpeech(n, rate, 21);
    return recordingAt(rate);
}

const char* const kSceneNames[] = {"white noise", "synthetic speech", "speech recording"};

// Canceller instructions per 40 ms frame on the cost scene, counted by the
// same run at commit 0ccbde5 (16, 24, 32 kHz).
struct InstructionRow {
    int rate;
    double before;
    double now;
};
const InstructionRow kInstructionsBefore[] = {{16000, 1399319.0, 0.0}, {24000, 2508980.0, 0.0}, {32000, 3066938.0, 0.0}};

// Under callgrind: every frame of each rate's cost scene through the
// canceller alone, dumped as "<rate>".
int countInstructions() {
    if (!kivbench::haveCallgrind()) return 1;
    for (const InstructionRow& row : kInstructionsBefore) {
        const EchoScene scene = costScene(row.rate);
        const int N = row.rate * 40 / 1000;
        const OurRoad road(row.rate);
        std::vector<int16_t> out(scene.mic.size(), 0);
        kivbench::zeroCounts();
        for (size_t f = 0; f < scene.mic.size() / N; ++f) {
            speex_echo_cancel_frame(road.canceller(), &scene.mic[f * N], &scene.far[f * N], &out[f * N]);
        }
        kivbench::dumpCounts(std::to_string(row.rate));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CaptureTest::installConfig();  // the filter reads its settings from it
    if (argc > 1 && std::string(argv[1]) == "--instructions") return countInstructions();
    std::vector<Result> results;
    bool recordingMissing = false;
    for (int rate : {16000, 24000, 32000}) {
        for (int kind = 0; kind < 3; ++kind) {
            const std::vector<double> far = farEnd(kind, rate);
            if (far.empty()) {
                recordingMissing = true;
                continue;
            }
            const EchoScene scene = sceneOf(far, rate);
            Result r;
            r.scene = kSceneNames[kind];
            r.rate = rate;
            r.webrtcRate = webrtcRateFor(rate);
            runOurs(scene, false, r.erleOurs, r.usPer10msOurs, rate);
            runOurs(scene, true, r.erleOursSuppressed, r.usPer10msOursSuppressed, rate);
            const EchoScene webrtcScene = r.webrtcRate == rate ? scene : sceneOf(farEnd(kind, r.webrtcRate), r.webrtcRate);
            runWebrtc(webrtcScene, r.erleWebrtc, r.usPer10msWebrtc, r.webrtcRate);
            if (rate == kFilterRate) {
                double unusedCost = 0.0;
                runWebrtc(scene, r.erleWebrtcAsFilter, unusedCost, rate, 0);
            }
            results.push_back(r);
        }
    }

    std::printf("Echo cancellation, echo path %.0f ms + tail, ERLE after %.0f s (library at 32 kHz for 24 kHz scenes)\n",
                kDelayMs, kMeasureFromSec);
    std::printf("%6s %-18s %10s %14s %10s %14s %18s %14s\n", "rate", "scene", "ours dB", "ours+resid dB", "webrtc dB",
                "ours us/10ms", "ours+resid us/10ms", "webrtc us/10ms");
    for (const Result& r : results) {
        std::printf("%6d %-18s %10.1f %14.1f %10.1f %14.1f %18.1f %14.1f\n", r.rate, r.scene.c_str(), r.erleOurs,
                    r.erleOursSuppressed, r.erleWebrtc, r.usPer10msOurs, r.usPer10msOursSuppressed, r.usPer10msWebrtc);
    }
    std::printf("WebRTC as the WebRTC-based filter runs it (reported delay 0), %d Hz, %.0f ms path:\n", kFilterRate,
                kDelayMs);
    for (const Result& r : results) {
        if (r.rate == kFilterRate) std::printf("%-18s %12.1f dB\n", r.scene.c_str(), r.erleWebrtcAsFilter);
    }
    if (recordingMissing) std::printf("(speech recording not found: scene skipped)\n");

    // Goal: ours with the preprocessor at most 1.0x the library's canceller,
    // ours alone at most 0.7x, ERLE with the preprocessor at least the
    // library's; 40 ms frames for ours, 8 s of synthetic speech at the far end.
    std::vector<CostRow> costs;
    for (int rate : {16000, 24000, 32000}) costs.push_back(costAt(rate));
    std::printf("\nCost against the library's echo cancellation (medians of 7 alternating runs, us per 10 ms)\n");
    std::printf("%6s %8s %12s %12s %12s %10s %10s %10s %10s %s\n", "rate", "lib rate", "ours+resid", "ours alone",
                "webrtc", "ratio", "ratio alone", "ERLE ours", "ERLE lib", "verdict");
    for (const CostRow& c : costs) {
        std::printf("%6d %8d %12.1f %12.1f %12.1f %9.2fx %10.2fx %10.1f %10.1f %s\n", c.rate, c.webrtcRate,
                    c.oursSuppressed, c.oursAlone, c.webrtc, c.ratioSuppressed(), c.ratioAlone(), c.erleSuppressed,
                    c.erleWebrtc, c.pass() ? "PASS" : "FAIL");
    }
    std::printf("(limits: ours+resid <= 1.00x, ours alone <= 0.70x, ERLE ours+resid >= ERLE lib)\n");

    const std::map<std::string, double> counts = kivbench::instructionCounts("--instructions");
    std::vector<InstructionRow> instructions(std::begin(kInstructionsBefore), std::end(kInstructionsBefore));
    if (counts.empty()) {
        std::printf("\n(valgrind not found: no instruction counts)\n");
    } else {
        std::printf("\nCanceller instructions per 40 ms frame under callgrind, same scenes (before: commit 0ccbde5)\n");
        std::printf("%6s %12s %12s %8s\n", "rate", "before", "now", "fewer");
        for (InstructionRow& row : instructions) {
            const std::map<std::string, double>::const_iterator it = counts.find(std::to_string(row.rate));
            const size_t frames = static_cast<size_t>(8 * row.rate) / static_cast<size_t>(row.rate * 40 / 1000);
            row.now = it == counts.end() ? 0.0 : it->second / static_cast<double>(frames);
            std::printf("%6d %12.0f %12.0f %7.2fx\n", row.rate, row.before, row.now,
                        row.now > 0.0 ? row.before / row.now : 0.0);
        }
    }

    if (const char* path = std::getenv("KIV_BENCH_OUT")) {
        if (FILE* f = std::fopen(path, "w")) {
            std::fprintf(f, "{\n  \"echo_delay_ms\": %.1f,\n  \"scenes\": [\n", kDelayMs);
            for (size_t i = 0; i < results.size(); ++i) {
                const Result& r = results[i];
                std::fprintf(f,
                             "    {\"scene\": \"%s\", \"sample_rate\": %d, \"webrtc_rate\": %d, \"erle_db_ours\": %.2f, "
                             "\"erle_db_ours_with_residual_suppression\": %.2f, "
                             "\"erle_db_webrtc\": %.2f, \"us_per_10ms_ours\": %.2f, "
                             "\"us_per_10ms_ours_with_residual_suppression\": %.2f, \"us_per_10ms_webrtc\": %.2f}%s\n",
                             r.scene.c_str(), r.rate, r.webrtcRate, r.erleOurs, r.erleOursSuppressed, r.erleWebrtc,
                             r.usPer10msOurs, r.usPer10msOursSuppressed, r.usPer10msWebrtc,
                             i + 1 < results.size() ? "," : "");
            }
            std::fprintf(f, "  ],\n  \"webrtc_as_filter\": [\n");
            bool first = true;
            for (const Result& r : results) {
                if (r.rate != kFilterRate) continue;
                std::fprintf(f, "%s    {\"scene\": \"%s\", \"sample_rate\": %d, \"echo_delay_ms\": %.1f, "
                                "\"reported_delay_ms\": 0, \"erle_db\": %.2f}",
                             first ? "" : ",\n", r.scene.c_str(), r.rate, kDelayMs, r.erleWebrtcAsFilter);
                first = false;
            }
            std::fprintf(f, "\n  ],\n  \"cost_against_webrtc\": [\n");
            for (size_t i = 0; i < costs.size(); ++i) {
                const CostRow& c = costs[i];
                std::fprintf(f,
                             "    {\"rate\": %d, \"webrtc_rate\": %d, \"us_per_10ms_ours_with_residual_suppression\": %.2f, "
                             "\"us_per_10ms_ours\": %.2f, \"us_per_10ms_webrtc\": %.2f, \"ratio\": %.3f, "
                             "\"ratio_limit\": 1.0, \"ratio_canceller_alone\": %.3f, \"ratio_canceller_alone_limit\": 0.7, "
                             "\"erle_db_ours_with_residual_suppression\": %.2f, \"erle_db_webrtc\": %.2f, \"verdict\": \"%s\"}%s\n",
                             c.rate, c.webrtcRate, c.oursSuppressed, c.oursAlone, c.webrtc, c.ratioSuppressed(),
                             c.ratioAlone(), c.erleSuppressed, c.erleWebrtc, c.pass() ? "PASS" : "FAIL",
                             i + 1 < costs.size() ? "," : "");
            }
            std::fprintf(f, "  ],\n  \"canceller_instructions_per_frame\": [\n");
            for (size_t i = 0; i < instructions.size(); ++i) {
                const InstructionRow& row = instructions[i];
                std::fprintf(f, "    {\"rate\": %d, \"before\": %.0f, \"now\": %.0f}%s\n", row.rate, row.before,
                             row.now, i + 1 < instructions.size() ? "," : "");
            }
            std::fprintf(f, "  ]\n}\n");
            std::fclose(f);
        }
    }
    return 0;
}
