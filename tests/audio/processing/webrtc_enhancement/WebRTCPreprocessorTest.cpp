// The WebRTC-based enhancement filter: frames keep their size at every
// supported format, echo of the played audio and stationary noise are
// reduced, levels are written against the stream's rate, quarters the
// library refuses pass through unchanged, and the flags and echo mode switch
// the library's components.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "audio/dsp/PlaybackBuffer.h"
#include "audio/dsp/SpeechPreprocessor.h"
#include "audio/dsp/WaveResampler2.h"
#include "audio/processing/processor/WebRTCPreprocessor.h"
#include "config/FakeConfigService.h"
#include "kivhost/IKivConfig.h"
#include "kivhost/Logger.h"
#include "kivhost/ObjBase.h"
#include "kivsim/clock.h"
#include "WebRtcTestConfig.h"

using namespace KivVoice;

namespace {

using WebRtcTest::installConfig;

// Each test starts the virtual clock a long way after the previous one, so
// that the process-wide stores of played audio never hold audio "heard" at
// the times a later test reads.
void freshClock() {
    static int64_t run = 0;
    kivsim::ClockConfig config;
    config.qpcStart = config.qpcFrequency * (1000 + 100000 * ++run);
    kivsim::Clock::useSimulated(config);
}

struct Lcg {
    uint32_t s;
    explicit Lcg(uint32_t seed) : s(seed) {}
    double next() {  // uniform in [-1, 1)
        s = s * 1664525u + 1013904223u;
        return double(int32_t(s)) / 2147483648.0;
    }
};

int16_t clip(double v) { return int16_t(std::max(-32768.0, std::min(32767.0, std::round(v)))); }

std::vector<int16_t> whiteNoise(size_t n, double amp, uint32_t seed) {
    Lcg r(seed);
    std::vector<int16_t> v(n);
    for (auto& x : v) x = clip(amp * r.next());
    return v;
}

// Voiced bursts at a syllable rate with a gliding pitch: nothing a noise
// suppressor takes for stationary noise.
std::vector<int16_t> speechLike(size_t n, int rate, double amp, uint32_t seed) {
    Lcg r(seed);
    std::vector<int16_t> v(n);
    double phase = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const double f0 = 140.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * f0 / rate;
        const double env = std::pow(std::max(0.0, std::sin(2 * M_PI * 2.3 * t)), 0.5);
        double s = 0.0;
        for (int h = 1; h <= 10; ++h) s += std::sin(h * phase) / h;
        v[i] = clip(amp * env * (0.6 * s + 0.05 * r.next()));
    }
    return v;
}

double power(const int16_t* s, size_t n) {
    double p = 0.0;
    for (size_t i = 0; i < n; ++i) p += double(s[i]) * s[i];
    return p / double(std::max<size_t>(n, 1));
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

struct Format {
    int rate;
    int channels;
    int packetMs;
    size_t frameSamples() const { return size_t(rate) * packetMs / 1000 * channels; }
};

// Runs `in` frame by frame through the filter, 40 ms of virtual time per
// frame; `beforeFrame(k)` runs before frame k is processed (and before the
// clock moves on to the frame's end).
std::vector<int16_t> runStream(WebRTCPreprocessor& f, const Format& fmt, const std::vector<int16_t>& in,
                               const std::function<void(size_t)>& beforeFrame = nullptr) {
    const size_t n = fmt.frameSamples();
    std::vector<int16_t> out(in.size());
    std::vector<int16_t> frame(n);
    captureDataInfo_t info;
    for (size_t k = 0; (k + 1) * n <= in.size(); ++k) {
        if (beforeFrame) beforeFrame(k);
        kivsim::Clock::advance(uint32_t(fmt.packetMs));
        std::memcpy(frame.data(), &in[k * n], n * 2);
        EXPECT_TRUE(f.process(reinterpret_cast<const char*>(frame.data()), int(n * 2), &info));
        std::memcpy(&out[k * n], frame.data(), n * 2);
    }
    return out;
}

class WebRtcFilter : public ::testing::Test {
protected:
    void SetUp() override {
        installConfig();
        freshClock();
    }
    void TearDown() override { kivsim::Clock::useRealTime(); }
};

}  // namespace

TEST_F(WebRtcFilter, ReadsItsSettingsAndStartsWithAllFlags) {
    Logger::Capture log;
    WebRTCPreprocessor f;
    EXPECT_EQ(f.getPriority(), 15);
    EXPECT_TRUE(f.getActivate());
    EXPECT_TRUE(log.contains("KivVoice", "web_rtc|act=1"));
    EXPECT_EQ(f.getFlags(), 7);
    EXPECT_EQ(f.getEchoMode(), 2);
    EXPECT_FALSE(f.falseQuery());
    // The library runs with its default configuration, whose experimental
    // gain control takes the gain control over: the adaptive digital mode
    // asked for reads back as the analog mode it drives.
    f.init(640, 16000, 16, 1);
    EXPECT_EQ(f.processing()->gain_control()->mode(), webrtc::GainControl::kAdaptiveAnalog);
    EXPECT_TRUE(f.processing()->high_pass_filter()->is_enabled());
    EXPECT_TRUE(f.processing()->noise_suppression()->is_enabled());
    EXPECT_EQ(f.processing()->noise_suppression()->level(), webrtc::NoiseSuppression::kModerate);
    EXPECT_EQ(f.processing()->echo_cancellation()->suppression_level(),
              webrtc::EchoCancellation::kModerateSuppression);
    EXPECT_FALSE(f.processing()->voice_detection()->is_enabled());
}

TEST_F(WebRtcFilter, FlagsAndEchoModeSwitchTheComponents) {
    struct Case {
        int flags, mode;
        bool echo, gain;
    } cases[] = {
        {7, 2, true, true}, {6, 2, true, false}, {5, 2, false, true}, {0, 2, false, false},
        {7, 1, false, true}, {6, 1, false, false}, {6, 3, false, false},
    };
    WebRTCPreprocessor f;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " mode " << c.mode);
        f.setEchoMode(c.mode);
        f.setFlags(c.flags);
        EXPECT_EQ(f.getFlags(), c.flags);
        EXPECT_EQ(f.processing()->echo_cancellation()->is_enabled(), c.echo);
        EXPECT_EQ(f.processing()->gain_control()->is_enabled(), c.gain);
        // A fresh init keeps what the setters chose.
        f.init(640, 16000, 16, 1);
        EXPECT_EQ(f.processing()->echo_cancellation()->is_enabled(), c.echo);
        EXPECT_EQ(f.processing()->gain_control()->is_enabled(), c.gain);
    }
}

TEST_F(WebRtcFilter, FramesKeepTheirSizeAndAreProcessedAtEveryFormat) {
    struct Case {
        Format fmt;
        int processRate;
    } cases[] = {
        {{8000, 1, 40}, 8000},   {{16000, 1, 40}, 16000}, {{32000, 1, 40}, 32000}, {{24000, 1, 40}, 32000},
        {{44100, 1, 40}, 32000}, {{48000, 1, 40}, 32000}, {{16000, 2, 40}, 16000}, {{48000, 2, 40}, 32000},
    };
    const int kGuard = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fmt.rate << " Hz x" << c.fmt.channels);
        WebRTCPreprocessor f;
        f.setFlags(6);
        const size_t n = c.fmt.frameSamples();
        ASSERT_TRUE(f.init(int(n), c.fmt.rate, 16, c.fmt.channels));
        EXPECT_EQ(f.getProcessRate(), c.processRate);

        const int frames = 50;
        const std::vector<int16_t> voice = speechLike(n * frames, c.fmt.rate * c.fmt.channels, 6000, 7);
        const std::vector<int16_t> noise = whiteNoise(n * frames, 1500, 3);
        std::vector<int16_t> in(voice.size());
        for (size_t i = 0; i < in.size(); ++i) in[i] = clip(double(voice[i]) + noise[i]);

        // The frame sits between guard areas that must come out untouched.
        std::vector<int16_t> buf(n + 2 * kGuard, 0x5A5A);
        std::vector<int16_t> out(in.size());
        captureDataInfo_t info;
        for (int k = 0; k < frames; ++k) {
            kivsim::Clock::advance(40);
            std::memcpy(&buf[kGuard], &in[k * n], n * 2);
            ASSERT_TRUE(f.process(reinterpret_cast<const char*>(&buf[kGuard]), int(n * 2), &info));
            std::memcpy(&out[k * n], &buf[kGuard], n * 2);
        }
        for (int i = 0; i < kGuard; ++i) {
            ASSERT_EQ(buf[size_t(i)], 0x5A5A);
            ASSERT_EQ(buf[kGuard + n + size_t(i)], 0x5A5A);
        }
        // Processed (not passed through), and the voice is still there.
        const size_t tail = n * 20;
        const int16_t* inTail = &in[in.size() - tail];
        const int16_t* outTail = &out[out.size() - tail];
        EXPECT_NE(0, std::memcmp(inTail, outTail, tail * 2));
        const double kept = db(power(outTail, tail) / power(inTail, tail));
        EXPECT_GT(kept, -10.0);
        EXPECT_LT(kept, 3.0);
    }
}

TEST_F(WebRtcFilter, ReducesStationaryNoiseWithNothingPlayed) {
    for (int rate : {16000, 24000, 48000}) {
        SCOPED_TRACE(rate);
        const Format fmt{rate, 1, 40};
        WebRTCPreprocessor f;
        f.setFlags(6);
        f.init(int(fmt.frameSamples()), rate, 16, 1);
        const std::vector<int16_t> in = whiteNoise(size_t(rate) * 6, 2000, 11);
        const std::vector<int16_t> out = runStream(f, fmt, in);
        const size_t tail = size_t(rate) * 2;
        const double reduction = db(power(&in[in.size() - tail], tail) / power(&out[out.size() - tail], tail));
        std::printf("noise reduction at %d Hz: %.1f dB\n", rate, reduction);
        EXPECT_GT(reduction, 6.0);
    }
}

namespace {

// A room: the far-end signal reaches the microphone 3 ms later at half its
// level, with a weaker reflection 9 ms later.
std::vector<int16_t> roomEcho(const std::vector<int16_t>& far, int rate, int delayMs) {
    const size_t d1 = size_t(rate) * size_t(delayMs) / 1000, d2 = size_t(rate) * size_t(delayMs + 6) / 1000;
    std::vector<int16_t> mic(far.size());
    for (size_t i = 0; i < far.size(); ++i) {
        double v = 0.0;
        if (i >= d1) v += 0.5 * far[i - d1];
        if (i >= d2) v -= 0.2 * far[i - d2];
        mic[i] = clip(v);
    }
    return mic;
}

// Plays `far` into the store of the filter's format in 40 ms blocks, block k
// heard over the 40 ms that frame k of the microphone covers, and returns the
// echo left after the filter over the last three seconds, as the reduction in
// dB from the microphone signal. Without `play` nothing is stored.
double echoReduction(WebRTCPreprocessor& f, const Format& fmt, bool play, int delayMs = 3) {
    const size_t n = fmt.frameSamples();
    const std::vector<int16_t> far = speechLike(size_t(fmt.rate) * 8, fmt.rate, 8000, 21);
    const std::vector<int16_t> mic = roomEcho(far, fmt.rate, delayMs);
    PlaybackFormat pf;
    pf.sampleRate = fmt.rate;
    boost::shared_ptr<PlaybackBuffer> store = PlaybackBuffer::getOrCreate(pf);
    const double t0 = playbackClockMs();
    const std::vector<int16_t> out = runStream(f, fmt, mic, [&](size_t k) {
        if (play) store->write(&far[k * n], int32_t(n * 2), t0 + 40.0 * double(k));
    });
    const size_t tail = size_t(fmt.rate) * 3;
    return db(power(&mic[mic.size() - tail], tail) / power(&out[out.size() - tail], tail));
}

}  // namespace

TEST_F(WebRtcFilter, CancelsTheEchoOfPlayedAudio) {
    // Echo paths from the time the audio is heard to the microphone; the
    // store already hands the reference over at the time it was heard, so
    // a path as short as a few milliseconds is cancelled at every rate.
    struct Row {
        int rate, delayMs;
        double minDb;
    } rows[] = {{16000, 3, 15.0}, {24000, 3, 15.0}, {16000, 5, 40.0}, {24000, 5, 35.0}, {16000, 45, 40.0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.rate << " Hz, " << row.delayMs << " ms");
        const Format fmt{row.rate, 1, 40};
        double reduction[2];
        for (int play = 0; play < 2; ++play) {
            freshClock();
            WebRTCPreprocessor f;
            f.setFlags(6);
            f.init(int(fmt.frameSamples()), row.rate, 16, 1);
            reduction[play] = echoReduction(f, fmt, play == 1, row.delayMs);
        }
        std::printf("echo reduction at %d Hz, %d ms path: %.1f dB with the played audio, %.1f dB without\n",
                    row.rate, row.delayMs, reduction[1], reduction[0]);
        EXPECT_GT(reduction[1], row.minDb);
        EXPECT_GT(reduction[1] - reduction[0], 10.0);
    }
}

// The capture clock of the echo reference starts at the performance
// counter, moves by one frame's duration per frame (as in the Speex-based
// filter) and is re-anchored when more than 60 ms behind or 20 ms ahead.
TEST_F(WebRtcFilter, CaptureClockStepsByTheFrameLength) {
    struct Row {
        const char* name;
        Format fmt;
        int echoMode;
        std::vector<int> steps;        // counter advance before each frame, ms
        std::vector<double> expected;  // clock after each frame, ms from the start
    } rows[] = {
        {"40 ms frames", {16000, 1, 40}, 2, {0, 40, 40, 40}, {40, 80, 120, 160}},
        {"20 ms frames", {16000, 1, 20}, 2, {0, 20, 20, 20, 20}, {20, 40, 60, 80, 100}},
        {"20 ms frames at 24 kHz, own canceller", {24000, 1, 20}, 1, {0, 20, 20, 20}, {20, 40, 60, 80}},
        {"60 ms stereo frames", {48000, 2, 60}, 2, {0, 60, 60}, {60, 120, 180}},
        {"20 ms frames, counter 61 ms late", {16000, 1, 20}, 2, {0, 20, 81}, {20, 40, 121}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        freshClock();
        const double t0 = playbackClockMs();
        WebRTCPreprocessor f;
        f.setFlags(6);
        f.setEchoMode(row.echoMode);
        f.init(int(row.fmt.frameSamples()), row.fmt.rate, 16, row.fmt.channels);
        std::vector<int16_t> frame = whiteNoise(row.fmt.frameSamples(), 1000, 5);
        for (size_t k = 0; k < row.steps.size(); ++k) {
            kivsim::Clock::advance(uint32_t(row.steps[k]));
            captureDataInfo_t info;
            ASSERT_TRUE(f.process(reinterpret_cast<const char*>(frame.data()), int(frame.size() * 2), &info));
            EXPECT_DOUBLE_EQ(f.getCaptureClock() - t0, row.expected[k]) << "frame " << k;
        }
    }
}

TEST_F(WebRtcFilter, OwnEchoCancellerServesEchoModeOne) {
    const Format fmt{16000, 1, 40};
    double reduction[2];
    for (int play = 0; play < 2; ++play) {
        freshClock();
        WebRTCPreprocessor f;
        f.setFlags(6);
        f.setEchoMode(1);
        f.init(int(fmt.frameSamples()), fmt.rate, 16, 1);
        EXPECT_FALSE(f.processing()->echo_cancellation()->is_enabled());
        reduction[play] = echoReduction(f, fmt, play == 1);
    }
    std::printf("echo reduction, own canceller: %.1f dB with the played audio, %.1f dB without\n", reduction[1],
                reduction[0]);
    EXPECT_GT(reduction[1] - reduction[0], 6.0);
}

namespace {

// Records what a linked filter is handed.
class Probe : public KivVoiceCaptureFilterBase {
public:
    bool onProcess(const char* pcm, int bytes, captureDataInfo_t* info) override {
        calls.push_back({std::vector<int16_t>(reinterpret_cast<const int16_t*>(pcm),
                                              reinterpret_cast<const int16_t*>(pcm) + bytes / 2),
                         info});
        return true;
    }
    void onSettingChanged() override {}
    struct Call {
        std::vector<int16_t> samples;
        captureDataInfo_t* info;
    };
    std::vector<Call> calls;
};

}  // namespace

TEST_F(WebRtcFilter, LinkedFiltersSeeTheCapturedFrameAndTheReference) {
    // Echo mode 2: the near filter sees each captured frame; the far filter
    // is for echo mode 1 only. Echo mode 1: the far filter gets the played
    // audio when it was read, the frame otherwise.
    struct Case {
        int mode;
        bool play;
        int farCalls;
        bool farSeesReference;
    } cases[] = {{2, true, 0, false}, {1, true, 3, true}, {1, false, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " play " << c.play);
        freshClock();
        const Format fmt{16000, 1, 40};
        const size_t n = fmt.frameSamples();
        WebRTCPreprocessor f;
        Probe nearProbe, farProbe;
        f.setLinkedFilters(&nearProbe, &farProbe);
        f.setEchoMode(c.mode);
        f.init(int(n), fmt.rate, 16, 1);
        const std::vector<int16_t> far = whiteNoise(n * 3, 3000, 5);
        const std::vector<int16_t> mic = whiteNoise(n * 3, 1000, 6);
        PlaybackFormat pf;
        pf.sampleRate = fmt.rate;
        boost::shared_ptr<PlaybackBuffer> store = PlaybackBuffer::getOrCreate(pf);
        const double t0 = playbackClockMs();
        runStream(f, fmt, mic, [&](size_t k) {
            if (c.play) store->write(&far[k * n], int32_t(n * 2), t0 + 40.0 * double(k));
        });
        ASSERT_EQ(nearProbe.calls.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(nearProbe.calls[k].info, nullptr);
            EXPECT_EQ(nearProbe.calls[k].samples.size(), n);
            // In echo mode 2 the near filter runs before anything changed the
            // frame; in echo mode 1 after the library's processing.
            if (c.mode == 2) {
                EXPECT_EQ(nearProbe.calls[k].samples, std::vector<int16_t>(&mic[k * n], &mic[(k + 1) * n]));
            }
        }
        ASSERT_EQ(farProbe.calls.size(), size_t(c.farCalls));
        for (size_t k = 0; k < farProbe.calls.size(); ++k) {
            EXPECT_EQ(farProbe.calls[k].info, nullptr);
            EXPECT_EQ(farProbe.calls[k].samples.size(), n);
            if (c.farSeesReference) {
                EXPECT_EQ(farProbe.calls[k].samples, std::vector<int16_t>(&far[k * n], &far[(k + 1) * n]));
            }
        }
    }
}

TEST_F(WebRtcFilter, WritesLevelsAgainstTheStreamRate) {
    struct Case {
        int rate;
        std::vector<int16_t> samples;
        int32_t amplitude;
        double sum;
    } cases[] = {
        {16000, {100, -200, 300, -32768}, 32768, 33368.0},
        {48000, {0, 0, 0, 0}, 0, 0.0},
        {24000, {-5, 5, 7, -7, 32767, 1, 2, 3}, 32767, 32797.0},
        {44100, {12, -1, 0, 0}, 12, 13.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        WebRTCPreprocessor f;
        f.init(int(c.samples.size()), c.rate, 16, 1);
        captureDataInfo_t info;
        info.voiceLevel = 0.25f;
        std::vector<int16_t> frame = c.samples;
        ASSERT_TRUE(f.process(reinterpret_cast<const char*>(frame.data()), int(frame.size() * 2), &info));
        EXPECT_EQ(info.amplitude, c.amplitude);
        EXPECT_DOUBLE_EQ(info.energy, c.sum * double(1.0f / float(c.rate)));
        EXPECT_EQ(info.voiceLevel, 0.25f);  // not this filter's field
    }
}

TEST_F(WebRtcFilter, WithoutLevelsOrFormatNothingIsTouched) {
    std::vector<int16_t> frame = whiteNoise(640, 3000, 9);
    const std::vector<int16_t> original = frame;
    captureDataInfo_t info;
    info.amplitude = 77;
    info.energy = 1.5;
    {
        WebRTCPreprocessor f;  // never sized for a stream
        EXPECT_FALSE(f.process(reinterpret_cast<const char*>(frame.data()), int(frame.size() * 2), &info));
        EXPECT_EQ(info.amplitude, 77);
        EXPECT_EQ(info.energy, 1.5);
        EXPECT_EQ(frame, original);
    }
    {
        WebRTCPreprocessor f;
        f.init(640, 16000, 16, 1);
        EXPECT_FALSE(f.process(reinterpret_cast<const char*>(frame.data()), int(frame.size() * 2), nullptr));
        EXPECT_EQ(frame, original);
    }
}

TEST_F(WebRtcFilter, RefusedQuartersPassUnchangedApartFromResampling) {
    // 20 ms frames give 5 ms quarters, which the library refuses; so does a
    // quarter longer than its frame (a 1 s packet at 32000 Hz stereo). The
    // rate converter dithers its 16-bit output, so converted frames are
    // compared to within the dither.
    struct Case {
        Format fmt;
    } cases[] = {{{16000, 1, 20}}, {{32000, 1, 20}}, {{24000, 1, 20}}, {{48000, 2, 20}}, {{32000, 2, 1000}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fmt.rate << " Hz x" << c.fmt.channels << ", " << c.fmt.packetMs << " ms");
        const size_t n = c.fmt.frameSamples();
        WebRTCPreprocessor f;
        f.setFlags(6);
        f.init(int(n), c.fmt.rate, 16, c.fmt.channels);
        const bool resampled = c.fmt.rate != 16000 && c.fmt.rate != 32000;
        // The same conversion there and back, outside the filter.
        WaveResampler2 there, back;
        const WaveSampleFormat toProcess[2] = {{1, c.fmt.channels, c.fmt.rate, 16}, {1, c.fmt.channels, 32000, 16}};
        const WaveSampleFormat toCapture[2] = {{1, c.fmt.channels, 32000, 16}, {1, c.fmt.channels, c.fmt.rate, 16}};
        there.configure(toProcess);
        back.configure(toCapture);
        for (int k = 0; k < 6; ++k) {
            std::vector<int16_t> frame = whiteNoise(n, 4000, uint32_t(40 + k));
            std::vector<int16_t> expected = frame;
            if (resampled) {
                std::vector<char> mid, restored;
                there.processInto(frame.data(), int(n * 2), mid);
                back.processInto(reinterpret_cast<const int16_t*>(mid.data()), int(mid.size()), restored);
                std::memcpy(expected.data(), restored.data(), std::min(restored.size(), n * 2));
            }
            captureDataInfo_t info;
            kivsim::Clock::advance(uint32_t(c.fmt.packetMs));
            ASSERT_TRUE(f.process(reinterpret_cast<const char*>(frame.data()), int(n * 2), &info));
            int worst = 0;
            for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int(frame[i]) - int(expected[i])));
            ASSERT_LE(worst, resampled ? 4 : 0) << "frame " << k;
        }
    }
}

TEST_F(WebRtcFilter, StereoEchoModeOneRunsThePreprocessorAlone) {
    // The own echo canceller is for mono streams; a stereo stream is still
    // cleaned by the speech preprocessor, with played audio in the store.
    const Format fmt{16000, 2, 40};
    const size_t n = fmt.frameSamples();
    WebRTCPreprocessor f;
    f.setFlags(6);
    f.setEchoMode(1);
    f.init(int(n), fmt.rate, 16, 2);
    PlaybackFormat pf;
    pf.sampleRate = fmt.rate;
    pf.channels = 2;
    boost::shared_ptr<PlaybackBuffer> store = PlaybackBuffer::getOrCreate(pf);
    const std::vector<int16_t> far = whiteNoise(n * 40, 3000, 12);
    const std::vector<int16_t> in = whiteNoise(n * 40, 2000, 13);
    const double t0 = playbackClockMs();
    const std::vector<int16_t> out = runStream(f, fmt, in, [&](size_t k) {
        store->write(&far[k * n], int32_t(n * 2), t0 + 40.0 * double(k));
    });
    EXPECT_NE(in, out);

    // The same input through the library's stage alone (no echo step), then
    // a lone speech preprocessor set up as the filter sets up its own: the
    // played audio must make no difference.
    WebRTCPreprocessor stage;
    stage.setFlags(4);
    stage.init(int(n), fmt.rate, 16, 2);
    std::vector<int16_t> expected = runStream(stage, fmt, in);
    SpeexPreprocessorState* lone = speex_preprocess_create(int(n / 2), fmt.rate);
    ASSERT_NE(lone, nullptr);
    int vad = 0, agc = 0, denoise = 1, dereverb = 0, suppress = -60, suppressActive = -55;
    speex_preprocess_ctl(lone, PP_SET_VAD, &vad);
    speex_preprocess_ctl(lone, PP_SET_AGC, &agc);
    speex_preprocess_ctl(lone, PP_SET_DENOISE, &denoise);
    speex_preprocess_ctl(lone, PP_SET_DEREVERB, &dereverb);
    speex_preprocess_ctl(lone, PP_SET_ECHO_SUPPRESS, &suppress);
    speex_preprocess_ctl(lone, PP_SET_ECHO_SUPPRESS_ACTIVE, &suppressActive);
    for (size_t k = 0; (k + 1) * n <= expected.size(); ++k) speex_preprocess_frame(lone, &expected[k * n]);
    speex_preprocess_destroy(lone);
    EXPECT_EQ(out, expected);
}

namespace {

std::vector<unsigned char> saveSnapshot(WebRTCPreprocessor& f) {
    int size = 0;
    EXPECT_EQ(f.saveEchoSnapshot(nullptr, &size), 0);
    std::vector<unsigned char> block(size_t(std::max(size, 0)));
    EXPECT_EQ(f.saveEchoSnapshot(block.data(), &size), 1);
    return block;
}

// Runs frames of echo through a filter in echo mode 1, so that its echo
// canceller adapts and its state moves on.
void adapt(WebRTCPreprocessor& f, const Format& fmt, uint32_t seed, int frames) {
    const size_t n = fmt.frameSamples();
    const std::vector<int16_t> far = speechLike(n * size_t(frames), fmt.rate, 8000, seed);
    const std::vector<int16_t> mic = roomEcho(far, fmt.rate, 3);
    PlaybackFormat pf;
    pf.sampleRate = fmt.rate;
    boost::shared_ptr<PlaybackBuffer> store = PlaybackBuffer::getOrCreate(pf);
    const double t0 = playbackClockMs();
    runStream(f, fmt, mic, [&](size_t k) { store->write(&far[k * n], int32_t(n * 2), t0 + 40.0 * double(k)); });
}

}  // namespace

TEST_F(WebRtcFilter, EchoSnapshotRestoresOnlyTheCurrentShape) {
    const Format fmt{16000, 1, 40};
    const int n = int(fmt.frameSamples());
    {
        WebRTCPreprocessor unsized;  // no canceller before init
        int size = 0;
        EXPECT_EQ(unsized.saveEchoSnapshot(nullptr, &size), 0);
        EXPECT_EQ(size, 0);
        unsigned any = 100;
        std::vector<unsigned char> block(100);
        EXPECT_EQ(unsized.restoreEchoSnapshot(block.data(), &any), 0);
    }

    WebRTCPreprocessor f;
    f.setFlags(6);
    f.setEchoMode(1);
    f.init(n, fmt.rate, 16, 1);
    adapt(f, fmt, 31, 25);
    const std::vector<unsigned char> saved = saveSnapshot(f);
    ASSERT_EQ(saved.size(), size_t(24 * n * 5 + 142 * n + 4 * 5 + 408));
    adapt(f, fmt, 32, 10);
    const std::vector<unsigned char> later = saveSnapshot(f);
    ASSERT_NE(saved, later);

    // Blocks that are refused leave the current canceller in place.
    WebRTCPreprocessor other;  // a canceller of another shape (24000 Hz frames)
    other.init(960, 24000, 16, 1);
    const std::vector<unsigned char> otherShape = saveSnapshot(other);
    struct Refused {
        const std::vector<unsigned char>* block;
        int64_t sizeDelta;
    } refused[] = {{&saved, -1}, {&saved, +1}, {&saved, 19 - int64_t(saved.size())}, {&otherShape, 0}};
    for (const Refused& r : refused) {
        SCOPED_TRACE(testing::Message() << "size " << int64_t(r.block->size()) + r.sizeDelta);
        std::vector<unsigned char> block = *r.block;
        block.resize(size_t(int64_t(block.size()) + std::max<int64_t>(r.sizeDelta, 0)));
        unsigned size = unsigned(int64_t(r.block->size()) + r.sizeDelta);
        EXPECT_EQ(f.restoreEchoSnapshot(block.data(), &size), 0);
        EXPECT_EQ(saveSnapshot(f), later);
    }

    // The exact block comes back as the current canceller.
    unsigned size = unsigned(saved.size());
    EXPECT_EQ(f.restoreEchoSnapshot(saved.data(), &size), 1);
    EXPECT_EQ(saveSnapshot(f), saved);
    adapt(f, fmt, 33, 5);  // and echo mode 1 goes on with it

    // Restored while echo mode 1 is switched off: the preprocessor lets go of
    // the canceller that was replaced, and works on once the mode is back.
    f.setFlags(4);
    EXPECT_EQ(f.restoreEchoSnapshot(saved.data(), &size), 1);
    f.setFlags(6);
    adapt(f, fmt, 34, 5);
    // ...and the restored canceller still cancels: as much as a filter that
    // never saw a restore, and clearly more than with nothing played.
    const double restored = echoReduction(f, fmt, true);
    freshClock();
    WebRTCPreprocessor fresh;
    fresh.setFlags(6);
    fresh.setEchoMode(1);
    fresh.init(n, fmt.rate, 16, 1);
    const double unplayed = echoReduction(fresh, fmt, false);
    std::printf("own canceller after restores: %.1f dB, nothing played: %.1f dB\n", restored, unplayed);
    EXPECT_GT(restored - unplayed, 6.0);
}
