#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "audio/capture/CaptureTestSupport.h"
#include "audio/capture/KivAudioCapture.h"
#include "audio/processing/processor/SpeexPreprocessor.h"
#include "audio/processing/processor/WebRTCPreprocessor.h"
#include "kivhost/Logger.h"
#include "kivsim/clock.h"
#include "kivsim/devices.h"
#include "kivsim/faults.h"

using namespace KivVoice;

namespace {

struct Packet {
    int timestamp;
    captureDataInfo_t levels;
};

class Handler : public IVoicePacketHandler {
public:
    void onVoicePacket(int timestampMs, boost::shared_ptr<std::vector<char>>, captureDataInfo_t* levels) override {
        std::lock_guard<std::mutex> lock(m);
        packets.push_back(Packet{timestampMs, *levels});
        if (onPacket) onPacket();
    }
    std::vector<Packet> take() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<Packet> out;
        out.swap(packets);
        return out;
    }
    std::mutex m;
    std::vector<Packet> packets;
    std::function<void()> onPacket;
};

// Copies every frame after the built-in filters.
class FrameRecorder : public KivVoiceCaptureFilterBase {
public:
    FrameRecorder() { setPriority(1000); }
    bool onProcess(const char* pcm, int bytes, captureDataInfo_t*) override {
        frames.emplace_back(pcm, pcm + bytes);
        return true;
    }
    void onSettingChanged() override {}
    std::vector<std::vector<char>> frames;
};

class CaptureObject : public ::testing::Test {
protected:
    void SetUp() override {
        CaptureTest::installConfig();
        static Framework::RegistrationToken token = registerAudioCaptureClass();
        kivsim::Clock::useSimulated();
        kivsim::Devices::reset();
        kivsim::Faults::clear();
        mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
        kivsim::Devices::setSource(mic, kivsim::makeCountingSource());
        capture = Framework::GetObjBase()->getObject<IKivAudioCapture>(BrokerName::KivAudioCapture);
        ASSERT_TRUE(capture);
        impl = static_cast<KivAudioCapture*>(capture.get());
    }
    void TearDown() override {
        if (capture) stop();
        capture.reset();
        kivsim::Faults::clear();
        kivsim::Clock::useRealTime();
    }
    // The capture thread is told first, so that no virtual time passes
    // before; the stop then runs while time moves on for a sleeping thread.
    void stop() {
        impl->getCapturer().requestStop();
        kivsim::Clock::waitIdle();
        CaptureTest::whileTicking([&] { capture->stop(); });
    }
    bool startAndRun(int timestamp, uint32_t ms) {
        if (!capture->start(timestamp)) return false;
        return kivsim::Clock::waitForThreads(1) && kivsim::Clock::advance(ms);
    }

    GUID mic;
    std::shared_ptr<IKivAudioCapture> capture;
    KivAudioCapture* impl = nullptr;
    Handler handler;
};

std::vector<int> timestamps(const std::vector<Packet>& packets) {
    std::vector<int> out;
    for (const Packet& p : packets) out.push_back(p.timestamp);
    return out;
}

std::vector<int> series(int first, int step, int count) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(first + i * step);
    return out;
}

}  // namespace

TEST_F(CaptureObject, StartsWithTheDefaultFormat) {
    EXPECT_FALSE(capture->isCapturing());
    EXPECT_EQ(capture->getCaptureDuration(), 0);
    capture->setDataHandler(&handler);
    ASSERT_TRUE(startAndRun(5000, 1000));
    EXPECT_TRUE(capture->isCapturing());
    EXPECT_EQ(impl->getCodecInfo(), AudioCodecInfo());
    EXPECT_EQ(impl->getCapturer().getBufferBytes(), 5760);
    EXPECT_EQ(impl->getProcessor().getFrameBytes(), 1920);
    EXPECT_EQ(timestamps(handler.take()), series(5040, 40, 25));
    EXPECT_EQ(capture->getCaptureDuration(), 1000);
}

TEST_F(CaptureObject, StartPauseStopStart) {
    capture->setDataHandler(&handler);
    ASSERT_TRUE(startAndRun(0, 400));
    EXPECT_EQ(timestamps(handler.take()), series(40, 40, 10));

    capture->setPaused(true);
    EXPECT_TRUE(capture->isPaused());
    ASSERT_TRUE(kivsim::Clock::advance(1000));
    EXPECT_TRUE(handler.take().size() <= 1u);  // at most the turn that was under way
    EXPECT_TRUE(capture->isCapturing());
    capture->setPaused(false);
    ASSERT_TRUE(kivsim::Clock::advance(400));
    std::vector<Packet> resumed = handler.take();
    EXPECT_GE(resumed.size(), 9u);

    stop();
    EXPECT_FALSE(capture->isCapturing());
    EXPECT_EQ(impl->getProcessor().getTimestamp(), 0);
    EXPECT_EQ(impl->getProcessor().getPacketHandler(), nullptr);  // forgotten at stop

    // Without a new handler nothing is delivered, but timestamps count on.
    ASSERT_TRUE(startAndRun(2000, 400));
    EXPECT_TRUE(handler.take().empty());
    EXPECT_EQ(impl->getProcessor().getTimestamp(), 2400);
    stop();

    capture->setDataHandler(&handler);
    ASSERT_TRUE(startAndRun(100, 200));
    EXPECT_EQ(timestamps(handler.take()), series(140, 40, 5));
}

TEST_F(CaptureObject, FailedStartStillCountsAsCapturing) {
    kivsim::Devices::clear();
    Logger::Capture log;
    EXPECT_FALSE(capture->start(0));
    EXPECT_TRUE(log.contains("direct_sound_capture_create|err="));
    EXPECT_TRUE(capture->isCapturing());
    kivsim::Clock::advance(250);
    EXPECT_EQ(capture->getCaptureDuration(), 250);
    stop();
    EXPECT_FALSE(capture->isCapturing());
    EXPECT_EQ(capture->getCaptureDuration(), 0);
}

TEST_F(CaptureObject, CaptureDurationIsZeroAfterTheTickCountWraps) {
    kivsim::ClockConfig config;
    config.tickStartMs = 0xFFFFFF00u;  // wraps 256 ms after the start
    kivsim::Clock::useSimulated(config);
    ASSERT_TRUE(startAndRun(0, 100));
    EXPECT_EQ(capture->getCaptureDuration(), 100);
    kivsim::Clock::advance(300);
    EXPECT_EQ(capture->getCaptureDuration(), 0);
}

TEST_F(CaptureObject, DeviceChoice) {
    capture->setDevice(GUID_NULL);
    EXPECT_EQ(capture->getDevice(), GUID_NULL);
    EXPECT_EQ(impl->getCapturer().getDevice(), DSDEVID_DefaultCapture);

    kivsim::DeviceInfo usb;
    usb.flow = kivsim::Flow::Capture;
    usb.description = L"USB Headset";
    const GUID headset = kivsim::Devices::add(usb);
    kivsim::Devices::setSource(headset, kivsim::makeToneSource(440, 0.5));
    capture->setDevice(headset);
    EXPECT_EQ(capture->getDevice(), headset);
    capture->setDataHandler(&handler);
    ASSERT_TRUE(startAndRun(0, 200));
    EXPECT_EQ(kivsim::Devices::stats(mic).bytesCaptured, 0u);
    EXPECT_GT(kivsim::Devices::stats(headset).bytesCaptured, 0u);
    EXPECT_GT(handler.take().back().levels.amplitude, 10000);
}

TEST_F(CaptureObject, GainZeroSilencesTheFollowingFrames) {
    kivsim::Devices::setSource(mic, kivsim::makeToneSource(440, 0.5));
    capture->setDataHandler(&handler);
    ASSERT_TRUE(startAndRun(0, 200));
    std::vector<Packet> loud = handler.take();
    ASSERT_FALSE(loud.empty());
    EXPECT_GT(loud.back().levels.amplitude, 15000);
    capture->setGain(0);
    EXPECT_EQ(capture->getGain(), 0);
    ASSERT_TRUE(kivsim::Clock::advance(200));
    std::vector<Packet> quiet = handler.take();
    ASSERT_FALSE(quiet.empty());
    for (const Packet& p : quiet) {
        EXPECT_EQ(p.levels.amplitude, 0);
        EXPECT_EQ(p.levels.energy, 0.0);
    }
    capture->setGain(100);
}

TEST_F(CaptureObject, StartAndStopFromThePacketHandlerAreRefused) {
    std::atomic<int> calls{0};
    std::atomic<bool> startResult{true};
    handler.onPacket = [&] {
        if (calls++ == 0) {
            capture->stop();
            startResult = capture->start(0);
        }
    };
    capture->setDataHandler(&handler);
    Logger::Capture log;
    ASSERT_TRUE(startAndRun(0, 400));
    EXPECT_FALSE(startResult.load());
    EXPECT_TRUE(log.contains("capture_stop_refused"));
    EXPECT_TRUE(log.contains("capture_start_refused"));
    EXPECT_EQ(timestamps(handler.take()), series(40, 40, 10));  // capture went on
    EXPECT_TRUE(capture->isCapturing());
}

// Ending the call when a packet arrives: the host lets its last reference go
// inside the handler. The capture thread must not go on with freed state; it
// delivers nothing more, and the device is closed when the thread leaves.
TEST_F(CaptureObject, ReleasedInsideThePacketHandlerClosesTheDeviceWhenTheThreadEnds) {
    capture->setDataHandler(&handler);
    int packets = 0;
    handler.onPacket = [&] {
        if (++packets == 3) {
            impl = nullptr;
            capture.reset();
        }
    };
    Logger::Capture log;
    ASSERT_TRUE(startAndRun(0, 400));
    ASSERT_FALSE(capture);
    EXPECT_EQ(3, packets);
    EXPECT_TRUE(log.contains("capture_destroyed_on_capture_thread"));
    EXPECT_TRUE(log.contains("capture_buffer_clean_up"));
    EXPECT_TRUE(log.contains("capture_dsound_clean_up"));
    const kivsim::DeviceStats st = kivsim::Devices::stats(mic);
    EXPECT_EQ(0, st.liveBuffers);
    EXPECT_EQ(0, st.liveObjects);
    // The object is gone for good: the broker makes a fresh one.
    capture = Framework::GetObjBase()->getObject<IKivAudioCapture>(BrokerName::KivAudioCapture);
    ASSERT_TRUE(capture);
    impl = static_cast<KivAudioCapture*>(capture.get());
}

// A format change while capturing is applied whole: the device, frame size
// and enhancement filters all take it, the frames that follow are whole
// frames of the new format at its pace, and timestamps run on.
TEST_F(CaptureObject, FormatChangeWhileCapturingIsAppliedWhole) {
    auto recorder = std::make_shared<FrameRecorder>();
    capture->addFilter(recorder);
    capture->setDataHandler(&handler);
    ASSERT_TRUE(startAndRun(1000, 200));
    const std::vector<int> before = timestamps(handler.take());
    ASSERT_EQ(before, series(1040, 40, 5));
    AudioCodecInfo stereo;
    stereo.sampleRate = 48000;
    stereo.channels = 2;
    recorder->frames.clear();
    CaptureTest::whileTicking([&] { capture->setCodecInfo(stereo); });
    ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
    ASSERT_TRUE(kivsim::Clock::advance(400));
    const std::vector<int> after = timestamps(handler.take());
    std::vector<std::vector<char>> frames = recorder->frames;
    stop();
    capture->removeFilter(recorder);

    EXPECT_EQ(impl->getCapturer().getFormat().nChannels, 2);
    EXPECT_EQ(impl->getCapturer().getFormat().nSamplesPerSec, 48000u);
    EXPECT_EQ(impl->getProcessor().speexFilter()->getSampleRate(), 48000);
    EXPECT_EQ(impl->getProcessor().speexFilter()->getChannels(), 2);
    EXPECT_EQ(impl->getProcessor().webRtcFilter()->getSampleRate(), 48000);
    // While the change was on its way (time runs on meanwhile) the old road
    // went on with frames of the old format; every frame after is a whole 40 ms
    // frame of the new one, and each frame is one packet (400 ms at 48 kHz
    // stereo give at least nine).
    const std::vector<int> all = after;
    size_t old = 0;
    while (old < frames.size() && frames[old].size() == 1920u) ++old;
    frames.erase(frames.begin(), frames.begin() + std::ptrdiff_t(old));
    ASSERT_GE(frames.size(), 9u);
    for (size_t f = 0; f < frames.size(); ++f) {
        ASSERT_EQ(frames[f].size(), 7680u) << "frame " << f;
        const int16_t* s = reinterpret_cast<const int16_t*>(frames[f].data());
        for (size_t i = 1; i < 3840; ++i) ASSERT_EQ(s[i], int16_t(s[i - 1] + 1)) << "frame " << f << " sample " << i;
    }
    ASSERT_EQ(all.size(), frames.size() + old);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], before.back() + 40 * int(i + 1));
}

TEST_F(CaptureObject, UnusableFormatsKeepThePreviousOne) {
    AudioCodecInfo stereo;
    stereo.sampleRate = 48000;
    stereo.channels = 2;
    capture->setCodecInfo(stereo);
    struct Case { int rate, channels, packetTime; } cases[] = {
        {48000, 2, 0}, {48000, 2, -40}, {0, 1, 40}, {-1, 1, 40}, {48000, 3, 40}, {48000, 0, 40}, {2000000000, 2, 40},
        {24000, 1, 1001}, {24000, 1, 2147483647}, {400000000, 1, 40},
    };
    for (const Case& c : cases) {
        AudioCodecInfo bad;
        bad.sampleRate = c.rate;
        bad.channels = c.channels;
        bad.packetTime = c.packetTime;
        Logger::Capture log;
        capture->setCodecInfo(bad);
        EXPECT_TRUE(log.contains("capture_format_refused"));
        EXPECT_EQ(impl->getCodecInfo(), stereo);
    }
    EXPECT_EQ(impl->getCapturer().getBufferBytes(), 23040);
    EXPECT_EQ(impl->getProcessor().getFrameBytes(), 7680);
}

// A run stopped in the middle of a frame must not shift the frames of the
// next one (here also a change from mono to stereo).
TEST_F(CaptureObject, ANewRunStartsWithAWholeFrame) {
    auto recorder = std::make_shared<FrameRecorder>();
    capture->addFilter(recorder);
    AudioCodecInfo fifty;
    fifty.packetTime = 50;  // 2400-byte frames, read 2880 bytes at a time
    capture->setCodecInfo(fifty);
    ASSERT_TRUE(startAndRun(0, 60));
    ASSERT_EQ(recorder->frames.size(), 1u);
    EXPECT_EQ(impl->getProcessor().bufferedBytes(), 480);
    stop();
    AudioCodecInfo stereo;
    stereo.sampleRate = 48000;
    stereo.channels = 2;
    capture->setCodecInfo(stereo);
    recorder->frames.clear();
    ASSERT_TRUE(startAndRun(0, 200));
    stop();
    ASSERT_GE(recorder->frames.size(), 4u);
    for (size_t f = 0; f < recorder->frames.size(); ++f) {
        ASSERT_EQ(recorder->frames[f].size(), 7680u);
        const int16_t* s = reinterpret_cast<const int16_t*>(recorder->frames[f].data());
        EXPECT_EQ(s[0], int16_t(f * 3840)) << "frame " << f;
    }
    capture->removeFilter(recorder);
}
