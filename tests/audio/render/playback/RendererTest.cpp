// The renderer object: volume and mute on the output buffer, packets before
// start, refusals of bad input, latency, and what start and stop keep.
#include "audio/render/KivAudioRenderer.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "PlaybackHarness.h"
#include "audio/render/DirectSoundOutput.h"
#include "audio/render/VoiceRenderStatistics.h"
#include "kivhost/Logger.h"

using KivVoice::AudioCodecInfo;
using KivVoice::KivAudioRenderer;
using playtest::SimScope;
using playtest::fmt;

namespace {

// 40 ms Opus packets of a 24 kHz mono tone.
std::vector<std::vector<char>> opusPackets(int count) {
    // The encoder keeps state from packet to packet, so one encoder makes the whole run and the
    // packets are meant to be decoded in the order they are returned.
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(24000, 1, OPUS_APPLICATION_AUDIO, &err);
    std::vector<std::vector<char>> out;
    // 960 samples are 40 ms at 24 kHz mono: 24000 * 40 / 1000.
    std::vector<int16_t> pcm(960);
    for (int p = 0; p < count; ++p) {
        // The phase runs on over packet borders (p * 960 + i), so the decoded packets join into
        // one unbroken sine. A jump at each border would add false zero crossings to the pitch
        // check in ChannelReformat.
        for (int i = 0; i < 960; ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(0.05 * (p * 960 + i)));
        unsigned char buf[1500];
        const int n = opus_encode(enc, pcm.data(), 960, buf, sizeof(buf));
        out.emplace_back(reinterpret_cast<char*>(buf), reinterpret_cast<char*>(buf) + n);
    }
    opus_encoder_destroy(enc);
    return out;
}

class RendererTest : public ::testing::Test {
protected:
    // Declared before the renderer so that it is destroyed after it: the renderer must never
    // outlive the simulated clock and the virtual devices it runs on.
    SimScope sim;
    std::unique_ptr<KivAudioRenderer> renderer{new KivAudioRenderer()};

    void startRenderer() {
        renderer->start();
        ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
    }
    // stop() may wait for a play thread that sleeps in simulated time. Called directly it could
    // wait forever, because nothing else moves the clock, so it runs on a helper thread while this
    // one advances the time.
    void stopRenderer() {
        playtest::whileAdvancing([&]() { renderer->stop(); });
    }
    // Runs after tests that have already stopped the renderer as well, which relies on a second
    // stop() doing nothing. The renderer is destroyed here, while simulated time is still in
    // force.
    void TearDown() override {
        stopRenderer();
        renderer.reset();
    }
    LONG bufferVolume() {
        // A start value outside the DirectSound range of -10000 to 0, so a getVolume that reports
        // success without writing the result cannot match an expected volume.
        LONG v = 12345;
        EXPECT_TRUE(renderer->output()->getVolume(&v));
        return v;
    }
};

// ---------------------------------------------------------------------------
// Volume and mute.

struct VolumeCase {
    int32_t percent;
    // In hundredths of a decibel, as DirectSound counts: 0 is full volume and -10000 is silence.
    LONG attenuation;
    int32_t readBack;
};

TEST_F(RendererTest, VolumeMapsPercentToAttenuationAndBack) {
    startRenderer();
    // The values between the ends follow 4000 * log10(percent / 100), cut toward zero: 50 gives
    // -1204.1, so -1204, and 33 gives -1925.9, so -1925. Input outside 0 to 100 is clamped, and
    // reads back as the clamped value. The last entry is the smallest int32_t, written as a
    // subtraction because 2147483648 does not fit an int.
    const VolumeCase cases[] = {{100, 0, 100},  {50, -1204, 50},    {10, -4000, 10},  {1, -8000, 1},
                                {0, -10000, 0}, {33, -1925, 33},    {-5, -10000, 0},  {150, 0, 100},
                                {-2147483647 - 1, -10000, 0}};
    Logger::Capture log;
    for (const VolumeCase& c : cases) {
        renderer->setVolume(c.percent);
        EXPECT_EQ(c.attenuation, bufferVolume()) << c.percent;
        EXPECT_EQ(c.readBack, renderer->getVolume()) << c.percent;
    }
    // The out-of-range input must not turn up in the log. The check stands before the loop below
    // because that loop passes through attenuations such as -546 (73 percent), whose text would
    // match "-5" as well if it were logged.
    EXPECT_FALSE(log.contains("-5"));
    // Every percent comes back as itself.
    for (int p = 0; p <= 100; ++p) {
        renderer->setVolume(p);
        EXPECT_EQ(p, renderer->getVolume());
    }
}

TEST_F(RendererTest, VolumeWithoutBufferReadsZero) {
    EXPECT_EQ(0, renderer->getVolume());
    // Reading goes to the buffer when not muted, so the stored 70 stays invisible until there is
    // one.
    renderer->setVolume(70);  // no buffer yet: only stored
    EXPECT_EQ(0, renderer->getVolume());
}

// A sequence of operations: V<p> volume, M/U mute/unmute, R restart (stop and
// start), A applyFormat, S start.
struct MuteCase {
    std::string name;
    bool startFirst;
    std::string ops;
    LONG attenuation;   // buffer volume at the end
    // While muted this is the stored volume, which is 0 if none was ever set; otherwise it is what
    // the buffer reports. That is why "M" ends with 0 and "MU" with 100.
    int32_t volume;     // getVolume at the end
    bool muted;
    uint64_t setVolumeCalls;  // buffer SetVolume calls made by the sequence (-1: not checked)
};

// GoogleTest finds this overload by its name and prints the case name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const MuteCase& c, std::ostream* os) { *os << c.name; }

class MuteSequence : public ::testing::TestWithParam<MuteCase> {
protected:
    // As a fixture member it is built before the renderer local to the test body and destroyed
    // after it.
    SimScope sim;
};

TEST_P(MuteSequence, EndsWithTheExpectedBufferVolume) {
    const MuteCase c = GetParam();
    KivAudioRenderer renderer;
    auto start = [&]() {
        renderer.start();
        ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
    };
    if (c.startFirst) start();
    // Counting begins after the optional first start, so only calls made by the sequence itself
    // are compared. A start written as S or R inside the sequence does count.
    kivsim::Faults::resetCounts();
    for (size_t i = 0; i < c.ops.size(); ++i) {
        const char op = c.ops[i];
        if (op == 'V') {
            // Reads all digits after V and leaves i on the last one, since the loop then adds one.
            // For "V50M", j goes from 1 to 3, "50" is parsed, i becomes 2 and the next round sees
            // M. At least one digit is required: std::stoi throws on an empty string.
            size_t j = i + 1;
            while (j < c.ops.size() && isdigit(static_cast<unsigned char>(c.ops[j]))) ++j;
            renderer.setVolume(std::stoi(c.ops.substr(i + 1, j - i - 1)));
            i = j - 1;
        } else if (op == 'M') {
            renderer.setMute(true);
        } else if (op == 'U') {
            renderer.setMute(false);
        } else if (op == 'R') {
            // The stop needs moving time to finish; the start that follows makes the output anew,
            // and volume and mute must carry over to it.
            playtest::whileAdvancing([&]() { renderer.stop(); });
            start();
        } else if (op == 'A') {
            renderer.applyFormat(fmt(24000, 1));
        } else if (op == 'S') {
            start();
        }
    }
    // 1 is no valid attenuation, so a value left unwritten fails the comparison.
    LONG v = 1;
    ASSERT_TRUE(renderer.output()->getVolume(&v));
    EXPECT_EQ(c.attenuation, v);
    EXPECT_EQ(c.volume, renderer.getVolume());
    EXPECT_EQ(c.muted, renderer.isMuted());
    if (c.setVolumeCalls != ~0ull) {
        EXPECT_EQ(c.setVolumeCalls, kivsim::Faults::calls("IDirectSoundBuffer::SetVolume"));
    }
    playtest::whileAdvancing([&]() { renderer.stop(); });
}

// The value that -1 becomes in a uint64_t. The test body above spells it out as ~0ull because this
// constant is declared only after it.
const uint64_t kAny = ~0ull;

// The call counts show when the buffer is touched. "V50MU" makes three calls: -1204, -10000, then
// -1204 again. "MV50" makes one, as a volume set while muted is only stored, and "MV50U" adds the
// one that applies it at unmute. Muting twice adds none, and neither does a first start with
// nothing stored.
INSTANTIATE_TEST_SUITE_P(
    Sequences, MuteSequence,
    ::testing::Values(
        MuteCase{"mute", true, "M", -10000, 0, true, 1},
        MuteCase{"mute_twice_changes_once", true, "MM", -10000, 0, true, 1},
        MuteCase{"muted_reads_stored_volume", true, "V50M", -10000, 50, true, 2},
        MuteCase{"unmute_restores_volume", true, "V50MU", -1204, 50, false, 3},
        MuteCase{"volume_while_muted_stays_silent", true, "MV50", -10000, 50, true, 1},
        MuteCase{"volume_while_muted_applies_at_unmute", true, "MV50U", -1204, 50, false, 2},
        MuteCase{"mute_again_after_volume_while_muted", true, "MV50M", -10000, 50, true, 1},
        MuteCase{"unmute_without_volume_is_full", true, "MU", 0, 100, false, 2},
        MuteCase{"restart_while_muted_stays_muted", true, "MR", -10000, 0, true, kAny},
        MuteCase{"restart_keeps_volume", true, "V50R", -1204, 50, false, kAny},
        MuteCase{"apply_format_while_muted", true, "MA", -10000, 0, true, kAny},
        MuteCase{"muted_before_start", false, "V10MS", -10000, 10, true, kAny},
        MuteCase{"new_buffer_default_volume", false, "S", 0, 100, false, 0}),
    [](const ::testing::TestParamInfo<MuteCase>& i) { return i.param.name; });

// ---------------------------------------------------------------------------
// Packets and channels.

TEST_F(RendererTest, PacketsBeforeStartCreateAndSizeTheChannelWithoutDecoding) {
    const auto packets = opusPackets(3);
    KivVoice::VoiceRenderStatistics before{}, after{};
    renderer->getStatistics(&before);
    renderer->putPacket(7, 1000, packets[0].data(), static_cast<int32_t>(packets[0].size()));
    renderer->putPacket(7, 1040, packets[1].data(), static_cast<int32_t>(packets[1].size()));
    ASSERT_TRUE(renderer->channels().hasChannel(7));
    KivVoice::VoiceRenderChannelPtr channel;
    renderer->channels().getChannel(7, channel);
    EXPECT_EQ(0, channel->minBufferFrames());
    EXPECT_EQ(25, channel->maxBufferFrames());
    // The packets made the channel but were not taken in, so the latency below is the 45 ms of
    // write-ahead alone, with no buffered frame added.
    EXPECT_EQ(0, channel->framesReceived());
    EXPECT_EQ(45, renderer->getChannelLatency(7));
    renderer->getStatistics(&after);
    // Compares the whole structs byte by byte, so a change in any counter is noticed without
    // naming it.
    EXPECT_EQ(0, std::memcmp(&before, &after, sizeof(before)));
    // Raw PCM while stopped creates nothing.
    const std::vector<char> pcm(1920, 1);
    renderer->putPcmData(8, 1000, pcm.data(), 1920);
    EXPECT_FALSE(renderer->channels().hasChannel(8));
}

// Raw PCM through the whole renderer (channel, jitter buffer, mix, play loop)
// reaches the speaker sample-exact, lap after lap of the output buffer.
TEST(RendererRawPcm, PlaysBitExactThroughManyBufferWraps) {
    for (const AudioCodecInfo& f : {fmt(24000, 1), fmt(44100, 2), fmt(16000, 1), fmt(48000, 2)}) {
        SCOPED_TRACE(std::to_string(f.sampleRate) + "/" + std::to_string(f.channels) + "/" +
                     std::to_string(f.packetTime));
        SimScope sim;
        KivAudioRenderer renderer;
        renderer.setFormat(f);
        renderer.start();
        ASSERT_TRUE(kivsim::Clock::waitForThreads(1));

        // Multiplying before dividing keeps the sample count exact: 44100 * 40 / 1000 is 1764,
        // while 44100 / 1000 * 40 would give 1760.
        const size_t frameBytes = static_cast<size_t>(f.sampleRate) * f.packetTime / 1000 * f.channels * 2;
        std::vector<int16_t> frame(frameBytes / 2);
        // Counting starts at 1 so that the first sample differs from the silence before it. Past
        // 32767 the value wraps to -32768, and countingRunLength wraps the same way, so the wrap
        // is no break in the pattern.
        int16_t next = 0;
        int32_t ts = 1000;
        auto push = [&]() {
            for (int16_t& s : frame) s = ++next;
            renderer.putPcmData(1, ts, reinterpret_cast<const char*>(frame.data()), static_cast<int32_t>(frameBytes));
            ts += f.packetTime;
        };
        // The first fill takes 45 ms beyond the write cursor at once: a few
        // packet times of margin, so that the stream never runs dry.
        for (int i = 0; i < 4; ++i) push();
        const int64_t startMs = kivsim::Clock::nowMs();
        // From here on one packet is pushed per packet time, as fast as the speaker uses them up,
        // so the lead of the first four packets neither grows nor shrinks. With 5 ms steps and 40
        // ms packets that is a push every eighth step.
        int64_t nextPush = startMs + f.packetTime;
        while (kivsim::Clock::nowMs() - startMs < 10000) {  // about 30 laps of the buffer
            ASSERT_TRUE(kivsim::Clock::advance(5));
            while (kivsim::Clock::nowMs() >= nextPush) {
                push();
                nextPush += f.packetTime;
            }
        }
        // Taken before the stop: time moves on while the renderer stops and nothing is pushed any
        // more, so a later copy could hold a gap at its end.
        const std::vector<int16_t> played = sim.played();
        playtest::whileAdvancing([&]() { renderer.stop(); });

        size_t where = 0;
        const int64_t run = playtest::countingRunLength(played, where);
        ASSERT_GE(run, 0) << "pattern broken at sample " << where << " of " << played.size();
        // Everything after the first half second is the stream.
        EXPECT_GE(static_cast<size_t>(run), played.size() - static_cast<size_t>(f.sampleRate) * f.channels / 2);
        // At least 9.9 of the 10 seconds must have reached the sink, for example 237600 samples at
        // 24 kHz mono. countingRunLength returns 0, not -1, for pure silence, so the pattern check
        // alone would accept an empty recording.
        EXPECT_GE(played.size(), static_cast<size_t>(f.sampleRate) * f.channels * 99 / 10);
    }
}

// A channel made before the format was applied, or running when it changed,
// takes the new format: the 24 kHz mono tone of the packets must reach a
// 48 kHz stereo speaker at its own pitch, the same on both sides, not as
// mono frames played four times too fast into a stereo buffer.
struct ReformatCase {
    std::string name;
    char madeBy;  // P packet, E ensureChannel, L getChannelLatency: before start; A: running, then applyFormat
};

void PrintTo(const ReformatCase& c, std::ostream* os) { *os << c.name; }

class ChannelReformat : public ::testing::TestWithParam<ReformatCase> {
protected:
    SimScope sim;
};

TEST_P(ChannelReformat, EarlyChannelPlaysInTheAppliedFormat) {
    const ReformatCase c = GetParam();
    const AudioCodecInfo stereo = fmt(48000, 2);
    const auto packets = opusPackets(26);
    KivAudioRenderer renderer;
    auto start = [&]() {
        renderer.start();
        ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
    };
    if (c.madeBy == 'A') {
        // An ASSERT inside the lambda leaves only the lambda; this wrapper is what ends the test
        // when the start fails.
        ASSERT_NO_FATAL_FAILURE(start());
        renderer.ensureChannel(5, 0);
        renderer.applyFormat(stereo);
        ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
    } else {
        // Each of the three ways makes the channel while the renderer still has its default
        // format. The latency query does so as a side effect.
        if (c.madeBy == 'P') renderer.putPacket(5, 960, packets[0].data(), static_cast<int32_t>(packets[0].size()));
        if (c.madeBy == 'E') renderer.ensureChannel(5, 0);
        if (c.madeBy == 'L') renderer.getChannelLatency(5);
        ASSERT_TRUE(renderer.channels().hasChannel(5));
        renderer.setFormat(stereo);
        ASSERT_NO_FATAL_FAILURE(start());
    }
    KivVoice::VoiceRenderChannelPtr channel;
    renderer.channels().getChannel(5, channel);
    EXPECT_EQ(stereo, channel->format());
    // 48000 * 40 / 1000 = 1920 sample frames, times 2 channels, times 2 bytes.
    EXPECT_EQ(7680, channel->frameBytes());

    const size_t before = sim.sink->size();
    // Starts at 1 in every case, since packet 0 only serves to make the channel in the 'P' case.
    // The 25 packets sent hold one second of tone, the length expected below.
    for (int i = 1; i < 26; ++i) {
        renderer.putPacket(5, 960 + 40 * i, packets[i].data(), static_cast<int32_t>(packets[i].size()));
        ASSERT_TRUE(kivsim::Clock::advance(40));
    }
    // Lets the frames still buffered play out before the recording is read.
    ASSERT_TRUE(kivsim::Clock::advance(400));
    std::vector<int16_t> played = sim.played();
    playtest::whileAdvancing([&]() { renderer.stop(); });
    // The sink counts bytes and the vector holds 16-bit samples, hence the division by 2. What was
    // played before the first packet of the loop is dropped.
    played.erase(played.begin(), played.begin() + static_cast<std::ptrdiff_t>(before / 2));

    // The sounding part, in stereo frames.
    size_t first = played.size(), last = 0;
    for (size_t f = 0; f + 1 < played.size(); f += 2) {
        if (std::abs(played[f]) > 2000) {
            first = std::min(first, f / 2);
            last = f / 2;
        }
    }
    ASSERT_LT(first, last);
    size_t crossings = 0, sidesApart = 0;
    // Counts sign changes on the left side, each frame against the one before it, and the frames
    // where left and right differ by more than 300.
    for (size_t f = first + 1; f <= last; ++f) {
        if ((played[2 * f] >= 0) != (played[2 * (f - 1)] >= 0)) ++crossings;
        if (std::abs(played[2 * f] - played[2 * f + 1]) > 300) ++sidesApart;
    }
    const double seconds = static_cast<double>(last - first) / 48000.0;
    // A sine crosses zero twice per cycle, so about 382 crossings in one second give 191 Hz. Mono
    // frames taken for 48 kHz stereo would come out near 764 Hz, far outside the 15 percent
    // allowed.
    const double hz = crossings / 2.0 / seconds;
    const double toneHz = 0.05 * 24000 / (2 * M_PI);  // about 191 Hz
    EXPECT_NEAR(toneHz, hz, toneHz * 0.15);
    EXPECT_NEAR(1.0, seconds, 0.2);
    EXPECT_LT(sidesApart, (last - first) / 100);
}

INSTANTIATE_TEST_SUITE_P(MadeBy, ChannelReformat,
                         ::testing::Values(ReformatCase{"packet_before_start", 'P'},
                                           ReformatCase{"ensure_channel_before_start", 'E'},
                                           ReformatCase{"latency_query_before_start", 'L'},
                                           ReformatCase{"running_at_apply_format", 'A'}),
                         [](const ::testing::TestParamInfo<ReformatCase>& i) { return i.param.name; });

TEST_F(RendererTest, StereoFormatSizesNewChannelsForStereo) {
    // Set before the first packet, so the channel is made under this format. Under the default
    // format the same limits are 0 and 25.
    renderer->setFormat(fmt(48000, 2));
    const auto packets = opusPackets(1);
    renderer->putPacket(3, 1000, packets[0].data(), static_cast<int32_t>(packets[0].size()));
    KivVoice::VoiceRenderChannelPtr channel;
    renderer->channels().getChannel(3, channel);
    EXPECT_EQ(2, channel->minBufferFrames());
    EXPECT_EQ(4, channel->maxBufferFrames());
}

TEST_F(RendererTest, BadPacketsAreRefusedWithALogLine) {
    startRenderer();
    Logger::Capture log;
    const char byte = 0;
    renderer->putPacket(1, 1000, nullptr, 10);
    renderer->putPacket(2, 1000, &byte, -1);
    renderer->putPcmData(3, 1000, nullptr, 10);
    renderer->putPcmData(4, 1000, &byte, -7);
    EXPECT_EQ(2u, log.count("put_packet_refused"));
    EXPECT_EQ(2u, log.count("put_pcm_refused"));
    // Refusal comes before a channel is made, so bad input leaves no empty channel behind.
    for (uint64_t id = 1; id <= 4; ++id) EXPECT_FALSE(renderer->channels().hasChannel(id)) << id;
    // Raw PCM is cut to whole sample frames; nothing left means nothing stored.
    renderer->putPcmData(5, 1000, &byte, 1);
    EXPECT_FALSE(renderer->channels().hasChannel(5));
    // One byte more than 960 mono samples: the odd byte is cut and 1920 bytes remain, which is the
    // 40 ms expected below.
    const std::vector<char> pcm(1921, 3);
    renderer->putPcmData(6, 1000, pcm.data(), 1921);
    KivVoice::VoiceRenderChannelPtr channel;
    renderer->channels().getChannel(6, channel);
    EXPECT_EQ(40, channel->bufferedDuration());
}

TEST_F(RendererTest, UnusableFormatsAreRefusedAndTheOldOneKept) {
    Logger::Capture log;
    // A format set on purpose, so that the checks at the end can tell "old one kept" from "fell
    // back to the default".
    renderer->setFormat(fmt(16000, 1));
    // Packet times beyond a second are refused before anything is sized.
    const std::vector<AudioCodecInfo> bad = {fmt(0, 1),       fmt(24000, 3),          fmt(24000, 0),
                                             fmt(24000, 1, 0), fmt(-1, 2),             fmt(24000, 1, 1001),
                                             fmt(48000, 2, 2147483647)};
    for (const AudioCodecInfo& f : bad) {
        EXPECT_NO_THROW(renderer->setFormat(f));
        EXPECT_NO_THROW(renderer->applyFormat(f));
    }
    // Every bad format is refused exactly once by each of the two calls.
    EXPECT_EQ(bad.size(), log.count("set_format_refused"));
    EXPECT_EQ(bad.size(), log.count("apply_format_refused"));
    EXPECT_EQ(16000, renderer->getFormat().sampleRate);
    EXPECT_EQ(1, renderer->getFormat().channels);
    EXPECT_EQ(40, renderer->getFormat().packetTime);
}

TEST_F(RendererTest, LatencyIsWriteAheadPlusBufferedFrames) {
    startRenderer();  // time stands still: nothing is played out
    const auto packets = opusPackets(3);
    for (int i = 0; i < 3; ++i) {
        renderer->putPacket(9, 1000 + 40 * i, packets[i].data(), static_cast<int32_t>(packets[i].size()));
    }
    // 45 ms of write-ahead plus three buffered packets of 40 ms.
    EXPECT_EQ(165, renderer->getChannelLatency(9));
    EXPECT_EQ(45, renderer->getChannelLatency(10));  // made on the way
    EXPECT_TRUE(renderer->channels().hasChannel(10));
    EXPECT_TRUE(renderer->ensureChannel(11, 0));
    EXPECT_TRUE(renderer->channels().hasChannel(11));
}

TEST_F(RendererTest, StartTwiceMakesOneThreadAndStopWhenStoppedDoesNothing) {
    Logger::Capture log;
    // Nothing has been started yet, so this stop must return without reaching the clean-up.
    renderer->stop();
    EXPECT_FALSE(log.contains("render_clean_up"));
    startRenderer();
    renderer->start();
    EXPECT_TRUE(renderer->isStarted());
    EXPECT_EQ(1u, log.count("play_thread_created"));
    // The second start must return before it gets as far as trying to make a thread.
    EXPECT_EQ(0u, log.count("thread_already_created"));
    stopRenderer();
    EXPECT_FALSE(renderer->isStarted());
    EXPECT_EQ(1u, log.count("thread_exits"));
}

TEST_F(RendererTest, WithoutADeviceTheRendererStillStartsAndStops) {
    kivsim::Devices::clear();
    Logger::Capture log;
    // Called directly, not through startRenderer, so the test asks for no waiting play thread when
    // there is no device.
    renderer->start();
    EXPECT_TRUE(renderer->isStarted());
    EXPECT_FALSE(renderer->output()->hasBuffer());
    EXPECT_EQ(45, renderer->getChannelLatency(1));
    // No result is checked: with no buffer to act on, these calls only have to return without
    // harm.
    renderer->setVolume(50);
    renderer->setMute(true);
    stopRenderer();
    EXPECT_FALSE(renderer->isStarted());
}

TEST_F(RendererTest, StopAndRemovalForgetHeldPacketsAndLastTimestamps) {
    startRenderer();
    const auto packets = opusPackets(6);
    // 1040 late: hold mode; 1120 missing: the two after it are held for it.
    const int32_t ts[] = {1000, 1080, 1040, 1160, 1200};
    for (int i = 0; i < 5; ++i) {
        renderer->putPacket(4, ts[i], packets[i].data(), static_cast<int32_t>(packets[i].size()));
        renderer->putPacket(5, ts[i], packets[i].data(), static_cast<int32_t>(packets[i].size()));
    }
    ASSERT_EQ(2u, renderer->channelStatsFor(4)->heldPackets.size());
    renderer->removeChannel(4);
    // The statistics can still be asked for after the removal, and asking does not bring the
    // channel back, as the hasChannel check below shows.
    EXPECT_EQ(0u, renderer->channelStatsFor(4)->heldPackets.size());
    EXPECT_EQ(0, renderer->channelStatsFor(4)->lastTimestamp);
    EXPECT_EQ(0, renderer->channelStatsFor(4)->lastArrivalTick);
    EXPECT_FALSE(renderer->channels().hasChannel(4));
    // Channel 5 got the same packets and must keep its held ones when channel 4 goes; only the
    // stop clears them.
    ASSERT_EQ(2u, renderer->channelStatsFor(5)->heldPackets.size());
    stopRenderer();
    EXPECT_EQ(0u, renderer->channelStatsFor(5)->heldPackets.size());
    EXPECT_EQ(0, renderer->channelStatsFor(5)->lastTimestamp);
    EXPECT_EQ(0u, renderer->channels().channelCount());
}

}  // namespace
