// The DirectSound output and its play loop over the virtual sound system:
// buffer sizes per format, every creation step failing cleanly, the stream
// arriving bit-exact through many buffer wraps, stalls, buffer loss, stop.
#include "audio/render/DirectSoundOutput.h"
#include "audio/render/RenderThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "PlaybackHarness.h"
#include "audio/dsp/PlaybackBuffer.h"
#include "kivhost/Logger.h"
#include "kivsim/com.h"
#include "kivwin/windows.h"

using KivVoice::AudioCodecInfo;
using KivVoice::AudioRendererManager;
using KivVoice::DirectSoundRenderer;
using playtest::SimScope;
using playtest::blockBytes;
using playtest::fmt;

namespace {

// Opens the output at f and starts the play thread; returns once it runs.
void startPlaying(AudioRendererManager& manager, const AudioCodecInfo& f) {
    ASSERT_TRUE(manager.getOutput()->setFormat(f));
    ASSERT_TRUE(manager.getOutput()->createBuffer());
    manager.startPlayThread();
    ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
}

// ---------------------------------------------------------------------------
// Sizes per format.

struct SizeCase {
    int rate, channels;
    int32_t bufferBytes;
    uint32_t aheadBytes;
};

class OutputSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(OutputSizes, BufferAndWriteAheadFollowTheFormat) {
    const SizeCase c = GetParam();
    SimScope sim;
    DirectSoundRenderer out;
    ASSERT_TRUE(out.setFormat(fmt(c.rate, c.channels)));
    ASSERT_TRUE(out.createBuffer());
    EXPECT_EQ(c.bufferBytes, out.getBufferBytes());
    // 45 ms in whole sample frames.
    EXPECT_EQ(c.aheadBytes, out.writeAheadBytes());
    EXPECT_EQ(0u, out.writeAheadBytes() % (2u * c.channels));
    EXPECT_EQ(static_cast<DWORD>(c.rate * c.channels * 2), out.getWaveFormat().nAvgBytesPerSec);
    out.releaseBuffer();
    const kivsim::DeviceStats st = kivsim::Devices::stats(sim.speakers);
    EXPECT_EQ(0, st.liveBuffers);
    EXPECT_EQ(0, st.liveObjects);
}

INSTANTIATE_TEST_SUITE_P(Formats, OutputSizes,
                         ::testing::Values(SizeCase{24000, 1, 16384, 2160}, SizeCase{48000, 2, 65536, 8640},
                                           SizeCase{44100, 1, 32768, 3968}, SizeCase{44100, 2, 65536, 7936},
                                           SizeCase{16000, 1, 16384, 1440}, SizeCase{8000, 1, 8192, 720},
                                           SizeCase{22050, 1, 16384, 1984}));

TEST(OutputFormat, UnusableFormatsAreRefusedAndTheOldOneKept) {
    DirectSoundRenderer out;
    ASSERT_TRUE(out.setFormat(fmt(24000, 1)));
    Logger::Capture log;
    for (const AudioCodecInfo& bad : {fmt(0, 1), fmt(-8000, 1), fmt(24000, 0), fmt(24000, 3), fmt(24000, 1, 0),
                                      fmt(24000, 1, -40), fmt(24000, 1, 1001), fmt(48000, 2, 2147483647)}) {
        EXPECT_FALSE(out.setFormat(bad));
    }
    EXPECT_EQ(8u, log.count("render_bad_format"));
    EXPECT_EQ(1, out.getChannels());
    EXPECT_EQ(24000u, out.getWaveFormat().nSamplesPerSec);
}

// ---------------------------------------------------------------------------
// Creation: the steps in order; a failure at any of them leaves nothing made,
// and the play loop then returns at once.

struct StepCase {
    std::string name;
    std::string call;       // the call that fails
    uint64_t skip;          // calls of it that pass first
    uint64_t count;         // failures
    std::string logLine;    // logged ("" for none)
    std::string notCalled;  // the next step, which must not run
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class CreationFailure : public ::testing::TestWithParam<StepCase> {};

TEST_P(CreationFailure, LeavesNothingHalfMadeAndStopsCleanly) {
    const StepCase c = GetParam();
    SimScope sim;
    playtest::EmptyProvider provider;
    AudioRendererManager manager(&provider, new DirectSoundRenderer());
    DirectSoundRenderer* out = manager.getOutput();
    ASSERT_TRUE(out->setFormat(fmt(24000, 1)));

    kivsim::FaultRule rule;
    rule.call = c.call;
    rule.result = c.call == "CreateEvent" ? E_FAIL : DSERR_GENERIC;
    rule.skip = c.skip;
    rule.count = c.count;
    const int id = kivsim::Faults::add(rule);
    Logger::Capture log;
    EXPECT_FALSE(out->createBuffer());
    EXPECT_EQ(c.count, kivsim::Faults::fired(id));
    if (!c.logLine.empty()) {
        EXPECT_TRUE(log.contains(c.logLine));
    }
    EXPECT_EQ(0u, kivsim::Faults::calls(c.notCalled)) << c.notCalled;
    EXPECT_FALSE(out->hasBuffer());
    kivsim::DeviceStats st = kivsim::Devices::stats(sim.speakers);
    EXPECT_EQ(0, st.liveBuffers);
    EXPECT_EQ(0, st.liveObjects);

    // The loop has nothing to play: the thread ends by itself and stop returns.
    manager.startPlayThread();
    playtest::whileAdvancing([&]() { manager.stopPlayThread(); });
    EXPECT_FALSE(manager.hasThread());
    EXPECT_EQ(0u, provider.pulls.load());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CreationFailure,
    ::testing::Values(
        StepCase{"device", "DirectSoundCreate8", 0, 2, "render_create_ds", "IDirectSound8::SetCooperativeLevel"},
        StepCase{"cooperative_level", "IDirectSound8::SetCooperativeLevel", 0, 1, "", "IDirectSound8::CreateSoundBuffer"},
        StepCase{"primary_buffer", "IDirectSound8::CreateSoundBuffer", 0, 1, "", "IDirectSoundBuffer::SetFormat"},
        StepCase{"primary_format", "IDirectSoundBuffer::SetFormat", 0, 1, "set_wf_error", "IDirectSoundBuffer::Lock"},
        StepCase{"secondary_buffer", "IDirectSound8::CreateSoundBuffer", 1, 1, "create_ds_buf", "IDirectSoundBuffer::Lock"},
        StepCase{"zero_lock", "IDirectSoundBuffer::Lock", 0, 1, "", "IDirectSoundBuffer::Unlock"},
        StepCase{"zero_unlock", "IDirectSoundBuffer::Unlock", 0, 1, "", "IDirectSoundBuffer::SetCurrentPosition"},
        StepCase{"event", "CreateEvent", 4, 1, "", "IDirectSoundNotify::SetNotificationPositions"},
        StepCase{"notify_interface", "IDirectSoundBuffer::QueryInterface", 0, 1, "sbuf_set_noti",
                 "IDirectSoundNotify::SetNotificationPositions"},
        StepCase{"notify_positions", "IDirectSoundNotify::SetNotificationPositions", 0, 1, "sbuf_set_noti",
                 "IDirectSoundBuffer::Play"}),
    [](const ::testing::TestParamInfo<StepCase>& i) { return i.param.name; });

TEST(OutputCreation, UnknownDeviceFallsBackToTheDefault) {
    SimScope sim;
    DirectSoundRenderer out;
    ASSERT_TRUE(out.setFormat(fmt(24000, 1)));
    const GUID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    out.setDevice(unknown);
    Logger::Capture log;
    EXPECT_TRUE(out.createBuffer());
    EXPECT_EQ(2u, kivsim::Faults::calls("DirectSoundCreate8"));
    EXPECT_TRUE(log.contains("ds_buf_created"));
    out.releaseBuffer();
    EXPECT_TRUE(log.contains("render_clean_up_buf"));
    EXPECT_TRUE(log.contains("render_clean_up_ds"));
}

TEST(OutputCreation, FailedStartPositionIsLoggedAndCreationGoesOn) {
    SimScope sim;
    DirectSoundRenderer out;
    ASSERT_TRUE(out.setFormat(fmt(24000, 1)));
    kivsim::FaultRule rule;
    rule.call = "IDirectSoundBuffer::SetCurrentPosition";
    rule.result = DSERR_GENERIC;
    kivsim::Faults::add(rule);
    Logger::Capture log;
    EXPECT_TRUE(out.createBuffer());
    EXPECT_TRUE(log.contains("set_sound_play_pos"));
}

// ---------------------------------------------------------------------------
// The stream through many wraps of the buffer.

class BitExact : public ::testing::TestWithParam<AudioCodecInfo> {};

TEST_P(BitExact, CountingStreamPlaysWithoutGapOrRepeat) {
    const AudioCodecInfo f = GetParam();
    SimScope sim;
    playtest::CountingProvider provider(blockBytes(f));
    AudioRendererManager manager(&provider, new DirectSoundRenderer());
    ASSERT_TRUE(manager.getOutput()->setFormat(f));
    ASSERT_TRUE(manager.getOutput()->createBuffer());
    Logger::Capture log;
    manager.startPlayThread();
    ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
    EXPECT_EQ(THREAD_PRIORITY_HIGHEST, kivsim::Clock::priorityLog().back().priority);
    ASSERT_TRUE(kivsim::Clock::advance(10000));  // about 30 laps of the buffer
    // What was played while the loop ran (after it ends the buffer plays on
    // until it is released).
    const std::vector<int16_t> played = sim.played();
    const uint64_t stale = sim.sink->staleBytes();
    playtest::whileAdvancing([&]() { manager.stopPlayThread(); });

    const size_t rate = static_cast<size_t>(f.sampleRate) * f.channels;
    ASSERT_GE(played.size(), rate * 99 / 10);
    size_t where = 0;
    const int64_t run = playtest::countingRunLength(played, where);
    ASSERT_GE(run, 0) << "pattern broken at sample " << where;
    // Everything after the first fill's start-up is the stream.
    EXPECT_GE(static_cast<size_t>(run), played.size() - rate / 10);
    EXPECT_EQ(0u, stale);
    EXPECT_EQ(0u, kivsim::Devices::stats(sim.speakers).lateBytesWritten) << "every fill lands beyond the write cursor";
    EXPECT_TRUE(log.contains("play_thread_created"));
    EXPECT_TRUE(log.contains("thread_exits"));
    EXPECT_FALSE(log.contains("fill_sound_buf"));
}

INSTANTIATE_TEST_SUITE_P(Formats, BitExact,
                         ::testing::Values(fmt(24000, 1), fmt(44100, 1), fmt(44100, 2), fmt(48000, 2),
                                           fmt(16000, 1, 20), fmt(22050, 1, 60)),
                         [](const ::testing::TestParamInfo<AudioCodecInfo>& i) {
                             return std::to_string(i.param.sampleRate) + "_" + std::to_string(i.param.channels) +
                                    "ch_" + std::to_string(i.param.packetTime) + "ms";
                         });

// Blocks of varying length that end in a part of a sample frame: the stray
// bytes must be dropped, or every later sample would be shifted for good.
class RaggedProvider : public KivVoice::IVoiceDataProvider {
public:
    explicit RaggedProvider(size_t align) : align_(align) {}
    bool getData(KivVoice::AudioFramePtr& out) override {
        const size_t frames = 97 + (pulls_ * 131) % 1200;
        const size_t stray = 1 + pulls_ % (align_ - 1);
        ++pulls_;
        out = boost::make_shared<KivVoice::AudioFrame>();
        out->data.assign(frames * align_ + stray, static_cast<char>(0x55));
        int16_t* s = out->samples();
        for (size_t i = 0; i < frames * align_ / 2; ++i) s[i] = static_cast<int16_t>(++next_);
        return true;
    }
    std::atomic<uint64_t> pulls_{0};

private:
    size_t align_;
    int64_t next_ = 0;
};

TEST(PlayLoop, PartialSampleFramesOfABlockAreDropped) {
    for (const AudioCodecInfo& f : {fmt(24000, 1), fmt(48000, 2), fmt(44100, 2)}) {
        SCOPED_TRACE(std::to_string(f.sampleRate) + "/" + std::to_string(f.channels));
        SimScope sim;
        RaggedProvider provider(static_cast<size_t>(f.channels) * 2);
        AudioRendererManager manager(&provider, new DirectSoundRenderer());
        ASSERT_NO_FATAL_FAILURE(startPlaying(manager, f));
        ASSERT_TRUE(kivsim::Clock::advance(3000));
        const std::vector<int16_t> played = sim.played();
        playtest::whileAdvancing([&]() { manager.stopPlayThread(); });

        const size_t rate = static_cast<size_t>(f.sampleRate) * f.channels;
        ASSERT_GT(provider.pulls_.load(), 20u);
        size_t where = 0;
        const int64_t run = playtest::countingRunLength(played, where);
        ASSERT_GE(run, 0) << "pattern broken at sample " << where;
        EXPECT_GE(static_cast<size_t>(run), played.size() - rate / 10);
    }
}

TEST(PlayLoop, WithoutDataTheBufferKeepsReceivingSilence) {
    SimScope sim;
    playtest::EmptyProvider provider;
    AudioRendererManager manager(&provider, new DirectSoundRenderer());
    ASSERT_NO_FATAL_FAILURE(startPlaying(manager, fmt(24000, 1)));
    ASSERT_TRUE(kivsim::Clock::advance(2000));
    const std::vector<int16_t> played = sim.played();
    const uint64_t stale = sim.sink->staleBytes();
    const uint64_t pulls = provider.pulls.load();
    playtest::whileAdvancing([&]() { manager.stopPlayThread(); });
    ASSERT_GE(played.size(), 47000u);
    for (int16_t s : played) ASSERT_EQ(0, s);
    EXPECT_EQ(0u, stale);
    // One pull per 40 ms block of silence written.
    EXPECT_NEAR(2000 / 40, static_cast<double>(pulls), 3);
}

// ---------------------------------------------------------------------------
// Stalls: the wakes inside a window are delayed so that the loop sleeps for
// `gapMs` between two wakes. Beyond 384 ms it re-syncs: the write position
// jumps to 45 ms beyond the write cursor and the stale audio heard lasts as
// long as the gap; below, it writes on from where it was, which the play
// cursor has lapped, and exactly one buffer lap is heard stale. Either way the
// fresh audio continues the stream in whole sample frames.

struct StallCase {
    std::string name;
    int rate;
    uint32_t lateMs;      // each delayed wake comes this much late
    uint32_t count;       // wakes delayed: every one inside the window
    double staleMs;       // stale audio heard
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class Stall : public ::testing::TestWithParam<StallCase> {};

TEST_P(Stall, ResyncsOnlyBeyondTheLimit) {
    const StallCase c = GetParam();
    SimScope sim;
    const AudioCodecInfo f = fmt(c.rate, 1);
    playtest::CountingProvider provider(blockBytes(f));
    AudioRendererManager manager(&provider, new DirectSoundRenderer());
    ASSERT_NO_FATAL_FAILURE(startPlaying(manager, f));
    ASSERT_TRUE(kivsim::Clock::advance(1000));
    ASSERT_EQ(0u, sim.sink->staleBytes());
    ASSERT_TRUE(kivsim::Devices::delayWakes(sim.speakers, c.lateMs, c.count));
    ASSERT_TRUE(kivsim::Clock::advance(2000));
    const std::vector<int16_t> played = sim.played();
    const std::vector<uint8_t> stale = sim.sink->staleFlags();
    playtest::whileAdvancing([&]() { manager.stopPlayThread(); });

    const double staleMs = sim.sink->staleBytes() / 2 * 1000.0 / c.rate;
    (void)staleMs;
    uint64_t staleSamples = 0;
    int16_t last = 0;
    bool started = false;
    for (size_t i = 0; i < played.size(); ++i) {
        if (stale[2 * i] || stale[2 * i + 1]) {
            ++staleSamples;
            continue;
        }
        if (started) {
            ASSERT_EQ(static_cast<int16_t>(last + 1), played[i]) << "fresh audio broken at sample " << i;
        }
        if (played[i] != 0 || started) {
            started = true;
            last = played[i];
        }
    }
    // Within one step of the device's play cursor (10 ms).
    EXPECT_NEAR(c.staleMs, staleSamples * 1000.0 / c.rate, 10.5);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, Stall,
    ::testing::Values(StallCase{"gap400_24k", 24000, 379, 18, 400.0},
                      StallCase{"gap380_24k", 24000, 359, 17, 16384 / 48.0},
                      StallCase{"gap400_44k", 44100, 377, 17, 400.2},
                      StallCase{"gap380_44k", 44100, 357, 16, 32768 / 88.2}),
    [](const ::testing::TestParamInfo<StallCase>& i) { return i.param.name; });

// ---------------------------------------------------------------------------
// Failures during the loop.

// Failed waits: each one pauses briefly and fills as a wake would, so the
// speaker keeps getting the fresh stream (no stale lap) and the loop ends only
// on a stop request. A wait that keeps failing does not spin.
struct FailedWaitCase {
    std::string name;
    uint64_t failures;
};

void PrintTo(const FailedWaitCase& c, std::ostream* os) { *os << c.name; }

class FailedWait : public ::testing::TestWithParam<FailedWaitCase> {};

TEST_P(FailedWait, KeepsTheSpeakerFreshUntilStopped) {
    const FailedWaitCase c = GetParam();
    SimScope sim;
    const AudioCodecInfo f = fmt(24000, 1);
    playtest::CountingProvider provider(blockBytes(f));
    AudioRendererManager manager(&provider, new DirectSoundRenderer());
    kivsim::FaultRule rule;
    rule.call = "WaitForMultipleObjects";
    rule.result = static_cast<HRESULT>(WAIT_FAILED);
    rule.skip = 30;
    rule.count = c.failures;
    const int id = kivsim::Faults::add(rule);
    Logger::Capture log;
    ASSERT_NO_FATAL_FAILURE(startPlaying(manager, f));
    ASSERT_TRUE(kivsim::Clock::advance(3000));
    const std::vector<int16_t> played = sim.played();
    const uint64_t stale = kivsim::Devices::stats(sim.speakers).staleBytesPlayed;
    const uint64_t waits = kivsim::Faults::calls("WaitForMultipleObjects");
    const uint64_t fired = kivsim::Faults::fired(id);
    EXPECT_TRUE(manager.hasThread());
    EXPECT_FALSE(log.contains("thread_exits"));
    playtest::whileAdvancing([&]() { manager.stopPlayThread(); });

    EXPECT_EQ(std::min<uint64_t>(c.failures, waits - 30), fired);
    EXPECT_EQ(1u, log.count("render_wait_failed"));
    EXPECT_TRUE(log.contains("thread_exits"));
    EXPECT_EQ(0u, stale);
    size_t where = 0;
    EXPECT_GE(playtest::countingRunLength(played, where), 24000 * 29 / 10) << "broken at " << where;
    // About one wait per segment or per pause, never a spin.
    EXPECT_LT(waits, 3000u / DirectSoundRenderer::kFailedWaitPauseMs + 30);
}

INSTANTIATE_TEST_SUITE_P(Runs, FailedWait,
                         ::testing::Values(FailedWaitCase{"a_run_of_40", 40},
                                           FailedWaitCase{"forever", kivsim::FaultRule::kForever}),
                         [](const ::testing::TestParamInfo<FailedWaitCase>& i) { return i.param.name; });

// A host thread stops the loop while the clock keeps running in big steps:
// the speaker falls silent at once instead of looping the buffer's last lap
// until the buffer is released.
TEST(PlayLoop, StopFromAnotherThreadWhileTheClockRunsPlaysNoStaleAudio) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        SimScope sim;
        const AudioCodecInfo f = fmt(24000, 1);
        playtest::CountingProvider provider(blockBytes(f));
        AudioRendererManager manager(&provider, new DirectSoundRenderer());
        ASSERT_NO_FATAL_FAILURE(startPlaying(manager, f));
        ASSERT_TRUE(kivsim::Clock::advance(1000));
        ASSERT_EQ(0u, kivsim::Devices::stats(sim.speakers).staleBytesPlayed);
        playtest::whileAdvancing([&]() { manager.stopPlayThread(); }, 400);
        EXPECT_EQ(0u, kivsim::Devices::stats(sim.speakers).staleBytesPlayed);
        EXPECT_EQ(0u, sim.sink->staleBytes());
    }
}

TEST(PlayLoop, FailedCursorReadSkipsTheWake) {
    SimScope sim;
    const AudioCodecInfo f = fmt(24000, 1);
    playtest::CountingProvider provider(blockBytes(f));
    AudioRendererManager manager(&provider, new DirectSoundRenderer());
    ASSERT_TRUE(manager.getOutput()->setFormat(f));
    ASSERT_TRUE(manager.getOutput()->createBuffer());
    kivsim::FaultRule rule;
    rule.call = "IDirectSoundBuffer::GetCurrentPosition";
    rule.result = DSERR_GENERIC;
    rule.skip = 20;
    rule.count = 1;  // one wake: the write-ahead covers it
    const int id = kivsim::Faults::add(rule);
    manager.startPlayThread();
    ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
    ASSERT_TRUE(kivsim::Clock::advance(3000));
    const std::vector<int16_t> played = sim.played();
    playtest::whileAdvancing([&]() { manager.stopPlayThread(); });
    EXPECT_EQ(1u, kivsim::Faults::fired(id));
    size_t where = 0;
    EXPECT_GE(playtest::countingRunLength(played, where), 24000 * 29 / 10) << "broken at " << where;
}

// ---------------------------------------------------------------------------
// Buffer loss.

TEST(PlayLoop, LostBufferIsRestoredAndPlayingResumes) {
    SimScope sim;
    const AudioCodecInfo f = fmt(24000, 1);
    playtest::CountingProvider provider(blockBytes(f));
    AudioRendererManager manager(&provider, new DirectSoundRenderer());
    ASSERT_TRUE(manager.getOutput()->setFormat(f));
    ASSERT_TRUE(manager.getOutput()->createBuffer());
    Logger::Capture log;
    manager.startPlayThread();
    ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
    ASSERT_TRUE(kivsim::Clock::advance(1000));
    const uint64_t playsBefore = kivsim::Faults::calls("IDirectSoundBuffer::Play");
    ASSERT_TRUE(kivsim::Devices::loseBuffers(sim.speakers, 3));  // three failed restores first
    ASSERT_TRUE(kivsim::Clock::advance(1000));
    // A lost buffer sets no notification: the loop finds it on a timed-out
    // wait. A restored buffer has stopped playing (the virtual device plays
    // on through the loss, so the audio below alone would not show this).
    EXPECT_EQ(playsBefore + 1, kivsim::Faults::calls("IDirectSoundBuffer::Play"));
    const uint64_t lostAfterRestore = kivsim::Devices::stats(sim.speakers).lostBytesPlayed;
    const size_t before = sim.sink->size();
    ASSERT_TRUE(kivsim::Clock::advance(2000));
    const std::vector<int16_t> played = sim.played();
    const std::vector<uint8_t> stale = sim.sink->staleFlags();
    playtest::whileAdvancing([&]() { manager.stopPlayThread(); });

    EXPECT_EQ(1u, log.count("buff_lost"));
    EXPECT_GT(lostAfterRestore, 0u);
    EXPECT_EQ(lostAfterRestore, kivsim::Devices::stats(sim.speakers).lostBytesPlayed);
    // The last two seconds are the stream again, fresh and without a break.
    ASSERT_GE(played.size(), before / 2 + 47000);
    for (size_t i = before / 2 + 1; i < played.size(); ++i) {
        ASSERT_FALSE(stale[2 * i]) << i;
        ASSERT_EQ(static_cast<int16_t>(played[i - 1] + 1), played[i]) << "broken at sample " << i;
    }
}

TEST(PlayLoop, StopWhileTheBufferStaysLostEndsTheRetries) {
    SimScope sim;
    playtest::EmptyProvider provider;
    AudioRendererManager manager(&provider, new DirectSoundRenderer());
    ASSERT_TRUE(manager.getOutput()->setFormat(fmt(24000, 1)));
    ASSERT_TRUE(manager.getOutput()->createBuffer());
    Logger::Capture log;
    manager.startPlayThread();
    ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
    ASSERT_TRUE(kivsim::Clock::advance(500));
    ASSERT_TRUE(kivsim::Devices::loseBuffers(sim.speakers, 1 << 30));
    ASSERT_TRUE(kivsim::Clock::advance(500));
    const uint64_t restores = kivsim::Faults::calls("IDirectSoundBuffer::Restore");
    EXPECT_GE(restores, 20u);  // retried every 20 ms
    playtest::whileAdvancing([&]() { manager.stopPlayThread(); });
    EXPECT_FALSE(manager.hasThread());
    EXPECT_TRUE(log.contains("thread_exits"));
    EXPECT_FALSE(log.contains("buff_lost"));
    EXPECT_FALSE(manager.getOutput()->hasBuffer());
}

// The system stops the buffer when its device goes away, and sets the stop
// event as it does: that is no stop request. The loop stays, polling the
// silent device at a few segments a wait (never spinning), until the owner
// stops it.
TEST(PlayLoop, SystemStoppingTheBufferIsNoStopRequest) {
    SimScope sim;
    playtest::EmptyProvider provider;
    AudioRendererManager manager(&provider, new DirectSoundRenderer());
    Logger::Capture log;
    ASSERT_NO_FATAL_FAILURE(startPlaying(manager, fmt(24000, 1)));
    ASSERT_TRUE(kivsim::Clock::advance(500));
    ASSERT_TRUE(kivsim::Devices::setState(sim.speakers, kivsim::kDeviceUnplugged));
    const uint64_t waitsBefore = kivsim::Faults::calls("WaitForMultipleObjects");
    ASSERT_TRUE(kivsim::Clock::advance(3000));
    const uint64_t waits = kivsim::Faults::calls("WaitForMultipleObjects") - waitsBefore;
    EXPECT_TRUE(manager.hasThread());
    EXPECT_FALSE(log.contains("thread_exits"));
    const uint64_t limitMs = DirectSoundRenderer::kWaitLimitSegments * 20;
    EXPECT_GE(waits, 3000u / limitMs - 2) << "a silent device is polled";
    EXPECT_LE(waits, 3000u / limitMs + 3) << "not spun";
    playtest::whileAdvancing([&]() { manager.stopPlayThread(); });
    EXPECT_FALSE(manager.hasThread());
    EXPECT_TRUE(log.contains("thread_exits"));
}

// ---------------------------------------------------------------------------
// The echo reference. The stores of played audio live for the whole process:
// these tests use sample rates that the others do not.

TEST(EchoReference, StereoOutputWritesNoEchoReference) {
    SimScope sim;
    const int rate = 11025;
    const AudioCodecInfo f = fmt(rate, 2);
    playtest::CountingProvider provider(blockBytes(f));
    AudioRendererManager manager(&provider, new DirectSoundRenderer());
    ASSERT_NO_FATAL_FAILURE(startPlaying(manager, f));
    ASSERT_TRUE(kivsim::Clock::advance(2000));
    playtest::whileAdvancing([&]() { manager.stopPlayThread(); });
    ASSERT_GT(provider.pulls(), 40u);
    for (int channels : {1, 2}) {
        KivVoice::PlaybackFormat key;
        key.sampleRate = rate;
        key.channels = channels;
        EXPECT_EQ(0, KivVoice::PlaybackBuffer::getOrCreate(key)->storedBytes()) << channels;
    }
}

TEST(EchoReference, StampsAreWithin40msOfWhenTheSpeakerPlayedTheAudio) {
    SimScope sim;
    const int rate = 32000;
    const AudioCodecInfo f = fmt(rate, 1);
    playtest::CountingProvider provider(blockBytes(f));
    AudioRendererManager manager(&provider, new DirectSoundRenderer());
    ASSERT_NO_FATAL_FAILURE(startPlaying(manager, f));
    // Both clocks at one instant: the stamps' clock minus virtual time.
    const double clockOffsetMs = KivVoice::playbackClockMs() - static_cast<double>(kivsim::Clock::nowMs());
    ASSERT_TRUE(kivsim::Clock::advance(1500));
    ASSERT_TRUE(kivsim::Devices::delayWakes(sim.speakers, 15, 10));  // some late wakes on the way
    ASSERT_TRUE(kivsim::Clock::advance(1500));

    KivVoice::PlaybackFormat key;
    key.sampleRate = rate;
    auto store = KivVoice::PlaybackBuffer::getOrCreate(key);
    const auto entries = store->entries();
    const std::vector<int16_t> played = sim.played();
    const std::vector<uint8_t> stale = sim.sink->staleFlags();
    std::vector<std::vector<char>> heads;
    for (const auto& e : entries) {
        std::vector<char> out;
        heads.push_back(store->read(out, 2, e.first) ? out : std::vector<char>());
    }
    playtest::whileAdvancing([&]() { manager.stopPlayThread(); });

    ASSERT_GE(entries.size(), 20u);  // one or two seconds, an entry per fill
    size_t checked = 0;
    double worst = 0;
    const double lastHeard = clockOffsetMs + sim.sink->timeOfByte(played.size() * 2 - 1) / 1e6;
    for (size_t k = 0; k < entries.size(); ++k) {
        if (heads[k].size() != 2 || entries[k].first > lastHeard - 50) continue;  // not played yet
        int16_t v;
        std::memcpy(&v, heads[k].data(), 2);
        // Where the speaker played that sample (values repeat every 65536
        // samples, about 2 s apart: take the nearest).
        double best = 1e9;
        for (size_t i = 0; i < played.size(); ++i) {
            if (played[i] != v || stale[2 * i]) continue;
            const double heard = clockOffsetMs + sim.sink->timeOfByte(2 * i) / 1e6;
            best = std::min(best, std::abs(heard - entries[k].first));
        }
        EXPECT_LE(best, 40.0) << "entry " << k << " stamped " << entries[k].first;
        worst = std::max(worst, best);
        ++checked;
    }
    EXPECT_GE(checked, 15u);
    RecordProperty("worst_stamp_error_ms", std::to_string(worst));
    std::printf("echo stamps: %zu checked, worst error %.1f ms\n", checked, worst);
}

}  // namespace
