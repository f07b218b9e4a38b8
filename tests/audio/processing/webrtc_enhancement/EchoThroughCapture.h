// The WebRTC-based filter against a real echo path: the renderer plays a
// speech recording on the virtual speakers, the platform feeds the speaker
// back into the virtual microphone after an acoustic delay (plus both
// devices' latencies), and the capture object runs the filter with its echo
// reference from the store of played audio. The echo left after every
// built-in filter is measured against the microphone signal over the last
// three seconds. Shared by the echo-path suite and the echo quality bench.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sndfile.h>

#include "audio/capture/CaptureTestSupport.h"
#include "audio/capture/KivAudioCapture.h"
#include "audio/render/KivAudioRenderer.h"
#include "kivsim/clock.h"
#include "kivsim/devices.h"
#include "WebRtcTestConfig.h"

namespace WebRtcTest {

// The speech recording at `rate`, linearly resampled.
inline std::vector<int16_t> recordingAt(int rate) {
    SF_INFO info = {};
    SNDFILE* f = sf_open(KIV_TEST_DATA_DIR "/speech_24k_mono.wav", SFM_READ, &info);
    if (!f) return {};
    std::vector<int16_t> in(size_t(info.frames));
    sf_read_short(f, in.data(), info.frames);
    sf_close(f);
    const double step = double(info.samplerate) / rate;
    std::vector<int16_t> out(size_t(double(in.size()) / step) - 1);
    for (size_t i = 0; i < out.size(); ++i) {
        const double x = i * step;
        const size_t k = size_t(x);
        const double a = x - double(k);
        out[i] = int16_t((1 - a) * in[k] + a * in[std::min(k + 1, in.size() - 1)]);
    }
    return out;
}

// Keeps the frames as they reach it: before the filter (priority -1000) or
// after every built-in filter (priority 1000).
class Tap : public KivVoice::KivVoiceCaptureFilterBase {
public:
    explicit Tap(int priority) { setPriority(priority); }
    bool onProcess(const char* pcm, int bytes, KivVoice::captureDataInfo_t*) override {
        std::lock_guard<std::mutex> g(m);
        samples.insert(samples.end(), reinterpret_cast<const int16_t*>(pcm),
                       reinterpret_cast<const int16_t*>(pcm) + bytes / 2);
        return true;
    }
    void onSettingChanged() override {}
    std::mutex m;
    std::vector<int16_t> samples;
};

inline double meanPower(const std::vector<int16_t>& v, size_t from) {
    double p = 0.0;
    for (size_t i = from; i < v.size(); ++i) p += double(v[i]) * v[i];
    return p / double(std::max<size_t>(v.size() - from, 1));
}

struct EchoRun {
    std::string failure;             // empty when the call ran
    double reductionDb = 0.0;        // over the last three seconds
    uint32_t speakerLatencyMs = 0, micLatencyMs = 0;
    size_t samples = 0;              // captured samples that reached the taps
};

// One call: the renderer plays the recording three times over (32 s; the
// library moves its filter to the delay it estimated only after about 15 s of
// audio) at `rate`, the microphone hears it `acousticDelayMs` later at half
// its level, with the devices' default latencies on both sides.
inline EchoRun runEchoThroughCapture(int rate, uint32_t acousticDelayMs) {
    using namespace KivVoice;
    EchoRun result;
    installConfig();
    static int run = 0;
    kivsim::ClockConfig config;
    config.qpcStart = config.qpcFrequency * (5000000 + 100000 * ++run);
    kivsim::Clock::useSimulated(config);
    kivsim::Devices::reset();
    const GUID speakers = kivsim::Devices::defaultDevice(kivsim::Flow::Render);
    const GUID mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
    result.speakerLatencyMs = kivsim::Devices::latencyMs(speakers);
    result.micLatencyMs = kivsim::Devices::latencyMs(mic);
    kivsim::EchoPath path;
    path.renderDevice = speakers;
    path.delayMs = acousticDelayMs;
    path.gain = 0.5;
    kivsim::Devices::setSource(mic, kivsim::makeEchoSource(path));

    const std::vector<int16_t> once = recordingAt(rate);
    std::vector<int16_t> far;
    for (int pass = 0; pass < 3; ++pass) far.insert(far.end(), once.begin(), once.end());

    AudioCodecInfo format;
    format.sampleRate = rate;
    format.codecType = rate == 24000 ? 1 : 0;  // the codec that takes this rate
    KivAudioRenderer renderer;
    renderer.setFormat(format);
    renderer.start();
    auto before = std::make_shared<Tap>(-1000);
    auto after = std::make_shared<Tap>(1000);
    if (once.empty()) {
        result.failure = "speech recording not found";
    } else if (!kivsim::Clock::waitForThreads(1)) {
        result.failure = "the play thread did not start";
    } else {
        KivAudioCapture capture;
        capture.setCodecInfo(format);
        capture.addFilter(before);
        capture.addFilter(after);
        if (!capture.start(0)) {
            result.failure = "capture did not start";
        } else if (!kivsim::Clock::waitForThreads(2)) {
            result.failure = "the capture thread did not start";
        } else {
            const size_t block = size_t(rate) * 40 / 1000;
            for (size_t i = 0; i < 3; ++i)
                renderer.putPcmData(1, int32_t(1000 + 40 * i), reinterpret_cast<const char*>(&far[i * block]),
                                    int32_t(block * 2));
            for (size_t i = 3; (i + 1) * block <= far.size() && result.failure.empty(); ++i) {
                if (!kivsim::Clock::advance(40)) result.failure = "virtual time did not advance";
                renderer.putPcmData(1, int32_t(1000 + 40 * i), reinterpret_cast<const char*>(&far[i * block]),
                                    int32_t(block * 2));
            }
        }
        capture.getCapturer().requestStop();
        kivsim::Clock::waitIdle();
        CaptureTest::whileTicking([&] { capture.stop(); });
    }
    CaptureTest::whileTicking([&] { renderer.stop(); });
    kivsim::Clock::useRealTime();
    if (!result.failure.empty()) return result;

    result.samples = before->samples.size();
    if (result.samples < size_t(rate) * 30) {
        result.failure = "too little audio captured";
    } else if (after->samples.size() != result.samples) {
        result.failure = "the taps saw different amounts of audio";
    } else {
        const size_t tail = result.samples - size_t(rate) * 3;
        // One unit of power keeps an output silenced altogether finite.
        result.reductionDb =
            10.0 * std::log10((meanPower(before->samples, tail) + 1.0) / (meanPower(after->samples, tail) + 1.0));
    }
    return result;
}

}  // namespace WebRtcTest
