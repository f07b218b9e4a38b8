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

using CaptureTest::format;

// The formats of a Speex stream, mono and stereo; Opus has one format only.
const AudioCodecInfo kSpeexMono = format(16000, 1, 0, 40);
const AudioCodecInfo kSpeexStereo = format(16000, 2, 0, 40);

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
    capture->setCodecInfo(kSpeexMono);
    ASSERT_TRUE(startAndRun(1000, 200));
    const std::vector<int> before = timestamps(handler.take());
    ASSERT_EQ(before, series(1040, 40, 5));
    recorder->frames.clear();
    CaptureTest::whileTicking([&] { capture->setCodecInfo(kSpeexStereo); });
    ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
    ASSERT_TRUE(kivsim::Clock::advance(400));
    const std::vector<int> after = timestamps(handler.take());
    std::vector<std::vector<char>> frames = recorder->frames;
    EXPECT_TRUE(capture->isCapturing());
    stop();
    capture->removeFilter(recorder);

    EXPECT_EQ(impl->getCapturer().getFormat().nChannels, 2);
    EXPECT_EQ(impl->getCapturer().getFormat().nSamplesPerSec, 16000u);
    EXPECT_EQ(impl->getProcessor().speexFilter()->getSampleRate(), 16000);
    EXPECT_EQ(impl->getProcessor().speexFilter()->getChannels(), 2);
    EXPECT_EQ(impl->getProcessor().webRtcFilter()->getSampleRate(), 16000);
    // While the change was on its way (time runs on meanwhile) the old road
    // went on with frames of the old format; every frame after is a whole 40 ms
    // frame of the new one, and each frame is one packet (400 ms give at
    // least nine).
    const std::vector<int> all = after;
    size_t old = 0;
    while (old < frames.size() && frames[old].size() == 1280u) ++old;
    frames.erase(frames.begin(), frames.begin() + std::ptrdiff_t(old));
    ASSERT_GE(frames.size(), 9u);
    for (size_t f = 0; f < frames.size(); ++f) {
        ASSERT_EQ(frames[f].size(), 2560u) << "frame " << f;
        const int16_t* s = reinterpret_cast<const int16_t*>(frames[f].data());
        for (size_t i = 1; i < 1280; ++i) ASSERT_EQ(s[i], int16_t(s[i - 1] + 1)) << "frame " << f << " sample " << i;
    }
    ASSERT_EQ(all.size(), frames.size() + old);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], before.back() + 40 * int(i + 1));
}

// A device that will not reopen in the new format ends capture, and says so:
// the object never reports a capture that is not running.
TEST_F(CaptureObject, AFailedReopenEndsCapture) {
    capture->setDataHandler(&handler);
    capture->setCodecInfo(kSpeexMono);
    ASSERT_TRUE(startAndRun(0, 200));
    kivsim::FaultRule r;
    r.call = "IDirectSoundCapture8::CreateCaptureBuffer";
    r.result = DSERR_GENERIC;
    r.count = kivsim::FaultRule::kForever;
    kivsim::Faults::add(r);
    Logger::Capture log;
    CaptureTest::whileTicking([&] { capture->setCodecInfo(kSpeexStereo); });
    EXPECT_TRUE(log.contains("KivVoice", "capture_reopen_failed|rate=16000, ch=2, ptime=40"));
    EXPECT_FALSE(capture->isCapturing());
    EXPECT_EQ(capture->getCaptureDuration(), 0);
    EXPECT_EQ(impl->getProcessor().getPacketHandler(), nullptr);
    handler.take();
    ASSERT_TRUE(kivsim::Clock::advance(200));
    EXPECT_TRUE(handler.take().empty());
    kivsim::Faults::clear();
    capture->setDataHandler(&handler);
    ASSERT_TRUE(startAndRun(0, 200));  // the host starts again
    EXPECT_EQ(timestamps(handler.take()), series(40, 40, 5));
}

TEST_F(CaptureObject, UnusableFormatsKeepThePreviousOne) {
    capture->setCodecInfo(kSpeexStereo);
    struct Case { int rate, channels, packetTime; } cases[] = {
        {48000, 2, 0}, {48000, 2, -40}, {0, 1, 40}, {-1, 1, 40}, {48000, 3, 40}, {48000, 0, 40}, {2000000000, 2, 40},
        {24000, 1, 1001}, {24000, 1, 2147483647}, {400000000, 1, 40},
    };
    for (const Case& c : cases) {
        AudioCodecInfo bad;
        bad.sampleRate = c.rate;
        bad.channels = c.channels;
        bad.packetTime = c.packetTime;
        bad.codecType = 0;
        Logger::Capture log;
        capture->setCodecInfo(bad);
        EXPECT_TRUE(log.contains("capture_format_refused"));
        EXPECT_EQ(impl->getCodecInfo(), kSpeexStereo);
    }
    EXPECT_EQ(impl->getCapturer().getBufferBytes(), 7680);
    EXPECT_EQ(impl->getProcessor().getFrameBytes(), 2560);
}

// Each encoder runs one format and converts nothing: any other format is
// refused (it would give no packets, or audio at the wrong pace), start then
// fails, and every format an encoder takes gives a packet per 40 ms.
TEST_F(CaptureObject, FormatsTheEncoderCannotServeAreRefused) {
    struct Case { AudioCodecInfo first, f; bool taken; } cases[] = {
        {AudioCodecInfo(), format(24000, 1, 1, 40), true},    {AudioCodecInfo(), format(24000, 1, 1, 20), false},
        {AudioCodecInfo(), format(24000, 1, 1, 7), false},    {AudioCodecInfo(), format(24000, 1, 1, 60), false},
        {AudioCodecInfo(), format(11025, 1, 1, 40), false},   {AudioCodecInfo(), format(48000, 1, 1, 40), false},
        {AudioCodecInfo(), format(24000, 2, 1, 40), false},   {AudioCodecInfo(), format(16000, 1, 1, 40), false},
        {kSpeexMono, kSpeexMono, true},                       {kSpeexMono, kSpeexStereo, true},
        {kSpeexMono, format(16000, 1, 0, 20), false},         {kSpeexMono, format(16000, 1, 0, 80), false},
        {kSpeexMono, format(32000, 1, 0, 40), false},         {kSpeexMono, format(8000, 1, 0, 40), false},
        {kSpeexMono, format(48000, 2, 0, 40), false},
        // The encoder made by the first format stays: the other codec's format is refused.
        {kSpeexMono, format(24000, 1, 1, 40), false},         {AudioCodecInfo(), kSpeexMono, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.f.codecType) + " " + std::to_string(c.f.sampleRate) + " Hz " +
                     std::to_string(c.f.channels) + " ch " + std::to_string(c.f.packetTime) + " ms");
        KivAudioCapture object;
        Handler packets;
        object.setCodecInfo(c.first);
        Logger::Capture log;
        object.setCodecInfo(c.f);
        EXPECT_EQ(log.contains("KivVoice", "capture_format_refused|by=capture_object, reason=encoder"), !c.taken);
        EXPECT_EQ(object.getCodecInfo(), c.taken ? c.f : c.first);
        object.setDataHandler(&packets);
        const bool started = object.start(0);
        EXPECT_EQ(started, c.taken);
        EXPECT_EQ(object.isCapturing(), c.taken);
        if (!c.taken) {
            EXPECT_TRUE(log.contains("KivVoice", "capture_start_refused|reason=format_refused"));
            continue;
        }
        ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
        ASSERT_TRUE(kivsim::Clock::advance(200));
        object.getCapturer().requestStop();
        kivsim::Clock::waitIdle();
        CaptureTest::whileTicking([&] { object.stop(); });
        EXPECT_EQ(timestamps(packets.take()), series(40, 40, 5));
    }
}

// A run stopped in the middle of a frame must not shift the frames of the
// next one (here also a change from mono to stereo).
TEST_F(CaptureObject, ANewRunStartsWithAWholeFrame) {
    // Refused notifications make the thread poll, so it reads less than a
    // frame at a time and a stop can fall in the middle of a frame.
    kivsim::FaultRule polling;
    polling.call = "IDirectSoundNotify::SetNotificationPositions";
    polling.result = DSERR_INVALIDPARAM;
    polling.count = kivsim::FaultRule::kForever;
    kivsim::Faults::add(polling);
    auto recorder = std::make_shared<FrameRecorder>();
    capture->addFilter(recorder);
    capture->setCodecInfo(kSpeexMono);
    ASSERT_TRUE(startAndRun(0, 60));
    ASSERT_EQ(recorder->frames.size(), 1u);
    EXPECT_GT(impl->getProcessor().bufferedBytes(), 0);
    EXPECT_LT(impl->getProcessor().bufferedBytes(), 1280);
    stop();
    capture->setCodecInfo(kSpeexStereo);
    recorder->frames.clear();
    ASSERT_TRUE(startAndRun(0, 200));
    stop();
    ASSERT_GE(recorder->frames.size(), 4u);
    for (size_t f = 0; f < recorder->frames.size(); ++f) {
        ASSERT_EQ(recorder->frames[f].size(), 2560u);
        const int16_t* s = reinterpret_cast<const int16_t*>(recorder->frames[f].data());
        EXPECT_EQ(s[0], int16_t(f * 1280)) << "frame " << f;
    }
    capture->removeFilter(recorder);
}
