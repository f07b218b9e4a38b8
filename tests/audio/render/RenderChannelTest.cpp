#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opus/opus.h>

#include "RenderTestSupport.h"
#include "audio/render/VoiceRenderChannel.h"
#include "audio/render/VoiceRenderStatistics.h"
#include "kivhost/Logger.h"

using KivVoice::AudioFramePtr;
using KivVoice::VoiceRenderChannel;

namespace {

KivVoice::AudioCodecInfo opusMono() { return KivVoice::AudioCodecInfo(); }  // 24000 Hz, mono, Opus, 40 ms

// A channel over a scripted decoder, as the channel manager sets it up.
struct ScriptedChannel {
    KivTest::TestClocks clocks;
    KivTest::ScriptedDecoder::Log log;
    std::unique_ptr<VoiceRenderChannel> channel;
    int32_t playClock = 0;

    ScriptedChannel() {
        auto decoder = std::unique_ptr<KivTest::ScriptedDecoder>(new KivTest::ScriptedDecoder(log));
        decoder->setFormat(opusMono());
        channel.reset(new VoiceRenderChannel(7, std::move(decoder)));
        channel->setStartTime(KivVoice::renderClockMs());
        channel->setFormat(opusMono());
        channel->setBufferSize(0, 25);
    }

    bool push(int32_t ts, bool encoded = true) {
        const std::vector<char> payload = KivTest::constantPcm(960, 100);
        return channel->pushPacket(ts, payload.data(), static_cast<int32_t>(payload.size()), encoded);
    }

    // Pops every stored frame; returns their kinds ('D', 'C', 'F' from the
    // decoder, 'R' for raw PCM) and their keys relative to the start key.
    void drain(std::string& kinds, std::vector<int32_t>& keys) {
        const int held = channel->heldFrames();
        for (int i = 0; i < held; ++i) {
            AudioFramePtr out;
            channel->pop(playClock, out);
            playClock += 40;
            ASSERT_TRUE(out);
            auto found = log.kinds.find(out.get());
            kinds += found != log.kinds.end() ? found->second : 'R';
            keys.push_back(out->timestamp - channel->startKey());
        }
    }
};

struct GapCase {
    const char* name;
    std::vector<std::pair<int32_t, bool>> packets;  // timestamp, encoded
    int32_t fecAnswer, concealAnswer;
    std::string kinds;
    std::vector<int32_t> keys;
    std::vector<bool> accepted;
};

void PrintTo(const GapCase& gc, std::ostream* os) { *os << gc.name; }

const bool E = true, P = false;  // encoded, raw PCM

std::vector<GapCase> gapCases() {
    return {
        {"consecutive packets", {{1000, E}, {1040, E}}, 1, 1, "DD", {0, 40}, {true, true}},
        {"one missing frame is rebuilt by FEC", {{1000, E}, {1080, E}}, 1, 1, "DFD", {0, 40, 80}, {true, true}},
        {"two missing: concealment, FEC", {{1000, E}, {1120, E}}, 1, 1, "DCFD", {0, 40, 80, 120}, {true, true}},
        {"three missing: concealment, concealment, FEC",
         {{1000, E}, {1160, E}},
         1,
         1,
         "DCCFD",
         {0, 40, 80, 120, 160},
         {true, true}},
        {"four missing: the one before the packet is rebuilt by FEC", {{1000, E}, {1200, E}}, 1, 1, "DFD", {0, 160, 200},
         {true, true}},
        {"four missing raw PCM: nothing is filled", {{1000, P}, {1200, P}}, 1, 1, "RR", {0, 200}, {true, true}},
        {"FEC refused: the last one is concealed", {{1000, E}, {1080, E}}, 0, 1, "DCD", {0, 40, 80}, {true, true}},
        {"a decoder without gap tools leaves the gap", {{1000, E}, {1160, E}}, 0, 0, "DD", {0, 160}, {true, true}},
        {"an outdated packet not played yet is stored but neither fills nor moves the previous key",
         {{1000, E}, {1040, E}, {1080, E}, {1020, E}, {1120, E}},
         1,
         1,
         "DDDDD",
         {0, 20, 40, 80, 120},
         {true, true, true, true, true}},
        {"a late packet still to play rebuilds the concealed frame before it",
         {{1000, E}, {1040, E}, {1160, E}, {1120, E}},
         1,
         1,
         "DDFDD",
         {0, 40, 80, 120, 160},
         {true, true, true, true}},
        {"the rest of a stall's backlog, come after the first fresh packet, plays in its place",
         {{1000, E}, {1040, E}, {1240, E}, {1120, E}, {1080, E}, {1160, E}, {1200, E}},
         1,
         1,
         "DDDDDDD",
         {0, 40, 80, 120, 160, 200, 240},
         {true, true, true, true, true, true, true}},
        {"a late raw packet is stored under its key",
         {{1000, E}, {1040, E}, {1020, P}},
         1,
         1,
         "DRD",
         {0, 20, 40},
         {true, true, true}},
        {"a key already stored is not filled again",
         {{1000, E}, {1080, E}, {1040, P}, {1120, E}},
         1,
         1,
         "DRDD",
         {0, 40, 80, 120},
         {true, true, true, true}},
        {"raw PCM carries no FEC: its gap is concealed", {{1000, P}, {1080, P}}, 1, 1, "RCR", {0, 40, 80}, {true, true}},
        {"a late first packet keeps its place before the next one",
         {{1040, E}, {1000, E}, {1080, E}},
         1,
         1,
         "DDD",
         {0, 40, 80},
         {true, true, true}},
        {"a first timestamp of 0 is real", {{0, E}, {40, E}, {80, E}}, 1, 1, "DDD", {0, 40, 80}, {true, true, true}},
        {"a repeated timestamp replaces the unplayed frame", {{1000, E}, {1040, E}, {1040, E}}, 1, 1, "DD", {0, 40},
         {true, true, true}},
        {"timestamps wrapping past 2^31",
         {{2147483560, E}, {2147483600, E}, {2147483640, E}, {-2147483576, E}},
         1,
         1,
         "DDDFD",
         {0, 40, 80, 120, 160},
         {true, true, true, true}},
    };
}

class RenderChannelGap : public ::testing::TestWithParam<GapCase> {};

TEST_P(RenderChannelGap, FillsAsExpected) {
    const GapCase& gc = GetParam();
    ScriptedChannel sc;
    sc.log.fecAnswer = gc.fecAnswer;
    sc.log.concealAnswer = gc.concealAnswer;
    for (size_t i = 0; i < gc.packets.size(); ++i) {
        EXPECT_EQ(gc.accepted[i], sc.push(gc.packets[i].first, gc.packets[i].second)) << "packet " << i;
    }
    std::string kinds;
    std::vector<int32_t> keys;
    sc.drain(kinds, keys);
    EXPECT_EQ(gc.kinds, kinds);
    EXPECT_EQ(gc.keys, keys);
    EXPECT_EQ(0, sc.channel->framesTooLate());
}

INSTANTIATE_TEST_SUITE_P(Table, RenderChannelGap, ::testing::ValuesIn(gapCases()),
                         [](const ::testing::TestParamInfo<GapCase>& info) {
                             return "case" + std::to_string(info.index);
                         });

// Packets and pops in turn on a channel sized with a minimum of one frame
// (L<min> sets another), one pop per 40 ms of play clock. Steps: p<ts>
// pushes an encoded packet; D<key>, F<key>, C<key> expect a pop to give the decoder's frame of that
// kind with that key (relative to the start key), J the buffer's own
// concealment. The decoder fills gaps unless the row says it cannot.
struct TimelineCase {
    const char* name;
    bool gapTools;
    std::string steps;
    int tooLate;
};

void PrintTo(const TimelineCase& tc, std::ostream* os) { *os << tc.name; }

class RenderChannelTimeline : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(RenderChannelTimeline, PlaysEachFrameInItsSlot) {
    const TimelineCase& tc = GetParam();
    ScriptedChannel sc;
    if (!tc.gapTools) sc.log.fecAnswer = sc.log.concealAnswer = 0;
    sc.channel->setBufferSize(1, 25);
    std::istringstream steps(tc.steps);
    std::string step;
    while (steps >> step) {
        SCOPED_TRACE(step + " at play clock " + std::to_string(sc.playClock));
        if (step[0] == 'p') {
            sc.push(std::stoi(step.substr(1)));
            continue;
        }
        if (step[0] == 'L') {
            sc.channel->setBufferSize(std::stoi(step.substr(1)), 25);
            continue;
        }
        AudioFramePtr out;
        sc.channel->pop(sc.playClock, out);
        sc.playClock += 40;
        ASSERT_TRUE(out);
        auto found = sc.log.kinds.find(out.get());
        const char kind = found != sc.log.kinds.end() ? found->second : 'J';
        EXPECT_EQ(step[0], kind);
        if (kind != 'J') {
            EXPECT_EQ(std::stoi(step.substr(1)), out->timestamp - sc.channel->startKey());
        }
    }
    EXPECT_EQ(tc.tooLate, sc.channel->framesTooLate());
    EXPECT_EQ(0, sc.channel->framesSkipped());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenderChannelTimeline,
    ::testing::Values(
        // The packet after a lost one comes just after the lost one's slot:
        // the frame rebuilt from it plays one slot late, once, and the
        // delay keeps the frame that forward error correction waits for.
        TimelineCase{"fec_one_slot_late_plays_and_the_delay_grows_by_it", true, "p1000 D0 J p1080 F40 D80", 0},
        // Two lost: the concealment made for the slot the buffer has
        // already concealed is refused; the rest keeps its timeline.
        TimelineCase{"concealment_for_a_concealed_slot_is_refused", true, "p1000 D0 J p1120 F80 D120", 1},
        TimelineCase{"the_same_with_no_minimum", true, "L0 p1000 D0 J p1120 F80 D120", 1},
        TimelineCase{"concealment_in_time_for_its_slot_plays", true, "p1000 D0 p1120 C40 F80 D120", 0},
        // Lost frames that nothing rebuilds: the frame after them came
        // early for its own slot and waits for it; anchoring on it at once
        // would make the packets behind it late.
        TimelineCase{"a_frame_early_after_a_gap_waits_for_its_slot", false, "p1000 D0 J p1120 J D120 p1160 D160", 0},
        // A frame that came late starts a later timeline (the delay grows).
        TimelineCase{"a_late_frame_anchors_afresh", false, "p1000 D0 J J p1040 D40", 0},
        // One far ahead of its slot: the key clock jumped; anchor afresh.
        TimelineCase{"a_frame_far_ahead_anchors_afresh", false, "p1000 D0 J p9000 D8000", 0}),
    [](const ::testing::TestParamInfo<TimelineCase>& info) { return info.param.name; });

TEST(RenderChannel, FirstPacketFixesTheStartKeyFromTheRenderClock) {
    ScriptedChannel sc;
    Logger::Capture log;
    KivTest::TestClocks::advance(500);  // 500 ms after the renderer started
    sc.push(1000);
    EXPECT_EQ(540, sc.channel->startKey());
    EXPECT_EQ(1u, log.count("Voice Channel Start :540"));
    KivTest::TestClocks::advance(9500);
    sc.push(1040);
    EXPECT_EQ(580, sc.channel->prevKey());
    EXPECT_EQ(1u, log.count("Voice Channel Start"));
}

TEST(RenderChannel, AfterARebaseTheStreamKeepsPlaying) {
    ScriptedChannel sc;
    for (int32_t ts = 100000; ts < 100000 + 40 * 10; ts += 40) sc.push(ts);
    std::string kinds;
    std::vector<int32_t> keys;
    sc.drain(kinds, keys);
    ASSERT_EQ("DDDDDDDDDD", kinds);

    // The sender starts again from low timestamps while two frames are still
    // buffered: they play first, then the new stream follows without a gap.
    sc.push(100400);
    sc.push(100440);
    EXPECT_TRUE(sc.push(0));
    EXPECT_TRUE(sc.push(40));
    EXPECT_TRUE(sc.push(80));
    kinds.clear();
    keys.clear();
    sc.drain(kinds, keys);
    EXPECT_EQ("DDDDD", kinds);
    ASSERT_EQ(5u, keys.size());
    for (size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(keys[i - 1] + 40, keys[i]);
    EXPECT_EQ(0, sc.channel->framesTooLate());
    EXPECT_EQ(0, sc.channel->framesSkipped());
    EXPECT_EQ(sc.channel->framesReceived(), sc.channel->framesDelivered());
}

TEST(RenderChannel, ALateFirstPacketAfterItsSuccessorPlayedIsTooLate) {
    ScriptedChannel sc;
    sc.push(1040);
    AudioFramePtr out;
    sc.channel->pop(0, out);
    EXPECT_TRUE(sc.push(1000));  // re-bases, but its time has passed
    EXPECT_EQ(1, sc.channel->framesTooLate());
    EXPECT_TRUE(sc.push(1080));
    std::string kinds;
    std::vector<int32_t> keys;
    sc.drain(kinds, keys);
    EXPECT_EQ("D", kinds);
    EXPECT_EQ(std::vector<int32_t>{80}, keys);
    EXPECT_EQ(0, sc.log.fecs + sc.log.conceals);
}

// A packet older than the newest one whose key has been played is dropped,
// even once the buffer has run dry and would take any key again.
TEST(RenderChannel, AnOutdatedPacketWhoseKeyPlayedIsDroppedAfterARunDry) {
    ScriptedChannel sc;
    for (int32_t ts : {1000, 1040, 1080}) sc.push(ts);
    for (int i = 0; i < 3; ++i) {
        AudioFramePtr out;
        sc.channel->pop(sc.playClock, out);
        sc.playClock += 40;
        ASSERT_TRUE(out);
    }
    EXPECT_TRUE(sc.push(1160));
    EXPECT_FALSE(sc.push(1040));
    EXPECT_FALSE(sc.push(1080));
    EXPECT_TRUE(sc.push(1120));  // not played yet: it takes its place before 1160
    std::string kinds;
    std::vector<int32_t> keys;
    sc.drain(kinds, keys);
    EXPECT_EQ((std::vector<int32_t>{120, 160}), keys);
}

TEST(RenderChannel, DestructionAddsTheCountersToTheTotals) {
    KivTest::TestClocks clocks;
    const KivVoice::VoiceRenderStatistics before = KivVoice::readRenderStatistics();
    {
        VoiceRenderChannel channel(1);
        channel.setFormat(opusMono());
        const std::vector<char> pcm = KivTest::constantPcm(960, 5);
        AudioFramePtr out;
        for (int i = 0; i < 3; ++i) channel.pushPacket(i * 40, pcm.data(), static_cast<int32_t>(pcm.size()), false);
        channel.setBufferSize(0, 2);  // 3 held: 2 are skipped, 1 delivered
        channel.pop(0, out);
        channel.setBufferSize(0, 25);
        for (int i = 3; i < 10; ++i) channel.pushPacket(i * 40, pcm.data(), static_cast<int32_t>(pcm.size()), false);
        for (int i = 1; i <= 7; ++i) channel.pop(i * 40, out);
        EXPECT_EQ(8, channel.framesDelivered());
    }
    const KivVoice::VoiceRenderStatistics after = KivVoice::readRenderStatistics();
    EXPECT_EQ(before.framesReceived + 10, after.framesReceived);
    EXPECT_EQ(before.framesDelivered + 8, after.framesDelivered);
    EXPECT_EQ(before.framesSkipped + 2, after.framesSkipped);
    EXPECT_EQ(before.framesTooLate, after.framesTooLate);
    EXPECT_EQ(0, after.spare1 + after.spare2 + after.spare3 + after.spare4 + after.spare5);
}

TEST(RenderChannel, BadInputNeverCrashes) {
    KivTest::TestClocks clocks;
    VoiceRenderChannel channel(2);
    channel.setFormat(opusMono());
    EXPECT_TRUE(channel.pushPacket(1000, nullptr, 0, true));     // decoded as silence
    EXPECT_TRUE(channel.pushPacket(1040, nullptr, -5, false));   // an empty raw frame
    EXPECT_TRUE(channel.pushPacket(1080, "\x01\x02\x03", 3, true));  // garbage
    AudioFramePtr out;
    for (int t = 0; t < 3 * 40; t += 40) {
        out.reset();
        channel.pop(t, out);
        ASSERT_TRUE(out);
    }

    // A format no frame size can be made of, or one beyond any real stream
    // (a 1000 s packet would make 48 MB concealment frames), gives empty
    // concealment frames.
    struct Bad { int32_t rate, channels, packetTime; };
    for (const Bad b : {Bad{0, 0, 40}, Bad{24000, 1, 1000000}}) {
        SCOPED_TRACE(b.packetTime);
        VoiceRenderChannel odd(3);
        KivVoice::AudioCodecInfo bad;
        bad.sampleRate = b.rate;
        bad.channels = b.channels;
        bad.packetTime = b.packetTime;
        odd.setFormat(bad);
        EXPECT_EQ(0, odd.frameBytes());
        odd.pushPacket(0, "\x01\x02", 2, false);
        for (int t = 0; t < 200; t += 40) {
            out.reset();
            odd.pop(t, out);
            if (out) {
                EXPECT_LE(out->bytes(), 2u);
            }
        }
        EXPECT_EQ(1, odd.framesDelivered());
    }
}

// The frame size (also that of concealment and silence frames) is whole
// sample frames, also where a packet time does not hold a whole number of
// samples: half a sample would shift every later sample by one byte.
TEST(RenderChannel, FrameSizeIsWholeSampleFrames) {
    KivTest::TestClocks clocks;
    struct Case {
        int32_t rate, channels, packetTime, bytes;
    } cases[] = {{24000, 1, 40, 1920}, {11025, 1, 60, 1322}, {22050, 2, 30, 2644}, {44100, 2, 10, 1764}, {8000, 1, 1, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels << ", " << c.packetTime << " ms");
        KivVoice::AudioCodecInfo format;
        format.sampleRate = c.rate;
        format.channels = c.channels;
        format.codecType = 2;
        format.packetTime = c.packetTime;
        VoiceRenderChannel channel(4);
        channel.setFormat(format);
        EXPECT_EQ(channel.frameBytes(), c.bytes);
    }
}

// The whole road with the real Opus decoder: a packet lost between two is
// rebuilt from the in-band redundancy of the next one.
TEST(RenderChannel, OpusLossIsRebuiltFromTheNextPacket) {
    KivTest::TestClocks clocks;
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(24000, 1, OPUS_APPLICATION_VOIP, &err);
    ASSERT_EQ(OPUS_OK, err);
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(30));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
    opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));

    VoiceRenderChannel channel(9);
    channel.setFormat(opusMono());
    std::vector<std::vector<int16_t>> sent;
    const int kLost = 6;
    for (int f = 0; f < 12; ++f) {
        std::vector<int16_t> pcm(960);
        for (int i = 0; i < 960; ++i) {
            const double t = (f * 960 + i) / 24000.0;
            pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 220 * t) + 3000 * std::sin(2 * M_PI * 660 * t));
        }
        sent.push_back(pcm);
        unsigned char packet[1500];
        const int len = opus_encode(enc, pcm.data(), 960, packet, sizeof packet);
        ASSERT_GT(len, 0);
        if (f == kLost) continue;
        ASSERT_TRUE(channel.pushPacket(1000 + 40 * f, reinterpret_cast<const char*>(packet), len, true));
    }
    opus_encoder_destroy(enc);
    ASSERT_EQ(12, channel.heldFrames());

    std::vector<double> energy;
    AudioFramePtr out;
    for (int f = 0; f < 12; ++f) {
        out.reset();
        channel.pop(f * 40, out);
        ASSERT_TRUE(out);
        ASSERT_EQ(1920u, out->bytes());
        double e = 0;
        for (size_t i = 0; i < out->sampleCount(); ++i) e += double(out->samples()[i]) * out->samples()[i];
        energy.push_back(e / out->sampleCount());
    }
    const double neighbours = (energy[kLost - 1] + energy[kLost + 1]) / 2;
    EXPECT_GT(energy[kLost], 0.25 * neighbours) << "the lost frame was filled with audio";
    EXPECT_LT(energy[kLost], 4.0 * neighbours);
}

}  // namespace
