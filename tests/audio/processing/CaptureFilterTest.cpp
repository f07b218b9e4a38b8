#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/capture/CaptureTestSupport.h"
#include "audio/processing/processor/EnergyAndAmplitudeFilter.h"
#include "audio/processing/processor/IntensifyFilter.h"
#include "audio/processing/processor/VadFilter.h"
#include "kivhost/Logger.h"

using namespace KivVoice;

namespace {

class Filters : public ::testing::Test {
protected:
    void SetUp() override {
        CaptureTest::installConfig();
        CaptureTest::installFakeCapture();
        CaptureTest::fakeGain() = 100;
    }
};

// Records each call; lets a test see what the base does around the hooks.
class ProbeFilter : public KivVoiceCaptureFilterBase {
public:
    bool onProcess(const char*, int bytes, captureDataInfo_t*) override {
        ++processed;
        lastBytes = bytes;
        return true;
    }
    void onSettingChanged() override {
        ++changed;
        seenRate = encodeConfig.sampleRate;
    }
    int processed = 0;
    int lastBytes = 0;
    int changed = 0;
    int seenRate = 0;
};

const char* bytesOf(const std::vector<int16_t>& v) { return reinterpret_cast<const char*>(v.data()); }
int sizeOf(const std::vector<int16_t>& v) { return int(v.size() * 2); }

std::vector<int16_t> sine(int samples, double amp, double freq, double rate) {
    std::vector<int16_t> v(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) v[size_t(i)] = int16_t(amp * std::sin(2 * M_PI * freq * i / rate));
    return v;
}

}  // namespace

TEST_F(Filters, BaseSkipsInactiveFiltersAndHandsOverTheFormat) {
    ProbeFilter f;
    captureDataInfo_t info;
    char frame[4] = {};
    EXPECT_TRUE(f.process(frame, 4, &info));
    f.setActivate(false);
    EXPECT_FALSE(f.process(frame, 4, &info));
    EXPECT_EQ(f.processed, 1);
    f.setActivate(true);
    EXPECT_TRUE(f.process(frame, 2, &info));
    EXPECT_EQ(f.processed, 2);

    AudioCodecInfo format;
    format.sampleRate = 48000;
    f.setEncodeConfig(format);
    EXPECT_EQ(f.changed, 1);
    EXPECT_EQ(f.seenRate, 48000);  // the hook sees the new format
    EXPECT_EQ(f.getEncodeConfig().sampleRate, 48000);
    f.updateSetting();
    EXPECT_EQ(f.changed, 2);

    f.setFilterName("probe");
    EXPECT_EQ(f.getFilterName("ignored"), "probe");
}

TEST_F(Filters, IdsCountUpAndPriorityOrders) {
    ProbeFilter a, b, c;
    EXPECT_EQ(b.getId(), a.getId() + 1);
    EXPECT_EQ(c.getId(), b.getId() + 1);
    a.setPriority(3);
    b.setPriority(3);
    c.setPriority(4);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a < c);
    EXPECT_FALSE(c < a);
}

TEST_F(Filters, PrioritiesAndFlagsComeFromTheConfiguration) {
    Logger::Capture log;
    EnergyAndAmplitudeFilter energy;
    VadFilter vad;
    IntensifyFilter intensify;
    EXPECT_EQ(energy.getPriority(), 29);  // "auto_adjust_priority" 30, minus 1
    EXPECT_TRUE(energy.getActivate());
    EXPECT_EQ(vad.getPriority(), 20);
    EXPECT_TRUE(vad.getActivate());
    EXPECT_TRUE(log.contains("KivVoice", "vad|act=1"));
    EXPECT_EQ(intensify.getPriority(), 10);
    EXPECT_TRUE(intensify.getActivate());  // "True" reads as true

    EXPECT_FLOAT_EQ(vad.getSensitivity(), 1.0f);
    vad.loadSensitivity();
    EXPECT_FLOAT_EQ(vad.getSensitivity(), 0.5f);
    vad.setEncodeConfig(AudioCodecInfo());  // a format hand-over keeps it
    EXPECT_FLOAT_EQ(vad.getSensitivity(), 0.5f);
    vad.updateSetting();  // and so does a gain change
    EXPECT_FLOAT_EQ(vad.getSensitivity(), 0.5f);
}

TEST_F(Filters, EnergyAndAmplitude) {
    EnergyAndAmplitudeFilter f;
    f.channelCount = 1;
    f.energyRate = 24000;
    struct Case {
        std::vector<int16_t> samples;
        int32_t amplitude;
        double magnitudeSum;
    } cases[] = {
        {{0, 0, 0, 0}, 0, 0},
        {{100, -200, 300, -50}, 300, 650},
        {{-32768, 5}, 32768, 32773},
        // A stereo frame is one run: the largest of either channel, all magnitudes.
        {{1000, -7000, 2000, 3000}, 7000, 13000},
        // Frames longer than the blocks the sum is taken in: full scale
        // throughout, and the peak in the samples after the last whole block.
        {std::vector<int16_t>(200, -32768), 32768, 200.0 * 32768},
        {[] {
             std::vector<int16_t> v(130, -1000);
             v.back() = 30000;
             return v;
         }(),
         30000, 129.0 * 1000 + 30000},
    };
    for (const Case& c : cases) {
        captureDataInfo_t info;
        std::vector<int16_t> copy = c.samples;
        EXPECT_TRUE(f.process(bytesOf(copy), sizeOf(copy), &info));
        EXPECT_EQ(info.amplitude, c.amplitude);
        EXPECT_DOUBLE_EQ(info.energy, c.magnitudeSum * double(1.0f / 24000.0f));
        EXPECT_EQ(copy, c.samples);
    }
    // No record, an empty frame, no channel count: nothing is written.
    std::vector<int16_t> s = {5, 5};
    EXPECT_FALSE(f.process(bytesOf(s), 4, nullptr));
    captureDataInfo_t info;
    info.amplitude = 77;
    EXPECT_FALSE(f.process(bytesOf(s), 0, &info));
    f.channelCount = 0;
    EXPECT_FALSE(f.process(bytesOf(s), 4, &info));
    EXPECT_EQ(info.amplitude, 77);
}

TEST_F(Filters, VoiceActivityWorkedValues) {
    struct Case {
        const char* what;
        std::vector<int16_t> frame;
        float voiceLevel;
        bool configured = false;  // the configured sensitivity of 0.5 instead of 1.0
    };
    std::vector<int16_t> alternating(960);
    for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = (i % 2) ? -1000 : 1000;
    Case cases[] = {
        {"zeros", std::vector<int16_t>(960, 0), 0.05f},
        {"alternating 1000", alternating, 0.667f},
        {"sine 3000", sine(960, 3000, 440, 24000), 1.0f},
        // A lower sensitivity raises the threshold (about 11.0 instead of
        // 7.68): the same frame reads as further from voice, also after the
        // format hand-over and a gain change.
        {"alternating 1000 at 0.5", alternating, 0.305f, true},
        {"sine 3000 at 0.5", sine(960, 3000, 440, 24000), 1.0f, true},
    };
    for (const Case& c : cases) {
        VadFilter f;  // fresh noise reference of 1000
        if (c.configured) f.loadSensitivity();
        f.setEncodeConfig(AudioCodecInfo());
        f.updateSetting();
        captureDataInfo_t info;
        EXPECT_TRUE(f.process(bytesOf(c.frame), sizeOf(c.frame), &info)) << c.what;
        EXPECT_NEAR(info.voiceLevel, c.voiceLevel, 0.002) << c.what;
    }
}

TEST_F(Filters, VoiceActivityFollowsTheNoise) {
    VadFilter f;
    f.setEncodeConfig(AudioCodecInfo());
    captureDataInfo_t info;
    // The first quiet frame always updates the reference (ticks start at 0):
    // mean magnitude ~0 pulls 1000 down to 700.
    std::vector<int16_t> zeros(960, 0);
    f.process(bytesOf(zeros), sizeOf(zeros), &info);
    EXPECT_EQ(f.noiseReference(), 700);
    // Noise never drags it below 500 or above 3000.
    for (int i = 0; i < 5; ++i) f.process(bytesOf(zeros), sizeOf(zeros), &info);
    EXPECT_EQ(f.noiseReference(), 500);

    // Empty frames and a missing record leave everything alone.
    info.voiceLevel = 0.25f;
    EXPECT_FALSE(f.process(bytesOf(zeros), 0, &info));
    EXPECT_FALSE(f.process(bytesOf(zeros), 1, &info));
    EXPECT_FALSE(f.process(bytesOf(zeros), sizeOf(zeros), nullptr));
    EXPECT_FLOAT_EQ(info.voiceLevel, 0.25f);

    // Inactive: voiceLevel is never written.
    f.setActivate(false);
    captureDataInfo_t untouched;
    f.process(bytesOf(zeros), sizeOf(zeros), &untouched);
    EXPECT_FLOAT_EQ(untouched.voiceLevel, 0.0f);
}

TEST_F(Filters, IntensifyGain) {
    struct Case {
        int gain;
        int channels;
        std::vector<int16_t> in;
        int bytes;  // -1: the whole vector
        bool result;
        std::vector<int16_t> out;
    } cases[] = {
        {100, 1, {1000, -1000}, -1, false, {1000, -1000}},
        {0, 1, {1000, -1000, 7}, -1, true, {0, 0, 0}},
        {-20, 1, {1000, -1000}, -1, true, {0, 0}},
        {50, 1, {-3, 3, 1001, -32768}, -1, true, {-1, 1, 500, -16384}},
        // Loud samples clip to the 16-bit range instead of wrapping.
        {200, 1, {20000, -20000, 100}, -1, true, {32767, -32768, 200}},
        {1000000, 1, {20000, -1, 0}, -1, true, {32767, -10000, 0}},
        // Not a whole number of sample frames: left alone.
        {200, 1, {100, 100}, 3, false, {100, 100}},
        {200, 2, {100, 100, 100}, 6, false, {100, 100, 100}},
        {200, 2, {100, 100, 100, 100}, 8, true, {200, 200, 200, 200}},
        {200, 1, {100}, 0, false, {100}},
        // A format without channels is never divided by.
        {200, 0, {100, 100}, -1, false, {100, 100}},
    };
    for (const Case& c : cases) {
        CaptureTest::fakeGain() = c.gain;
        IntensifyFilter f;
        AudioCodecInfo format;
        format.channels = c.channels;
        f.setEncodeConfig(format);  // reads the gain back from the capture object
        EXPECT_EQ(f.currentGain(), c.gain);
        std::vector<int16_t> frame = c.in;
        const int bytes = c.bytes < 0 ? sizeOf(frame) : c.bytes;
        EXPECT_EQ(f.process(bytesOf(frame), bytes, nullptr), c.result) << c.gain << "/" << c.channels;
        EXPECT_EQ(frame, c.out) << c.gain << "/" << c.channels;
    }
}
