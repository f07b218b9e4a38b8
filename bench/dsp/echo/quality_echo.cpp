// Echo cancellation quality, ours next to the WebRTC audio processing
// module's, on the same scenes at 16, 24 and 32 kHz: far end white noise,
// synthetic speech and speech made at bench time (espeak-ng), echo path of 5 ms plus a decaying
// tail, faint near-end noise. WebRTC is told the true delay; it runs at 8,
// 16, 32 and 48 kHz only, so at 24 kHz it gets the same scene made at 32 kHz
// (as the capture path feeds it).
//
// Like is compared with like on every scene and rate: our canceller alone
// against the library's echo canceller alone, and our canceller with the
// speech preprocessor (noise and residual-echo suppression; both made and set
// up by the Speex-based capture filter) against the library's echo canceller
// with its noise suppression. Reported per scene: echo return loss
// enhancement after 3 s (microphone energy over output energy) and the cost
// per 10 ms of audio; every scene counts in the verdict, and a shortfall is
// given its reason. Then the cost against the library per rate, like with
// like again; the canceller's instructions per frame under callgrind (when
// valgrind is on the PATH) next to those of the canceller as it stood at
// commit 0ccbde5 (the earlier transform, far-end spectra moved every frame,
// -O2), counted the same way; and the WebRTC-based filter through the
// capture object on echo paths of 5 to 150 ms with the virtual devices'
// latencies. Prints tables and writes JSON to $KIV_BENCH_OUT.

#include "audio/dsp/EchoCanceller.h"
#include "audio/dsp/SpeechPreprocessor.h"
#include "audio/dsp/common/SyntheticSpeech.h"
#include "audio/dsp/echo/EchoSceneUtil.h"
#include "EchoCounts.h"
#include "common/GeneratedSpeech.h"
#include "audio/processing/processor/SpeexPreprocessor.h"
#include "audio/processing/webrtc_enhancement/EchoThroughCapture.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <fcntl.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace KivVoice;
using namespace KivTest;
using kivbench::OurRoad;
using kivbench::costScene;
using kivbench::sceneOf;

namespace {

const double kDelayMs = kivbench::kEchoDelayMs;
const double kMeasureFromSec = 3.0;
const int kFilterRate = 16000;  // rate of the WebRTC-as-filter rows
const double kPathGoalDb = 40.0;  // echo reduced through the capture object

struct Result {
    std::string scene;
    int rate = 0;
    int webrtcRate = 0;
    double erleOurs = 0.0;            // our canceller alone
    double erleOursSuppressed = 0.0;  // with the preprocessor
    double erleWebrtc = 0.0;          // the library's canceller alone
    double erleWebrtcNs = 0.0;        // with its noise suppression
    double usPer10msOurs = 0.0;
    double usPer10msOursSuppressed = 0.0;
    double usPer10msWebrtc = 0.0;
    double usPer10msWebrtcNs = 0.0;
    double erleWebrtcAsFilter = 0.0;  // reported delay 0, as the WebRTC-based filter runs it
    bool aloneHolds() const { return erleOurs >= erleWebrtc; }
    bool suppressedHolds() const { return erleOursSuppressed >= erleWebrtcNs; }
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

// WebRTC's canceller in 10 ms frames at `rate`, with its noise suppression
// (moderate, as the WebRTC-based filter runs it) when asked; false when the
// library refuses the rate. reportedDelayMs: the delay told to the library. The far
// end is handed over at the time it is heard (as the store of played audio
// does for the WebRTC-based filter), so the true delay between the two is the
// echo path.
bool runWebrtc(const EchoScene& s, bool noiseSuppression, double& erleDb, double& cost, int rate,
               int reportedDelayMs = static_cast<int>(kDelayMs), const std::function<void()>& beforeFrames = {}) {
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
    if (noiseSuppression) {
        apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
        apm->noise_suppression()->Enable(true);
    }
    const int N = rate / 100;
    webrtc::AudioFrame farFrame, micFrame;
    std::vector<int16_t> out(s.mic.size(), 0);
    const size_t frames = s.mic.size() / N;
    if (beforeFrames) beforeFrames();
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

// Cost against the library on one scene per rate, like with like: ours with
// the preprocessor against the library's canceller with its noise
// suppression, ours alone against its canceller alone. Runs alternate; the
// ratios are of the medians.
struct CostRow {
    int rate = 0;
    int webrtcRate = 0;
    double oursSuppressed = 0.0, oursAlone = 0.0, webrtcNs = 0.0, webrtc = 0.0;  // us per 10 ms
    bool derived() const { return webrtcRate != rate; }
    double ratioSuppressed() const { return oursSuppressed / webrtcNs; }
    double ratioAlone() const { return oursAlone / webrtc; }
    bool pass() const { return ratioSuppressed() <= 1.0 && ratioAlone() <= 0.7; }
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
    std::vector<double> sup, alone, libNs, lib;
    for (int round = 0; round < 7; ++round) {
        runOurs(scene, true, erle, cost, rate);
        sup.push_back(cost);
        runOurs(scene, false, erle, cost, rate);
        alone.push_back(cost);
        runWebrtc(webrtcScene, true, erle, cost, row.webrtcRate);
        libNs.push_back(cost);
        runWebrtc(webrtcScene, false, erle, cost, row.webrtcRate);
        lib.push_back(cost);
    }
    // Per 10 ms of audio. Where the library cannot run at this rate (24 kHz)
    // its figure is derived, not measured: its cost at 32 kHz scaled to this
    // rate by the sample count.
    row.oursSuppressed = median(sup);
    row.oursAlone = median(alone);
    const double scale = static_cast<double>(rate) / row.webrtcRate;
    row.webrtcNs = median(libNs) * scale;
    row.webrtc = median(lib) * scale;
    return row;
}

// The far talker's speech, made at bench time, at `rate`; empty when
// espeak-ng is missing.
std::vector<double> generatedAt(int rate) {
    const std::vector<int16_t> pcm = kivbench::generateSpeech(kivbench::kFarTalker, rate);
    return std::vector<double>(pcm.begin(), pcm.end());
}

// Far end of scene `kind` (0 white noise, 1 synthetic speech, 2 generated
// speech), 12 s (the generated speech as long as it is) at `rate`.
std::vector<double> farEnd(int kind, int rate) {
    const size_t n = static_cast<size_t>(12 * rate);
    if (kind == 0) return whiteNoise(n, 3000.0, 11);
    if (kind == 1) return syntheticSpeech(n, rate, 21);
    return generatedAt(rate);
}

const char* const kSceneNames[] = {"white noise", "synthetic speech", "espeak-ng speech"};

// Canceller instructions per 40 ms frame on the cost scene, counted by the
// same run at commit 0ccbde5 (16, 24, 32 kHz; the core then built at -O2).
const double kCancellerBefore[] = {1399319.0, 2508980.0, 3066938.0};

// Instructions per 40 ms frame on a rate's cost scene: our canceller and our
// canceller with the preprocessor, with the core as built (-O3) and at -O2,
// and the library's canceller with its noise suppression.
struct InstructionRow {
    int rate = 0;
    double before = 0.0;
    double cancellerO2 = 0.0, canceller = 0.0;
    double preprocessedO2 = 0.0, preprocessed = 0.0;
    double libraryNs = 0.0;
    bool complete() const { return cancellerO2 > 0 && canceller > 0 && preprocessedO2 > 0 && preprocessed > 0; }
};

// Under callgrind: ours (as built) on every rate's cost scene, then the
// library's canceller with its noise suppression on the same scene, dumped
// as "library <rate>" (at 32 kHz for 24 kHz, counted per 40 ms of audio all
// the same).
int countInstructions() {
    if (!kivbench::haveCallgrind()) return 1;
    kivbench::countOurs();
    for (int rate : kivbench::kCountRates) {
        const int libRate = webrtcRateFor(rate);
        const EchoScene scene = costScene(libRate);
        double erleDb = 0.0, cost = 0.0;
        runWebrtc(scene, true, erleDb, cost, libRate, static_cast<int>(kDelayMs), [] { kivbench::zeroCounts(); });
        kivbench::dumpCounts("library " + std::to_string(rate));
    }
    return 0;
}

// The WebRTC-based filter through the capture object with the virtual
// devices' default latencies: acoustic delays of the echo-path suite.
struct PathRow {
    int rate;
    uint32_t delayMs;
    WebRtcTest::EchoRun run;
    bool pass() const { return run.failure.empty() && run.reductionDb >= kPathGoalDb; }
};
const uint32_t kPathDelaysMs[] = {5, 45, 60, 100, 150};

// Why ours falls short of the library on a scene, for the table. Alone: the
// library's canceller has its residual-echo suppression built in. With the
// preprocessor: which of our two steps gives less here than on the same
// scene at the lowest rate.
std::string shortfallReason(const Result& r, bool alone, const std::vector<Result>& all) {
    if (alone)
        return "the library's canceller includes its residual-echo suppression; ours leaves that to the "
               "preprocessor (next comparison)";
    const Result* low = nullptr;
    for (const Result& o : all)
        if (o.scene == r.scene && (!low || o.rate < low->rate)) low = &o;
    char text[320];
    if (!low || low == &r) {
        std::snprintf(text, sizeof text, "our canceller takes off %.1f dB, the preprocessor %.1f dB more",
                      r.erleOurs, r.erleOursSuppressed - r.erleOurs);
    } else {
        std::snprintf(text, sizeof text,
                      "our canceller takes off %.1f dB (%.1f dB at %d Hz), the preprocessor's residual-echo "
                      "suppression %.1f dB more (%.1f dB at %d Hz): the shortfall is the suppression's",
                      r.erleOurs, low->erleOurs, low->rate, r.erleOursSuppressed - r.erleOurs,
                      low->erleOursSuppressed - low->erleOurs, low->rate);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    WebRtcTest::installConfig();  // the filters read their settings from it
    if (argc > 1 && std::string(argv[1]) == "--instructions") return countInstructions();
    std::vector<Result> results;
    bool speechMissing = false;
    for (int rate : {16000, 24000, 32000}) {
        for (int kind = 0; kind < 3; ++kind) {
            const std::vector<double> far = farEnd(kind, rate);
            if (far.empty()) {
                speechMissing = true;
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
            runWebrtc(webrtcScene, false, r.erleWebrtc, r.usPer10msWebrtc, r.webrtcRate);
            runWebrtc(webrtcScene, true, r.erleWebrtcNs, r.usPer10msWebrtcNs, r.webrtcRate);
            if (rate == kFilterRate) {
                double unusedCost = 0.0;
                runWebrtc(scene, true, r.erleWebrtcAsFilter, unusedCost, rate, 0);
            }
            results.push_back(r);
        }
    }

    std::printf("Echo cancellation, echo path %.0f ms + tail, ERLE after %.0f s (library at 32 kHz for 24 kHz scenes);\n"
                "like with like: canceller alone against the library's canceller alone, canceller with the\n"
                "preprocessor against the library's canceller with its noise suppression\n",
                kDelayMs, kMeasureFromSec);
    std::printf("%6s %-18s %8s %8s %-5s %10s %10s %-5s %10s %10s %10s %10s\n", "rate", "scene", "ours dB", "lib dB",
                "", "ours+pp dB", "lib+ns dB", "", "ours us", "ours+pp us", "lib us", "lib+ns us");
    bool scenesHold = true;
    for (const Result& r : results) {
        std::printf("%6d %-18s %8.1f %8.1f %-5s %10.1f %10.1f %-5s %10.1f %10.1f %10.1f %10.1f\n", r.rate,
                    r.scene.c_str(), r.erleOurs, r.erleWebrtc, r.aloneHolds() ? "PASS" : "FAIL", r.erleOursSuppressed,
                    r.erleWebrtcNs, r.suppressedHolds() ? "PASS" : "FAIL", r.usPer10msOurs, r.usPer10msOursSuppressed,
                    r.usPer10msWebrtc, r.usPer10msWebrtcNs);
        scenesHold = scenesHold && r.aloneHolds() && r.suppressedHolds();
    }
    std::printf("(us per 10 ms of audio; the library's at 24 kHz is of its 32 kHz run)\n");
    for (const Result& r : results) {
        if (!r.aloneHolds())
            std::printf("short, %d Hz %s, alone by %.1f dB: %s\n", r.rate, r.scene.c_str(), r.erleWebrtc - r.erleOurs,
                        shortfallReason(r, true, results).c_str());
        if (!r.suppressedHolds())
            std::printf("short, %d Hz %s, with the preprocessor by %.1f dB: %s\n", r.rate, r.scene.c_str(),
                        r.erleWebrtcNs - r.erleOursSuppressed, shortfallReason(r, false, results).c_str());
    }
    std::printf("WebRTC as the WebRTC-based filter runs it (reported delay 0, noise suppression on), %d Hz, %.0f ms path:\n",
                kFilterRate, kDelayMs);
    for (const Result& r : results) {
        if (r.rate == kFilterRate) std::printf("%-18s %12.1f dB\n", r.scene.c_str(), r.erleWebrtcAsFilter);
    }
    if (speechMissing) std::printf("(espeak-ng speech could not be made: scene skipped)\n");

    // Goal: ours with the preprocessor at most 1.0x the library's canceller
    // with its noise suppression, ours alone at most 0.7x the library's
    // canceller alone; 40 ms frames for ours, 8 s of synthetic speech at the
    // far end.
    std::vector<CostRow> costs;
    for (int rate : {16000, 24000, 32000}) costs.push_back(costAt(rate));
    std::printf("\nCost against the library, like with like (medians of 7 alternating runs, us per 10 ms)\n");
    std::printf("%6s %8s %10s %10s %10s %10s %10s %12s %s\n", "rate", "lib rate", "ours+pp", "lib+ns", "ours",
                "lib", "ratio pp", "ratio alone", "verdict");
    for (const CostRow& c : costs) {
        std::printf("%6d %8d %10.1f %9.1f%s %10.1f %9.1f%s %9.2fx %11.2fx %s\n", c.rate, c.webrtcRate,
                    c.oursSuppressed, c.webrtcNs, c.derived() ? "*" : " ", c.oursAlone, c.webrtc,
                    c.derived() ? "*" : " ", c.ratioSuppressed(), c.ratioAlone(), c.pass() ? "PASS" : "FAIL");
    }
    std::printf("(limits: ours+pp <= 1.00x lib+ns, ours alone <= 0.70x lib; * derived, not measured: the library's\n"
                " 32 kHz cost scaled by 24/32, as it does not run at 24 kHz)\n");

    const std::map<std::string, double> counts = kivbench::instructionCounts("--instructions");
    const std::map<std::string, double> countsO2 = kivbench::instructionCounts("", KIV_ECHO_COUNTS_O2);
    std::vector<InstructionRow> instructions;
    if (counts.empty() || countsO2.empty()) {
        std::printf("\n(valgrind not found: no instruction counts)\n");
    } else {
        const double frames = kivbench::costSceneFrames();
        auto perFrame = [frames](const std::map<std::string, double>& m, const std::string& name) {
            const std::map<std::string, double>::const_iterator it = m.find(name);
            return it == m.end() ? 0.0 : it->second / frames;
        };
        for (size_t i = 0; i < std::size(kivbench::kCountRates); ++i) {
            InstructionRow row;
            row.rate = kivbench::kCountRates[i];
            const std::string r = std::to_string(row.rate);
            row.before = kCancellerBefore[i];
            row.canceller = perFrame(counts, "canceller " + r);
            row.cancellerO2 = perFrame(countsO2, "canceller " + r);
            row.preprocessed = perFrame(counts, "preprocessed " + r);
            row.preprocessedO2 = perFrame(countsO2, "preprocessed " + r);
            row.libraryNs = perFrame(counts, "library " + r);
            instructions.push_back(row);
        }
        std::printf("\nCanceller instructions per 40 ms frame under callgrind, cost scenes. Before: commit 0ccbde5,\n"
                    "core at -O2. The code's share: before over today's code at -O2; the flags' share: -O2 over -O3\n");
        std::printf("%6s %12s %12s %12s %10s %10s %10s\n", "rate", "before -O2", "now -O2", "now -O3", "code",
                    "flags", "together");
        for (const InstructionRow& row : instructions) {
            std::printf("%6d %12.0f %12.0f %12.0f %9.2fx %9.2fx %9.2fx\n", row.rate, row.before, row.cancellerO2,
                        row.canceller, row.cancellerO2 > 0 ? row.before / row.cancellerO2 : 0.0,
                        row.canceller > 0 ? row.cancellerO2 / row.canceller : 0.0,
                        row.canceller > 0 ? row.before / row.canceller : 0.0);
        }
        std::printf("\nCanceller with the preprocessor against the library's canceller with its noise suppression,\n"
                    "instructions per 40 ms of audio (the library's 24 kHz row is its 32 kHz run)\n");
        std::printf("%6s %12s %12s %12s %10s %10s\n", "rate", "ours -O2", "ours -O3", "lib+ns", "ratio -O2",
                    "ratio -O3");
        for (const InstructionRow& row : instructions) {
            std::printf("%6d %12.0f %12.0f %12.0f %9.2fx %9.2fx\n", row.rate, row.preprocessedO2, row.preprocessed,
                        row.libraryNs, row.libraryNs > 0 ? row.preprocessedO2 / row.libraryNs : 0.0,
                        row.libraryNs > 0 ? row.preprocessed / row.libraryNs : 0.0);
        }
    }

    std::vector<PathRow> paths;
    for (int rate : {16000, 24000})
        for (uint32_t delay : kPathDelaysMs) paths.push_back(PathRow{rate, delay, WebRtcTest::runEchoThroughCapture(rate, delay)});
    std::printf("\nThe WebRTC-based filter through the capture object, echo reduced over the last 3 s of a 32 s call\n");
    std::printf("%6s %12s %16s %10s %s\n", "rate", "acoustic ms", "device latency", "dB", "verdict");
    bool pathsHold = true;
    for (const PathRow& p : paths) {
        std::printf("%6d %12u %9u + %2u ms %10.1f %s%s%s\n", p.rate, p.delayMs, p.run.speakerLatencyMs,
                    p.run.micLatencyMs, p.run.reductionDb, p.pass() ? "PASS" : "FAIL",
                    p.run.failure.empty() ? "" : ": ", p.run.failure.c_str());
        pathsHold = pathsHold && p.pass();
    }
    std::printf("(goal: at least %.0f dB on every path)\n", kPathGoalDb);

    if (const char* path = std::getenv("KIV_BENCH_OUT")) {
        if (FILE* f = std::fopen(path, "w")) {
            std::fprintf(f, "{\n  \"echo_delay_ms\": %.1f,\n  \"scenes\": [\n", kDelayMs);
            for (size_t i = 0; i < results.size(); ++i) {
                const Result& r = results[i];
                std::fprintf(f,
                             "    {\"scene\": \"%s\", \"sample_rate\": %d, \"webrtc_rate\": %d, \"erle_db_ours\": %.2f, "
                             "\"erle_db_webrtc\": %.2f, \"verdict_alone\": \"%s\", "
                             "\"erle_db_ours_with_preprocessor\": %.2f, \"erle_db_webrtc_with_noise_suppression\": %.2f, "
                             "\"verdict_with_preprocessor\": \"%s\", \"us_per_10ms_ours\": %.2f, "
                             "\"us_per_10ms_ours_with_preprocessor\": %.2f, \"us_per_10ms_webrtc\": %.2f, "
                             "\"us_per_10ms_webrtc_with_noise_suppression\": %.2f, \"shortfall_alone\": \"%s\", "
                             "\"shortfall_with_preprocessor\": \"%s\"}%s\n",
                             r.scene.c_str(), r.rate, r.webrtcRate, r.erleOurs, r.erleWebrtc,
                             r.aloneHolds() ? "PASS" : "FAIL", r.erleOursSuppressed, r.erleWebrtcNs,
                             r.suppressedHolds() ? "PASS" : "FAIL", r.usPer10msOurs, r.usPer10msOursSuppressed,
                             r.usPer10msWebrtc, r.usPer10msWebrtcNs,
                             r.aloneHolds() ? "" : shortfallReason(r, true, results).c_str(),
                             r.suppressedHolds() ? "" : shortfallReason(r, false, results).c_str(),
                             i + 1 < results.size() ? "," : "");
            }
            std::fprintf(f, "  ],\n  \"scenes_verdict\": \"%s\",\n  \"webrtc_as_filter\": [\n", scenesHold ? "PASS" : "FAIL");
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
                             "    {\"rate\": %d, \"webrtc_rate\": %d, \"webrtc_cost\": \"%s\", "
                             "\"us_per_10ms_ours_with_preprocessor\": %.2f, \"us_per_10ms_webrtc_with_noise_suppression\": %.2f, "
                             "\"us_per_10ms_ours\": %.2f, \"us_per_10ms_webrtc\": %.2f, \"ratio\": %.3f, "
                             "\"ratio_limit\": 1.0, \"ratio_canceller_alone\": %.3f, \"ratio_canceller_alone_limit\": 0.7, "
                             "\"verdict\": \"%s\"}%s\n",
                             c.rate, c.webrtcRate, c.derived() ? "derived" : "measured", c.oursSuppressed, c.webrtcNs,
                             c.oursAlone, c.webrtc, c.ratioSuppressed(), c.ratioAlone(), c.pass() ? "PASS" : "FAIL",
                             i + 1 < costs.size() ? "," : "");
            }
            std::fprintf(f, "  ],\n  \"canceller_instructions_per_frame\": [\n");
            for (size_t i = 0; i < instructions.size(); ++i) {
                const InstructionRow& row = instructions[i];
                std::fprintf(f,
                             "    {\"rate\": %d, \"before_o2\": %.0f, \"now_o2\": %.0f, \"now_o3\": %.0f, "
                             "\"with_preprocessor_o2\": %.0f, \"with_preprocessor_o3\": %.0f, "
                             "\"library_with_noise_suppression\": %.0f}%s\n",
                             row.rate, row.before, row.cancellerO2, row.canceller, row.preprocessedO2,
                             row.preprocessed, row.libraryNs, i + 1 < instructions.size() ? "," : "");
            }
            std::fprintf(f, "  ],\n  \"echo_paths_through_capture\": [\n");
            for (size_t i = 0; i < paths.size(); ++i) {
                const PathRow& p = paths[i];
                std::fprintf(f, "    {\"sample_rate\": %d, \"acoustic_delay_ms\": %u, \"speaker_latency_ms\": %u, "
                                "\"mic_latency_ms\": %u, \"reduction_db\": %.2f, \"goal_db\": %.0f, \"verdict\": \"%s\"}%s\n",
                             p.rate, p.delayMs, p.run.speakerLatencyMs, p.run.micLatencyMs, p.run.reductionDb,
                             kPathGoalDb, p.pass() ? "PASS" : "FAIL", i + 1 < paths.size() ? "," : "");
            }
            std::fprintf(f, "  ],\n  \"echo_paths_verdict\": \"%s\"\n}\n", pathsHold ? "PASS" : "FAIL");
            std::fclose(f);
        }
    }
    return 0;
}
