// Cost of the capture road with the WebRTC-based enhancement filter as the
// module runs it, against the library's same components called directly:
// per 40 ms frame at 24 kHz mono.
//
// Ours: the filter made and sized as the frame processor makes and sizes it
// (gain control off, the library's echo canceller, noise suppression and
// high-pass filter, 24 -> 32 kHz and back), its echo reference read from the
// store of played audio that the renderer fills while it plays the far end
// on the virtual speakers, then our Opus encoder.
//
// The verdict's baseline is the library given the same configuration: the
// same 24 kHz microphone and far end through its float interface, which
// converts them to its 32 kHz processing rate and back itself (the rate it
// processes at is printed), then a bare opus_encode with our encoder's
// settings. Beside it, as a second row, the library fed both signals already
// at 32 kHz (four 10 ms quarters, each with its far-end quarter): that road
// leaves out the conversion to 32 kHz and back, which the 24 kHz stream needs
// whoever does it, so it is not the same work; its ratio shows what the
// conversion costs us over a road that gets it for free.
//
// The microphone hears the near talker plus the far talker's echo; both
// talkers are speech made at bench time with espeak-ng. The roads take turns
// frame by frame within each round; the ratio is of the medians over the
// rounds. Prints a table with PASS or FAIL against 1.05x and writes JSON to
// $KIV_BENCH_OUT.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <opus.h>

#include "audio/capture/CaptureTestSupport.h"
#include "audio/codec/OpusEncoder.h"
#include "audio/processing/processor/BuiltinWebRtc.h"
#include "audio/processing/processor/WebRTCPreprocessor.h"
#include "audio/render/KivAudioRenderer.h"
#include "common/GeneratedSpeech.h"
#include "kivsim/clock.h"
#include "kivsim/devices.h"

using namespace KivVoice;
typedef std::chrono::steady_clock Clock;

namespace {

const int kRate = 24000;
const int kProcessRate = 32000;
const int kFrame = kRate * 40 / 1000;
const int kQuarter = kProcessRate / 100;
const int kFrames = 500;
const int kRounds = 7;
const double kLimit = 1.05;
const int kEchoDelayMs = 45;  // acoustic 5 ms plus the devices' default latencies
const int kWarmFrames = 3;    // played ahead before the microphone's first frame

// The two talkers at one rate: the far end, and the microphone (near talker
// plus the far end's echo), equally long.
struct Call {
    std::vector<int16_t> far, mic;
};

Call makeCall(const std::vector<int16_t>& nearTalk, const std::vector<int16_t>& farTalk, int rate) {
    Call c;
    const size_t n = std::max(nearTalk.size(), farTalk.size());
    c.far.assign(n, 0);
    std::copy(farTalk.begin(), farTalk.end(), c.far.begin());
    c.mic.assign(n, 0);
    const size_t lag = size_t(rate) * kEchoDelayMs / 1000;
    for (size_t i = 0; i < n; ++i) {
        const double nearEnd = i < nearTalk.size() ? nearTalk[i] : 0.0;
        const double echo = i >= lag ? 0.5 * c.far[i - lag] : 0.0;
        c.mic[i] = int16_t(std::max(-32768.0, std::min(32767.0, nearEnd + echo)));
    }
    return c;
}

// The library's components with the filter's configuration and settings,
// called directly on audio already at 32 kHz, and a bare Opus encoder with
// our encoder's settings.
class DirectRoad {
public:
    DirectRoad() : apm(WebRTCPreprocessor::createAudioProcessing()) {
        apm->Initialize(kProcessRate, kProcessRate, kProcessRate, webrtc::AudioProcessing::kMono,
                        webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono);
        std::fill(pcm.begin(), pcm.end(), int16_t(0));
        apm->high_pass_filter()->Enable(true);
        apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
        apm->echo_cancellation()->enable_drift_compensation(false);
        apm->echo_cancellation()->Enable(true);
        apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
        apm->noise_suppression()->Enable(true);
        apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
        apm->gain_control()->Enable(false);
        int err = 0;
        enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_AUDIO, &err);
        if (!enc) return;
        opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(OPUS_AUTO));
        opus_encoder_ctl(enc, OPUS_SET_VBR(1));
        opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(1));
        opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(0));
        opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10));
        opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(30000));
        opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    }
    ~DirectRoad() {
        if (enc) opus_encoder_destroy(enc);
    }
    bool ok() const { return enc != nullptr; }
    // Frame k: the microphone's 40 ms at 24 kHz for the encoder, the same
    // 40 ms and the far end at 32 kHz for the library. False when the encoder
    // fails.
    bool frame(int k, const int16_t* mic24, const int16_t* mic32, const int16_t* far32) {
        std::copy_n(mic24, kFrame, pcm.begin());
        for (int q = 0; q < 4; ++q) {
            farFrame.UpdateFrame(0, uint32_t(40 * k + 10 * q - 5), far32 + q * kQuarter, kQuarter, kProcessRate,
                                 webrtc::AudioFrame::kUndefined, webrtc::AudioFrame::kVadUnknown, 1);
            apm->AnalyzeReverseStream(&farFrame);
            nearFrame.UpdateFrame(1, uint32_t(40 * k + 10 * q), mic32 + q * kQuarter, kQuarter, kProcessRate,
                                  webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
            apm->set_stream_delay_ms(0);
            apm->ProcessStream(&nearFrame);
        }
        return opus_encode(enc, pcm.data(), kFrame, packet, sizeof packet) >= 0;
    }
    // Frame k on the 24 kHz stream itself through the library's float
    // interface, which converts to its own rate and back.
    bool frameAtStreamRate(const int16_t* mic24, const int16_t* far24) {
        const int quarter = kRate / 100;
        for (int q = 0; q < 4; ++q) {
            for (int i = 0; i < quarter; ++i) {
                farFloat[size_t(i)] = float(far24[q * quarter + i]) / 32768.0f;
                micFloat[size_t(i)] = float(mic24[q * quarter + i]) / 32768.0f;
            }
            const float* farSide[1] = {farFloat.data()};
            const float* micSide[1] = {micFloat.data()};
            float* outSide[1] = {outFloat.data()};
            apm->AnalyzeReverseStream(farSide, size_t(quarter), kRate, webrtc::AudioProcessing::kMono);
            apm->set_stream_delay_ms(0);
            apm->ProcessStream(micSide, size_t(quarter), kRate, webrtc::AudioProcessing::kMono, kRate,
                               webrtc::AudioProcessing::kMono, outSide);
            for (int i = 0; i < quarter; ++i) {
                const float v = std::max(-1.0f, std::min(32767.0f / 32768.0f, outFloat[size_t(i)]));
                pcm[size_t(q * quarter + i)] = int16_t(std::lrint(v * 32768.0f));
            }
        }
        return opus_encode(enc, pcm.data(), kFrame, packet, sizeof packet) >= 0;
    }
    // The rate the library processes at after the last frame.
    int processingRate() const { return apm->proc_sample_rate_hz(); }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm;
    OpusEncoder* enc = nullptr;
    std::vector<int16_t> pcm = std::vector<int16_t>(kFrame);
    unsigned char packet[4000];
    webrtc::AudioFrame nearFrame, farFrame;
    std::vector<float> farFloat = std::vector<float>(kRate / 100), micFloat = farFloat, outFloat = farFloat;
};

struct RoundCost {
    // Mean us per frame; a direct road that failed reads 0.
    double ours = 0.0, direct = 0.0, directAtStreamRate = 0.0;
    int libraryRateAtStreamRate = 0;  // the rate the library on the 24 kHz stream processed at
};

// One round of kFrames frames: the renderer plays the far end in simulated
// time; on each frame our filter and encoder, the direct road on the same
// audio at 32 kHz and the library on the 24 kHz stream run one after the
// other (taking turns at going first), so that all meet the same state of
// the caches and of the renderer's threads.
RoundCost runRound(const Call& call, const Call& call32, int round) {
    kivsim::ClockConfig config;
    config.qpcStart = config.qpcFrequency * (1000000 + 100000 * round);
    kivsim::Clock::useSimulated(config);
    kivsim::Devices::reset();
    AudioCodecInfo format;
    format.sampleRate = kRate;
    KivAudioRenderer renderer;
    renderer.setFormat(format);
    renderer.start();
    kivsim::Clock::waitForThreads(1);

    BuiltinWebRtc made = makeBuiltinWebRtc();
    made.filter->setActivate(true);
    prepareBuiltinWebRtc(made.filter.get(), kFrame, kRate, 1);
    KOpusEncoder encoder;
    encoder.init();
    encoder.create();
    EncodedBuffer out;
    DirectRoad direct, directAtStreamRate;
    std::vector<int16_t> frame(kFrame);
    const size_t available = std::min(call.mic.size() / kFrame, call32.mic.size() / (4 * kQuarter));
    auto play = [&](int k) {
        renderer.putPcmData(1, 1000 + 40 * k,
                            reinterpret_cast<const char*>(&call.far[(size_t(k) % available) * kFrame]), 2 * kFrame);
    };
    for (int k = 0; k < kWarmFrames; ++k) play(k);
    Clock::duration spentOurs(0), spentDirect(0), spentAtStreamRate(0);
    bool directOk = direct.ok(), atStreamRateOk = directAtStreamRate.ok();
    for (int k = 0; k < kFrames; ++k) {
        kivsim::Clock::advance(40);
        play(k + kWarmFrames);
        const size_t at = size_t(k) % available;
        for (int turn = 0; turn < 3; ++turn) {
            const int road = (turn + k) % 3;
            if (road == 0) {
                std::copy_n(&call.mic[at * kFrame], kFrame, frame.begin());
                captureDataInfo_t levels;
                const Clock::time_point t0 = Clock::now();
                made.chainEntry->process(reinterpret_cast<const char*>(frame.data()), 2 * kFrame, &levels);
                out.length = out.consumed = 0;
                encoder.encode(frame.data(), 2 * kFrame, &out);
                spentOurs += Clock::now() - t0;
            } else if (road == 1 && directOk) {
                const size_t from = at * 4 * kQuarter;
                const Clock::time_point t0 = Clock::now();
                directOk = direct.frame(k, &call.mic[at * kFrame], &call32.mic[from], &call32.far[from]);
                spentDirect += Clock::now() - t0;
            } else if (road == 2 && atStreamRateOk) {
                const Clock::time_point t0 = Clock::now();
                atStreamRateOk = directAtStreamRate.frameAtStreamRate(&call.mic[at * kFrame], &call.far[at * kFrame]);
                spentAtStreamRate += Clock::now() - t0;
            }
        }
    }
    CaptureTest::whileTicking([&] { renderer.stop(); });
    kivsim::Clock::useRealTime();
    RoundCost cost;
    cost.libraryRateAtStreamRate = directAtStreamRate.processingRate();
    cost.ours = std::chrono::duration<double, std::micro>(spentOurs).count() / kFrames;
    cost.direct = directOk ? std::chrono::duration<double, std::micro>(spentDirect).count() / kFrames : 0.0;
    cost.directAtStreamRate =
        atStreamRateOk ? std::chrono::duration<double, std::micro>(spentAtStreamRate).count() / kFrames : 0.0;
    return cost;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    CaptureTest::installConfig();
    Call call, call32;
    for (int rate : {kRate, kProcessRate}) {
        const std::vector<int16_t> nearTalk = kivbench::generateSpeech(kivbench::kNearTalker, rate);
        const std::vector<int16_t> farTalk = kivbench::generateSpeech(kivbench::kFarTalker, rate);
        if (nearTalk.empty() || farTalk.empty()) {
            std::fprintf(stderr, "no speech from espeak-ng\n");
            return 1;
        }
        (rate == kRate ? call : call32) = makeCall(nearTalk, farTalk, rate);
    }
    std::vector<double> ours, direct, atStreamRate;
    int libraryRate = 0;
    for (int r = 0; r < kRounds; ++r) {
        const RoundCost cost = runRound(call, call32, r);
        ours.push_back(cost.ours);
        direct.push_back(cost.direct);
        atStreamRate.push_back(cost.directAtStreamRate);
        libraryRate = cost.libraryRateAtStreamRate;
    }
    const double o = median(ours), d32 = median(direct), d24 = median(atStreamRate);
    // The verdict: against the library on the same 24 kHz stream.
    const double ratio = d24 > 0.0 ? o / d24 : 0.0;
    // That baseline is the same work only while the library processes the
    // 24 kHz stream at our processing rate.
    const bool sameRate = libraryRate == kProcessRate;
    const bool pass = d24 > 0.0 && sameRate && ratio <= kLimit;
    const double ratio32 = d32 > 0.0 ? o / d32 : 0.0;
    std::printf("Capture road with the WebRTC-based filter as the module runs it, 40 ms frames at %d Hz (processed "
                "at %d Hz), far end played by the renderer, espeak-ng speech (%s near, %s far), medians of %d "
                "rounds of %d frames, the roads taking turns per frame\n",
                kRate, kProcessRate, kivbench::kNearTalker.voice, kivbench::kFarTalker.voice, kRounds, kFrames);
    std::printf("%-58s %10s %8s\n", "road", "us/frame", "ratio");
    std::printf("%-58s %10.1f\n", "our filter + our Opus encoder (24 kHz stream)", o);
    std::printf("%-58s %10.1f %7.3fx\n", "library + opus_encode on the 24 kHz stream (baseline)", d24, ratio);
    std::printf("%-58s %10.1f %7.3fx\n", "library + opus_encode fed 32 kHz audio converted for free", d32, ratio32);
    std::printf("ratio %.3fx against the library on the same stream (limit %.2fx): %s%s\n", ratio, kLimit,
                pass ? "PASS" : "FAIL", sameRate ? "" : " (the library did not process at our rate)");
    std::printf("(the library on the 24 kHz stream processes at %d Hz and converts to it and back itself, %.1f us "
                "a frame over the 32 kHz-fed road; ours does the same with three quick-cubic resamplers, %.1f us "
                "a frame over it; the 32 kHz-fed road is left out of the verdict because it skips that "
                "conversion, which the module's 24 kHz stream needs)\n",
                libraryRate, d24 - d32, o - d32);
    if (const char* path = std::getenv("KIV_BENCH_OUT")) {
        if (FILE* f = std::fopen(path, "w")) {
            std::fprintf(f,
                         "{\n  \"rate\": %d,\n  \"process_rate\": %d,\n  \"library_process_rate_at_stream_rate\": %d,\n"
                         "  \"frame_ms\": 40,\n  \"speech\": \"espeak-ng %s, %s\",\n"
                         "  \"far_end\": \"renderer\",\n  \"us_per_frame_ours\": %.2f,\n"
                         "  \"us_per_frame_direct\": %.2f,\n  \"us_per_frame_library_at_stream_rate\": %.2f,\n"
                         "  \"baseline\": \"library_at_stream_rate\",\n"
                         "  \"ratio\": %.4f,\n  \"ratio_library_fed_32k\": %.4f,\n  \"ratio_limit\": %.2f,\n"
                         "  \"verdict\": \"%s\"\n}\n",
                         kRate, kProcessRate, libraryRate, kivbench::kNearTalker.voice, kivbench::kFarTalker.voice, o,
                         d32, d24, ratio, ratio32, kLimit, pass ? "PASS" : "FAIL");
            std::fclose(f);
        }
    }
    return 0;
}
