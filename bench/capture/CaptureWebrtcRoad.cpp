// Cost of the capture road with the WebRTC-based enhancement filter against
// the library's same components called directly: per 40 ms frame at 24 kHz
// mono, our filter (levels, 24 -> 32 kHz resampling, the library's high-pass
// filter, echo canceller, noise suppression and gain control in four 10 ms
// quarters, resampling back) plus our Opus encoder, against the library's
// processing (created with its default configuration, as the filter creates
// it) with the same settings on the same audio already at 32 kHz plus
// a bare opus_encode with our encoder's settings. No far end plays, so both
// sides run the echo canceller without a reference. Runs alternate; the ratio
// is of the medians. Prints a table with PASS or FAIL against 1.10x and writes
// JSON to $KIV_BENCH_OUT.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <opus.h>
#include <sndfile.h>
#include <soxr.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "audio/capture/CaptureTestSupport.h"
#include "audio/codec/OpusEncoder.h"
#include "audio/processing/processor/WebRTCPreprocessor.h"

using namespace KivVoice;
typedef std::chrono::steady_clock Clock;

namespace {

const int kRate = 24000;
const int kProcessRate = 32000;
const int kFrame = 960;  // 40 ms
const int kFrames = 500;
const int kRounds = 7;
const double kLimit = 1.10;

std::vector<int16_t> loadSpeech() {
    const std::string path = std::string(KIV_TEST_DATA_DIR) + "/speech_24k_mono.wav";
    SF_INFO info = {};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<int16_t> pcm;
    if (!f) return pcm;
    pcm.resize(size_t(info.frames) * size_t(info.channels));
    sf_read_short(f, pcm.data(), sf_count_t(pcm.size()));
    sf_close(f);
    return pcm;
}

std::vector<int16_t> resample(const std::vector<int16_t>& in, int from, int to) {
    std::vector<int16_t> out(in.size() * size_t(to) / size_t(from) + 64);
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    if (soxr_oneshot(from, to, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, &q, nullptr)) {
        return {};
    }
    out.resize(done);
    return out;
}

// Mean us per frame of our road over kFrames frames.
double runOurs(const std::vector<int16_t>& speech) {
    WebRTCPreprocessor filter;
    filter.setActivate(true);
    filter.setEchoMode(WebRTCPreprocessor::kEchoModeWebRtc);
    filter.setFlags(WebRTCPreprocessor::kFlagGainControl | WebRTCPreprocessor::kFlagEchoCancel);
    filter.init(kFrame, kRate, 16, 1);
    KOpusEncoder encoder;
    encoder.init();
    encoder.create();
    EncodedBuffer out;
    std::vector<int16_t> frame(kFrame);
    const size_t available = speech.size() / kFrame;
    Clock::duration spent(0);
    for (int k = 0; k < kFrames; ++k) {
        std::copy_n(speech.data() + (size_t(k) % available) * kFrame, kFrame, frame.begin());
        captureDataInfo_t levels;
        const Clock::time_point t0 = Clock::now();
        filter.process(reinterpret_cast<const char*>(frame.data()), 2 * kFrame, &levels);
        out.length = out.consumed = 0;
        encoder.encode(frame.data(), 2 * kFrame, &out);
        spent += Clock::now() - t0;
    }
    return std::chrono::duration<double, std::micro>(spent).count() / kFrames;
}

// The library's components with the filter's settings, called directly. The
// filter makes its module with the default configuration, and so does this
// road: a configuration of another gain control would time other work.
double runDirect(const std::vector<int16_t>& speech, const std::vector<int16_t>& speech32) {
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
    apm->Initialize(kProcessRate, kProcessRate, kProcessRate, webrtc::AudioProcessing::kMono,
                    webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono);
    apm->high_pass_filter()->Enable(true);
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->Enable(true);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
    apm->noise_suppression()->Enable(true);
    apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    apm->gain_control()->Enable(true);
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_AUDIO, &err);
    if (!enc) return 0.0;
    opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(OPUS_AUTO));
    opus_encoder_ctl(enc, OPUS_SET_VBR(1));
    opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(1));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(0));
    opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(30000));
    opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    const int quarter = kProcessRate / 100;
    const size_t available = std::min(speech.size() / kFrame, speech32.size() / (4 * quarter));
    std::vector<int16_t> frame(kFrame);
    unsigned char packet[4000];
    webrtc::AudioFrame near;
    Clock::duration spent(0);
    for (int k = 0; k < kFrames; ++k) {
        const size_t at = size_t(k) % available;
        std::copy_n(speech.data() + at * kFrame, kFrame, frame.begin());
        const Clock::time_point t0 = Clock::now();
        for (int q = 0; q < 4; ++q) {
            near.UpdateFrame(1, uint32_t(40 * k + 10 * q), speech32.data() + (at * 4 + size_t(q)) * quarter, quarter,
                             kProcessRate, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
            apm->set_stream_delay_ms(5);
            apm->ProcessStream(&near);
        }
        opus_encode(enc, frame.data(), kFrame, packet, sizeof packet);
        spent += Clock::now() - t0;
    }
    opus_encoder_destroy(enc);
    return std::chrono::duration<double, std::micro>(spent).count() / kFrames;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    CaptureTest::installConfig();
    const std::vector<int16_t> speech = loadSpeech();
    const std::vector<int16_t> speech32 = resample(speech, kRate, kProcessRate);
    if (speech.size() < size_t(kFrame) || speech32.size() < size_t(4 * kProcessRate / 100)) {
        std::fprintf(stderr, "speech recording not found\n");
        return 1;
    }
    std::vector<double> ours, direct;
    for (int r = 0; r < kRounds; ++r) {
        ours.push_back(runOurs(speech));
        direct.push_back(runDirect(speech, speech32));
    }
    const double o = median(ours), d = median(direct);
    const double ratio = d > 0.0 ? o / d : 0.0;
    const bool pass = d > 0.0 && ratio <= kLimit;
    std::printf("Capture road with the WebRTC-based filter, 40 ms frames at %d Hz (library at %d Hz), medians of %d "
                "alternating runs of %d frames\n",
                kRate, kProcessRate, kRounds, kFrames);
    std::printf("%-44s %10s\n", "road", "us/frame");
    std::printf("%-44s %10.1f\n", "our filter + our Opus encoder", o);
    std::printf("%-44s %10.1f\n", "library components + opus_encode directly", d);
    std::printf("ratio %.3fx (limit %.2fx): %s\n", ratio, kLimit, pass ? "PASS" : "FAIL");
    if (const char* path = std::getenv("KIV_BENCH_OUT")) {
        if (FILE* f = std::fopen(path, "w")) {
            std::fprintf(f,
                         "{\n  \"rate\": %d,\n  \"process_rate\": %d,\n  \"frame_ms\": 40,\n  \"us_per_frame_ours\": %.2f,\n"
                         "  \"us_per_frame_direct\": %.2f,\n  \"ratio\": %.4f,\n  \"ratio_limit\": %.2f,\n"
                         "  \"verdict\": \"%s\"\n}\n",
                         kRate, kProcessRate, o, d, ratio, kLimit, pass ? "PASS" : "FAIL");
            std::fclose(f);
        }
    }
    return 0;
}
