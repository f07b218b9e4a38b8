// The WebRTC-based filter against a real echo path: the renderer plays a
// speech recording on the virtual speakers, the platform feeds the speaker
// back into the virtual microphone after a delay (plus both devices'
// latencies), and the capture object
// runs the filter with its echo reference from the store of played audio.
// The echo left after the filter is measured against the microphone signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include <sndfile.h>

#include "audio/capture/CaptureTestSupport.h"
#include "audio/capture/KivAudioCapture.h"
#include "audio/render/KivAudioRenderer.h"
#include "kivsim/clock.h"
#include "kivsim/devices.h"
#include "WebRtcTestConfig.h"

using namespace KivVoice;

namespace {

// The speech recording at `rate`, linearly resampled.
std::vector<int16_t> speech(int rate) {
    SF_INFO info = {};
    SNDFILE* f = sf_open(KIV_TEST_DATA_DIR "/speech_24k_mono.wav", SFM_READ, &info);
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
class Tap : public KivVoiceCaptureFilterBase {
public:
    explicit Tap(int priority) { setPriority(priority); }
    bool onProcess(const char* pcm, int bytes, captureDataInfo_t*) override {
        std::lock_guard<std::mutex> g(m);
        samples.insert(samples.end(), reinterpret_cast<const int16_t*>(pcm), reinterpret_cast<const int16_t*>(pcm) + bytes / 2);
        return true;
    }
    void onSettingChanged() override {}
    std::mutex m;
    std::vector<int16_t> samples;
};

double power(const std::vector<int16_t>& v, size_t from) {
    double p = 0.0;
    for (size_t i = from; i < v.size(); ++i) p += double(v[i]) * v[i];
    return p / double(std::max<size_t>(v.size() - from, 1));
}

struct EchoCase {
    int rate;
    uint32_t delayMs;
    double minReductionDb;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.rate << " Hz, " << c.delayMs << " ms"; }

class EchoThroughCapture : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EchoThroughCapture, EchoOfTheSpeakerIsCancelled) {
    const EchoCase c = GetParam();
    WebRtcTest::installConfig();
    static int run = 0;
    kivsim::ClockConfig config;
    config.qpcStart = config.qpcFrequency * (5000000 + 100000 * ++run);
    kivsim::Clock::useSimulated(config);
    kivsim::Devices::reset();
    const GUID speakers = kivsim::Devices::defaultDevice(kivsim::Flow::Render);
    const GUID mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
    kivsim::EchoPath path;
    path.renderDevice = speakers;
    path.delayMs = c.delayMs;
    path.gain = 0.5;
    kivsim::Devices::setSource(mic, kivsim::makeEchoSource(path));

    AudioCodecInfo format;
    format.sampleRate = c.rate;
    KivAudioRenderer renderer;
    renderer.setFormat(format);
    renderer.start();
    ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
    auto before = std::make_shared<Tap>(-1000);
    auto after = std::make_shared<Tap>(1000);
    {
        KivAudioCapture capture;
        capture.setCodecInfo(format);
        capture.addFilter(before);
        capture.addFilter(after);
        ASSERT_TRUE(capture.start(0));
        ASSERT_TRUE(kivsim::Clock::waitForThreads(2));

        const size_t block = size_t(c.rate) * 40 / 1000;
        // Three times through the recording (32 s): the library moves its
        // filter to the delay it estimated only after about 15 s of audio,
        // so paths beyond its filter are cancelled from then on.
        const std::vector<int16_t> once = speech(c.rate);
        std::vector<int16_t> far;
        for (int pass = 0; pass < 3; ++pass) far.insert(far.end(), once.begin(), once.end());
        for (int i = 0; i < 3; ++i)
            renderer.putPcmData(1, 1000 + 40 * i, reinterpret_cast<const char*>(&far[i * block]), int32_t(block * 2));
        for (size_t i = 3; (i + 1) * block <= far.size(); ++i) {
            ASSERT_TRUE(kivsim::Clock::advance(40));
            renderer.putPcmData(1, int32_t(1000 + 40 * i), reinterpret_cast<const char*>(&far[i * block]),
                                int32_t(block * 2));
        }
        capture.getCapturer().requestStop();
        kivsim::Clock::waitIdle();
        CaptureTest::whileTicking([&] { capture.stop(); });
    }
    CaptureTest::whileTicking([&] { renderer.stop(); });
    kivsim::Clock::useRealTime();

    const size_t tail = before->samples.size() - size_t(c.rate) * 3;
    ASSERT_GT(before->samples.size(), size_t(c.rate) * 30);
    ASSERT_EQ(before->samples.size(), after->samples.size());
    const double reduction = 10.0 * std::log10(power(before->samples, tail) / power(after->samples, tail));
    std::printf("echo through the capture object at %d Hz, %u ms path (device latency %u + %u ms): %.1f dB\n", c.rate,
                c.delayMs, kivsim::Devices::latencyMs(speakers), kivsim::Devices::latencyMs(mic), reduction);
    EXPECT_GT(reduction, c.minReductionDb);
}

// The acoustic delay of each row; both devices keep their default latency,
// so the filter meets a path longer by both.
INSTANTIATE_TEST_SUITE_P(Paths, EchoThroughCapture,
                         ::testing::Values(EchoCase{16000, 5, 40.0}, EchoCase{16000, 45, 40.0},
                                           EchoCase{16000, 60, 40.0}, EchoCase{16000, 100, 40.0},
                                           EchoCase{16000, 150, 40.0}, EchoCase{24000, 5, 40.0},
                                           EchoCase{24000, 45, 40.0}, EchoCase{24000, 60, 40.0},
                                           EchoCase{24000, 100, 40.0}, EchoCase{24000, 150, 40.0}),
                         [](const ::testing::TestParamInfo<EchoCase>& i) {
                             return std::to_string(i.param.rate) + "Hz_" + std::to_string(i.param.delayMs) + "ms";
                         });

}  // namespace
