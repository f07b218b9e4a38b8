/*
 * These tests run MicAudioCapturer against a simulated DirectSound device and a virtual clock, and
 * check which bytes its capture thread delivers. The device plays a counting stream, in which each
 * sample is one more than the last, so a lost, repeated or shifted byte shows up as a wrong value.
 * A collector gathers the stream under a lock, because the capture thread writes it while the test
 * thread may read it. A run opens the capturer, waits for its thread, moves virtual time on and
 * closes again, so byte counts follow from the format and the time. Faults set before the open
 * steer the capturer into its polling, fallback and failure paths.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "audio/capture/CaptureTestSupport.h"
#include "audio/capture/MicAudioCapturer.h"
#include "kivhost/Logger.h"
#include "kivsim/clock.h"
#include "kivsim/com.h"
#include "kivsim/devices.h"
#include "kivsim/faults.h"

using namespace KivVoice;

namespace {

// Collects what the capture thread pushes.
class Collector : public IVoiceDataHandler {
public:
    void pushData(const void* pcm, int bytes) override {
        std::lock_guard<std::mutex> lock(m);
        const char* p = static_cast<const char*>(pcm);
        // Pushes are joined end to end without marking their borders, so the later check covers
        // the seams between reads as well as the samples inside them.
        data.insert(data.end(), p, p + bytes);
        ++pushes;
    }
    void processData() override {
        std::lock_guard<std::mutex> lock(m);
        ++processes;
    }
    void setTimestamp(int) override {}
    int getTimestamp() override { return 0; }

    size_t bytes() {
        std::lock_guard<std::mutex> lock(m);
        return data.size();
    }
    // Whether the collected bytes are exactly the start of the counting stream.
    ::testing::AssertionResult isCountingPrefix() {
        std::lock_guard<std::mutex> lock(m);
        // Half a sample at the end means a read was not cut on a 16-bit border.
        if (data.size() % 2) return ::testing::AssertionFailure() << "odd byte count " << data.size();
        const int16_t* s = reinterpret_cast<const int16_t*>(data.data());
        // The expected value wraps with the 16-bit sample: k = 32768 must read as -32768. A second
        // of 48000 Hz stereo has 96000 samples, so long runs pass this point.
        for (size_t k = 0; k < data.size() / 2; ++k)
            if (s[k] != int16_t(k))
                return ::testing::AssertionFailure() << "sample " << k << " is " << s[k] << " of " << data.size() / 2;
        return ::testing::AssertionSuccess();
    }

    std::mutex m;
    std::vector<char> data;
    // The counters are read without the lock, which holds only because the tests look at them
    // after run() has closed the capturer and its thread has ended.
    int pushes = 0;
    int processes = 0;
};

WAVEFORMATEX pcmFormat(int rate, int channels) {
    WAVEFORMATEX f = {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = WORD(channels);
    f.nSamplesPerSec = DWORD(rate);
    f.wBitsPerSample = 16;
    f.nBlockAlign = WORD(channels * 2);
    f.nAvgBytesPerSec = DWORD(rate * channels * 2);
    return f;
}

// Configures the capturer as the capture object does for a format.
void configure(MicAudioCapturer& c, int rate, int channels, int packetTime) {
    WAVEFORMATEX f = pcmFormat(rate, channels);
    // The buffer holds 120 ms, and the last argument counts one notification per packet plus one
    // for the stop. For 24000 Hz mono at 40 ms that is 48000 * 120 / 1000 = 5760 bytes and 120 /
    // 40 + 1 = 4 notifications. The packet time must not be zero, as it is a divisor here.
    c.setFormat(f, packetTime, int32_t(f.nAvgBytesPerSec * 120 / 1000), 120 / packetTime + 1);
}

class CaptureThread : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::Clock::useSimulated();
        kivsim::Devices::reset();
        kivsim::Faults::clear();
        mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
        kivsim::Devices::setSource(mic, kivsim::makeCountingSource());
        capturer.setDataHandler(&collector);
    }
    void TearDown() override {
        // This comes before the return to real time, because closing relies on advancing the
        // virtual clock. It also ends a thread left running when an assertion cut a run short;
        // after a normal run it is a second close, which must do no harm.
        close();
        kivsim::Faults::clear();
        kivsim::Clock::useRealTime();
    }
    // Opens, runs `ms` of virtual time and closes.
    void run(uint32_t ms) {
        // A failed ASSERT here leaves only this helper, not the test that called it, and skips the
        // close below.
        ASSERT_TRUE(capturer.open());
        // Time must not move before the new thread takes part in the clock, or the byte counts
        // would depend on how fast it started.
        ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
        ASSERT_TRUE(kivsim::Clock::advance(ms));
        close();
    }
    // Stop first, so that no virtual time passes before the thread is told;
    // then close while time moves on for a thread that sleeps.
    void close() {
        capturer.requestStop();
        kivsim::Clock::waitIdle();
        CaptureTest::whileTicking([&] { capturer.close(); });
    }

    GUID mic;
    // Declared before the capturer, so it is destroyed after it and the handler pointer stays
    // valid for the capturer's whole life.
    Collector collector;
    MicAudioCapturer capturer;
};

}  // namespace

// The notification positions of the worked formats, and that every format
// captures the stream exactly (wrap included) over a second.
TEST_F(CaptureThread, NotificationPositionsAndExactCapture) {
    const DWORD STOP = DSBPN_OFFSETSTOP;
    struct Case {
        int rate, channels, packetTime;
        // Each offset is the last byte of its interval: 40 ms of 24000 Hz mono are 1920 bytes,
        // hence 1919, 3839 and 5759. The stop entry comes last.
        std::vector<DWORD> offsets;
    } cases[] = {
        {24000, 1, 40, {1919, 3839, 5759, STOP}},
        {24000, 1, 20, {959, 1919, 2879, 3839, 4799, 5759, STOP}},
        {16000, 1, 30, {959, 1919, 2879, 3839, STOP}},
        // One position would wake the thread only when the read position is
        // back at the last read offset: two positions at least.
        {24000, 1, 100, {2879, 5759, STOP}},
        {24000, 1, 200, {2879, 5759, STOP}},
        {48000, 2, 40, {7679, 15359, 23039, STOP}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels) + "/" + std::to_string(c.packetTime));
        // The prefix check starts at sample 0, so each format needs a new stream and an empty
        // collector.
        kivsim::Devices::setSource(mic, kivsim::makeCountingSource());
        Collector fresh;
        capturer.setDataHandler(&fresh);
        configure(capturer, c.rate, c.channels, c.packetTime);
        run(1000);
        EXPECT_TRUE(capturer.notificationsAccepted());
        EXPECT_EQ(capturer.notificationOffsets(), c.offsets);
        EXPECT_TRUE(fresh.isCountingPrefix());
        // All but the last notification interval has arrived.
        const size_t perSecond = size_t(c.rate) * size_t(c.channels) * 2;
        // The stop entry is not a position, hence the - 1. For 24000 Hz mono at 100 ms this gives
        // 5760 / 2 = 2880 bytes; 16 such intervals fit into the second, so 46080 bytes arrive and
        // the bound still holds.
        const size_t interval = (perSecond * 120 / 1000) / (c.offsets.size() - 1);
        EXPECT_GE(fresh.bytes() + interval, perSecond);
        EXPECT_LE(fresh.bytes(), perSecond);  // nothing read after the stop
        EXPECT_GE(fresh.processes, 1);
        EXPECT_LE(fresh.processes, fresh.pushes);
    }
}

TEST_F(CaptureThread, ShortPacketTimesStayWithinOneWait) {
    configure(capturer, 24000, 1, 1);  // 121 positions asked for
    run(300);
    // 120 / 1 + 1 = 121 is more than one Windows wait call can take (MAXIMUM_WAIT_OBJECTS is 64),
    // so the capturer cuts the list to its own limit, the stop entry included.
    EXPECT_EQ(capturer.notificationOffsets().size(), size_t(MicAudioCapturer::kMaxEvents));
    EXPECT_TRUE(capturer.notificationsAccepted());
    EXPECT_TRUE(collector.isCountingPrefix());
    // Up to one full buffer may be outstanding at the stop: 14400 - 5760 = 8640 bytes.
    EXPECT_GE(collector.bytes(), size_t(48000 * 300 / 1000 - 5760));
}

TEST_F(CaptureThread, StopEventEndsTheThreadAndCleansUp) {
    configure(capturer, 24000, 1, 40);
    {
        // Closing a capturer that was never opened must log nothing. The inner scope ends this log
        // before the next one begins.
        Logger::Capture log;
        MicAudioCapturer never;
        never.close();
        EXPECT_TRUE(log.lines().empty());
    }
    Logger::Capture log;
    ASSERT_TRUE(capturer.open());
    EXPECT_TRUE(log.contains("MediaEngine", "Sound Capture: Channel=1 SampleRate:24000"));
    ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
    ASSERT_TRUE(kivsim::Clock::advance(200));
    close();
    std::vector<std::string> texts;
    for (const Logger::Line& l : log.lines()) texts.push_back(l.text);
    // A text that is not found gets the index texts.size(). The checks against the size and the
    // chain of comparisons together therefore prove that all three lines exist, as well as their
    // order: the thread ends, then the buffer goes, then the device.
    auto at = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
    ASSERT_LT(at("Stop capture ,Exit Thread!"), long(texts.size()));
    EXPECT_LT(at("Stop capture ,Exit Thread!"), at("capture_buffer_clean_up"));
    EXPECT_LT(at("capture_buffer_clean_up"), at("capture_dsound_clean_up"));
    EXPECT_LT(at("capture_dsound_clean_up"), long(texts.size()));
    EXPECT_TRUE(collector.isCountingPrefix());
    EXPECT_EQ(collector.bytes(), 9600u);  // five 40 ms regions
}

TEST_F(CaptureThread, PollsWhenNotificationsAreRefused) {
    kivsim::FaultRule r;
    r.call = "IDirectSoundNotify::SetNotificationPositions";
    r.result = DSERR_INVALIDPARAM;
    kivsim::Faults::add(r);
    configure(capturer, 24000, 1, 40);
    Logger::Capture log;
    run(1000);
    EXPECT_FALSE(capturer.notificationsAccepted());
    // This line belongs to the stop event, which the polling loop does not report.
    EXPECT_FALSE(log.contains("Stop capture ,Exit Thread!"));
    EXPECT_TRUE(collector.isCountingPrefix());
    EXPECT_GE(collector.bytes(), 48000u - 960u);  // within one 10 ms chunk
}

// Failed position reads, locks and unlocks skip a turn; no byte is lost or
// read twice.
TEST_F(CaptureThread, FailuresOfPositionLockAndUnlockLoseNothing) {
    struct Case {
        const char* call;
        bool polling;
    } cases[] = {
        {"IDirectSoundCaptureBuffer::GetCurrentPosition", false},
        {"IDirectSoundCaptureBuffer::Lock", false},
        {"IDirectSoundCaptureBuffer::Unlock", false},
        {"IDirectSoundCaptureBuffer::GetCurrentPosition", true},
        {"IDirectSoundCaptureBuffer::Lock", true},
        {"IDirectSoundCaptureBuffer::Unlock", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + (c.polling ? " polling" : ""));
        kivsim::Faults::clear();
        kivsim::Devices::setSource(mic, kivsim::makeCountingSource());
        // Refused notification positions switch the capturer to polling, so each failure is tried
        // on both ways of reading.
        if (c.polling) {
            kivsim::FaultRule p;
            p.call = "IDirectSoundNotify::SetNotificationPositions";
            kivsim::Faults::add(p);
        }
        kivsim::FaultRule r;
        r.call = c.call;
        r.result = DSERR_INVALIDCALL;
        r.skip = 2;
        // With notifications a failed turn leaves its region to the next
        // wake; two failures in a row would leave a whole 120 ms lap.
        r.count = c.polling || std::string(c.call).find("Unlock") != std::string::npos ? 3 : 1;
        const int id = kivsim::Faults::add(r);
        Collector fresh;
        capturer.setDataHandler(&fresh);
        configure(capturer, 24000, 1, 40);
        Logger::Capture log;
        run(1000);
        // Without this check a fault that never fired would let the case pass untested.
        EXPECT_EQ(kivsim::Faults::fired(id), r.count);
        EXPECT_TRUE(fresh.isCountingPrefix());
        // With notifications the last 40 ms region (1920 bytes) may still be missing at the stop;
        // polling reads in smaller steps and gets the tighter bound.
        EXPECT_GE(fresh.bytes(), c.polling ? 48000u - 960u : 48000u - 1920u);
        if (std::string(c.call).find("Unlock") != std::string::npos) {
            EXPECT_EQ(log.count("capture_buffer_unlock|err="), 3u);
        }
        kivsim::Faults::clear();
    }
}

TEST_F(CaptureThread, DeviceFallbackAndOpenFailures) {
    configure(capturer, 24000, 1, 40);
    {
        // An unknown device falls back to the default one.
        const GUID unknown = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
        capturer.setDevice(unknown);
        Logger::Capture log;
        // Clears the call counts so that the 2 below covers this run alone: one attempt with the
        // unknown device, one with the default.
        kivsim::Faults::resetCounts();
        run(200);
        EXPECT_EQ(kivsim::Faults::calls("DirectSoundCaptureCreate8"), 2u);
        // That message is for an open that fails altogether, not for one rescued by the fallback.
        EXPECT_FALSE(log.contains("direct_sound_capture_create"));
        EXPECT_TRUE(log.contains(
            "KivVoice", "capture_device_not_found|device={12345678-0001-0002-0102-030405060708}, err="));
        EXPECT_TRUE(log.contains("fallback=default"));
        EXPECT_TRUE(collector.isCountingPrefix());
        EXPECT_EQ(collector.bytes(), 9600u);
    }
    struct Case {
        const char* what;
        const char* call;
        bool nullObject;
        const char* line;  // null: no line
    } cases[] = {
        {"no device at all", nullptr, false, "direct_sound_capture_create|err="},
        {"created without an object", "DirectSoundCaptureCreate8", true, "direct_sound_capture_create_no_device"},
        {"buffer refused", "IDirectSoundCapture8::CreateCaptureBuffer", false, "create_capture_buffer|err="},
        {"buffer answered with a success code", "IDirectSoundCapture8::CreateCaptureBuffer", false,
         "create_capture_buffer|err="},
        {"no notify interface", "IDirectSoundCaptureBuffer::QueryInterface", false, nullptr},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        kivsim::Faults::clear();
        // The first case removes every device, so the cases after it need them back.
        kivsim::Devices::reset();
        capturer.setDevice(DSDEVID_DefaultCapture);
        if (!c.call) {
            kivsim::Devices::clear();
        } else {
            kivsim::FaultRule r;
            r.call = c.call;
            // S_FALSE passes a SUCCEEDED() test, yet open() must still fail. The index is tied to
            // the table order: a row added above the fourth moves this case.
            r.result = i == 3 ? S_FALSE : DSERR_GENERIC;
            if (c.nullObject) r.result = S_OK;
            r.nullObject = c.nullObject;
            // A single failure could be hidden by a second attempt inside open().
            r.count = kivsim::FaultRule::kForever;
            kivsim::Faults::add(r);
        }
        Logger::Capture log;
        EXPECT_FALSE(capturer.open());
        if (c.line) {
            EXPECT_TRUE(log.contains("KivVoice", c.line));
        }
        close();  // releases whatever the failed open left
        // An open can fail half way, for instance with the device object made but the buffer
        // refused, and close() must release that part too although no capture ever ran.
        EXPECT_EQ(kivsim::Com::liveObjects(), 0);
    }
}
