// The frame processor's own filters: which five, in which order with equal
// priorities, the settings forced on them, and the levels that reach the host
// when all of them run.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/capture/CaptureTestSupport.h"
#include "audio/capture/VoiceDataProcessManager.h"
#include "audio/processing/processor/EnergyAndAmplitudeFilter.h"
#include "audio/processing/processor/IntensifyFilter.h"
#include "audio/processing/processor/SpeexPreprocessor.h"
#include "audio/processing/processor/VadFilter.h"
#include "audio/processing/processor/WebRTCPreprocessor.h"
#include "config/FakeConfigService.h"

using namespace KivVoice;

namespace {

// Every built-in filter active, all at priority 10 (the energy filter's is
// "auto_adjust_priority" minus 1).
const char* kDocument =
    "<datafile>"
    "<int name=\"speex_priority\">10</int>"
    "<bool name=\"speex_active\">true</bool>"
    "<int name=\"web_rtc_priority\">10</int>"
    "<bool name=\"web_rtc_active\">true</bool>"
    "<int name=\"vad_priority\">10</int>"
    "<bool name=\"vad_active\">true</bool>"
    "<double name=\"vad_sensitivity\">0.5</double>"
    "<int name=\"voice_intensify_priority\">10</int>"
    "<bool name=\"voice_intensify_active\">true</bool>"
    "<int name=\"auto_adjust_priority\">11</int>"
    "</datafile>";

class BuiltinFilters : public ::testing::Test {
protected:
    void SetUp() override {
        static Framework::RegistrationToken token = [] {
            FakeConfigService::setRaw(kDocument);
            return FakeConfigService::registerFake();
        }();
        CaptureTest::installFakeCapture();
        CaptureTest::fakeGain() = 100;
    }
};

}  // namespace

TEST_F(BuiltinFilters, FiveFiltersInTheirOrderWithTheirFixedSettings) {
    VoiceDataProcessManager p;
    const std::vector<VoiceDataProcessManager::FilterPtr> set = p.filtersInOrder();
    ASSERT_EQ(set.size(), 5u);

    auto speex = std::dynamic_pointer_cast<SpeexPreprocessor>(set[0]);
    auto webRtc = std::dynamic_pointer_cast<WebRTCPreprocessor>(set[1]);
    auto vad = std::dynamic_pointer_cast<VadFilter>(set[2]);
    auto intensify = std::dynamic_pointer_cast<IntensifyFilter>(set[3]);
    auto energy = std::dynamic_pointer_cast<EnergyAndAmplitudeFilter>(set[4]);
    ASSERT_TRUE(speex && webRtc && vad && intensify && energy);

    // Made one after the other in that order.
    for (size_t i = 1; i < set.size(); ++i) EXPECT_EQ(set[i]->getId(), set[0]->getId() + i);
    for (const auto& f : set) {
        EXPECT_EQ(f->getPriority(), 10);
        EXPECT_TRUE(f->getActivate());
    }

    // Gain control off in both enhancement filters, everything else as made.
    EXPECT_EQ(speex->getFlags(), 6);
    EXPECT_EQ(webRtc->getFlags(), 6);
    EXPECT_FALSE(webRtc->processing()->gain_control()->is_enabled());
    EXPECT_TRUE(webRtc->processing()->echo_cancellation()->is_enabled());
    EXPECT_EQ(webRtc->getEchoMode(), 2);
    EXPECT_FLOAT_EQ(vad->getSensitivity(), 0.5f);
    EXPECT_EQ(energy->channelCount, 1);
    EXPECT_EQ(energy->energyRate, 24000);

    // The frame processor's own accessors name the same objects.
    EXPECT_EQ(p.vadFilter(), vad);
    EXPECT_EQ(p.intensifyFilter(), intensify);
    EXPECT_EQ(p.energyFilter(), energy);
}

namespace {

// Keeps a copy of the frame as it reaches it.
class Tap : public KivVoiceCaptureFilterBase {
public:
    Tap() { priority = 10; }
    bool onProcess(const char* pcm, int bytes, captureDataInfo_t*) override {
        seen.assign(reinterpret_cast<const int16_t*>(pcm), reinterpret_cast<const int16_t*>(pcm) + bytes / 2);
        return true;
    }
    void onSettingChanged() override {}
    std::vector<int16_t> seen;
};

}  // namespace

TEST_F(BuiltinFilters, StartSizesBothEnhancementFiltersAndStereoClearsTheGain) {
    VoiceDataProcessManager p;
    AudioCodecInfo format;
    format.sampleRate = 48000;
    p.setCodecInfo(format);
    p.prepare();
    EXPECT_EQ(p.speexFilter()->getFrameSamples(), 1920);
    EXPECT_EQ(p.speexFilter()->getSampleRate(), 48000);
    EXPECT_EQ(p.speexFilter()->getChannels(), 1);
    EXPECT_EQ(p.speexFilter()->getBitsPerSample(), 16);
    EXPECT_EQ(p.webRtcFilter()->getSampleRate(), 48000);
    EXPECT_EQ(p.webRtcFilter()->getProcessRate(), 32000);
    EXPECT_EQ(p.webRtcFilter()->getFlags(), 6);

    p.speexFilter()->setFlags(7);
    p.setCodecInfo(format);  // mono: left as set
    EXPECT_EQ(p.speexFilter()->getFlags(), 7);
    format.channels = 2;
    p.setCodecInfo(format);
    EXPECT_EQ(p.speexFilter()->getFlags(), 6);
}

TEST_F(BuiltinFilters, HostGetsTheLevelsOfTheFrameAfterTheGain) {
    // All five run, in their order; the energy filter writes amplitude and
    // energy last (over 24000, where the WebRTC-based filter divides by the
    // stream's 48000), the voice-activity filter writes voiceLevel.
    CaptureTest::fakeGain() = 200;
    VoiceDataProcessManager p;
    AudioCodecInfo format;
    format.sampleRate = 48000;
    p.setCodecInfo(format);
    p.prepare();
    p.updateFilterSettings();  // the gain filter takes the capture object's gain
    auto tap = std::make_shared<Tap>();
    p.addFilter(tap);  // after the built-ins of equal priority

    const size_t n = 1920;
    for (int k = 0; k < 10; ++k) {
        std::vector<int16_t> frame(n);
        for (size_t i = 0; i < n; ++i)
            frame[i] = int16_t(3000 * std::sin(2 * M_PI * 440.0 * double(k * n + i) / 48000.0));
        captureDataInfo_t levels;
        p.runFilters(reinterpret_cast<const char*>(frame.data()), int(n * 2), &levels);
        ASSERT_EQ(tap->seen.size(), n);
        double sum = 0.0;
        int32_t peak = 0;
        for (int16_t s : tap->seen) {
            const int32_t m = std::abs(int32_t(s));
            sum += m;
            peak = std::max(peak, m);
        }
        EXPECT_EQ(levels.amplitude, peak);
        EXPECT_DOUBLE_EQ(levels.energy, sum * double(1.0f / 24000.0f));
        EXPECT_GE(levels.voiceLevel, 0.05f);
    }
}
