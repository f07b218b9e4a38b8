/*
 * Drives the render side's channel manager through its public calls and checks what each pull
 * hands back. Tests put constant-value frames or raw packets into a channel's jitter buffer, then
 * call getData, which advances the play clock by 40, gathers the channels' frames, mixes them when
 * there are several and runs the result through the filter chain. Constant samples make the
 * expected mix plain arithmetic. The later tests cover channel limits, removal, timestamp wrap and
 * format changes, which are read back from the channels themselves.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "RenderTestSupport.h"
#include "audio/render/AudioChannelManager.h"
#include "audio/render/RenderFilterChain.h"
#include "kivhost/Logger.h"

using KivVoice::AudioChannelManager;
using KivVoice::AudioFramePtr;
using KivVoice::RenderFilterChain;
using KivVoice::VoiceRenderChannelPtr;

namespace {

// Records what the chain passed in its latest call. The counter goes up before the optional throw,
// so a call that ends in an exception is still counted.
class BlockFilter : public KivVoice::KivVoiceRenderFilterBase {
public:
    void onStart() override {}
    void onProcess(int timestamp, const char* pcm, int bytes) override {
        ++calls;
        lastTimestamp = timestamp;
        lastBytes = bytes;
        // An empty block has no first sample to read, so anything under two bytes is recorded as
        // 0.
        firstSample = bytes >= 2 ? reinterpret_cast<const int16_t*>(pcm)[0] : 0;
        if (throws) throw std::runtime_error("broken filter");
    }
    int calls = 0, lastTimestamp = -1, lastBytes = -1;
    int16_t firstSample = 0;
    bool throws = false;
};

// The manager keeps a pointer to the chain, so the chain is declared first: it is built before the
// manager and destroyed after it.
struct ManagerFixture : ::testing::Test {
    KivTest::TestClocks clocks;
    RenderFilterChain chain;
    AudioChannelManager manager{&chain};

    // Stores a frame of constant samples in a channel's jitter buffer.
    AudioFramePtr give(uint64_t id, int16_t value, int32_t key = 0) {
        VoiceRenderChannelPtr channel;
        // getChannel files a new channel when the id is unknown and returns the existing one
        // otherwise, so repeated calls with one id fill the same buffer.
        manager.getChannel(id, channel);
        AudioFramePtr frame = KivTest::constantFrame(960, value);
        channel->push(key, frame);
        return frame;
    }
};

TEST_F(ManagerFixture, NoChannelsYieldNothingButTheClockAdvances) {
    AudioFramePtr out;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_FALSE(manager.getData(out));
        EXPECT_FALSE(out);
        EXPECT_EQ(40 * i, manager.playClock());
    }
}

TEST_F(ManagerFixture, OneChannelsFrameIsPassedOnWithoutACopy) {
    auto filter = std::make_shared<BlockFilter>();
    chain.add(filter);
    AudioFramePtr frame = give(5, 1234);
    AudioFramePtr out;
    ASSERT_TRUE(manager.getData(out));
    // Comparing addresses, not samples, is what proves that a lone channel's frame was not copied.
    // The filter saw the same block: 960 samples of 2 bytes are 1920 bytes.
    EXPECT_EQ(frame.get(), out.get());
    EXPECT_EQ(1, filter->calls);
    EXPECT_EQ(1920, filter->lastBytes);
    EXPECT_EQ(1234, filter->firstSample);

    // Next pull: the channel conceals its missing frame and that frame is
    // passed on as it is.
    out.reset();
    ASSERT_TRUE(manager.getData(out));
    EXPECT_NE(frame.get(), out.get());
    EXPECT_EQ(1920u, out->bytes());
    EXPECT_EQ(0, out->timestamp);
}

// Frames are combined in pairs and the sum is held at 32000. Four frames of 10000 give 20000 and
// 20000, whose sum of 40000 becomes 32000; three give 20000 + 10000 = 30000. The negative case is
// expected one off the plain sum of -300.
TEST_F(ManagerFixture, SeveralChannelsAreMixed) {
    struct Case {
        std::vector<int16_t> values;
        int16_t mixed;
    };
    const std::vector<Case> cases = {
        {{1000, 2000}, 3000},
        {{20000, 20000}, 32000},
        {{10000, 10000, 10000}, 30000},         // ((1, 2), 3)
        {{10000, 10000, 10000, 10000}, 32000},  // ((1, 2), (3, 4))
        {{-100, -200}, -299},
    };
    uint64_t nextId = 100;
    for (const Case& c : cases) {
        // Channels left from the previous case would join this mix. Ids also keep counting up, so
        // each frame lands in a new channel, and its key 0 is accepted although earlier pulls have
        // moved the play clock on.
        manager.removeAllChannels();
        std::vector<AudioFramePtr> inputs;
        for (int16_t v : c.values) inputs.push_back(give(nextId++, v));
        AudioFramePtr out;
        ASSERT_TRUE(manager.getData(out));
        // The mix must have a frame of its own; writing it into an input would alter audio that
        // the channel handed out.
        for (const AudioFramePtr& in : inputs) EXPECT_NE(in.get(), out.get());
        ASSERT_EQ(1920u, out->bytes());
        EXPECT_EQ(0, out->timestamp);
        EXPECT_EQ(c.mixed, out->samples()[0]);
        EXPECT_EQ(c.mixed, out->samples()[959]);
    }
}

TEST_F(ManagerFixture, QuietChannelsDoNotJoinTheMix) {
    give(1, 700);
    VoiceRenderChannelPtr silent;
    manager.getChannel(2, silent);  // never had a frame: yields nothing
    AudioFramePtr out;
    ASSERT_TRUE(manager.getData(out));
    EXPECT_EQ(700, out->samples()[0]);
}

TEST_F(ManagerFixture, EmptyBlockSkipsTheFiltersAndAThrowingFilterDoesNotStopThePull) {
    auto filter = std::make_shared<BlockFilter>();
    filter->throws = true;
    chain.add(filter);
    VoiceRenderChannelPtr channel;
    manager.getChannel(1, channel);
    channel->pushPacket(0, nullptr, 0, false);  // an empty raw frame
    AudioFramePtr out;
    ASSERT_TRUE(manager.getData(out));
    EXPECT_EQ(0u, out->bytes());
    EXPECT_EQ(0, filter->calls);

    // Keys follow the play clock: the first pull used 0, so the next two frames are filed at 40
    // and 80.
    give(1, 55, 40);
    out.reset();
    EXPECT_TRUE(manager.getData(out));
    EXPECT_EQ(1, filter->calls);
    // With the filter out of the chain, the last pull still succeeds and the count stays at 1.
    chain.remove(filter);
    give(1, 55, 80);
    out.reset();
    EXPECT_TRUE(manager.getData(out));
    EXPECT_EQ(1, filter->calls);
}

TEST_F(ManagerFixture, NewChannelsTakeTheirLimitsFormatAndStartTime) {
    KivVoice::AudioCodecInfo stereo;
    stereo.sampleRate = 48000;
    stereo.channels = 2;
    manager.setFormat(stereo);
    manager.setStartTime(777);

    VoiceRenderChannelPtr a, b, c;
    manager.getChannel(1, a);
    EXPECT_EQ(0, a->minBufferFrames());
    EXPECT_EQ(25, a->maxBufferFrames());
    EXPECT_EQ(stereo, a->format());
    EXPECT_EQ(777, a->startTime());
    // Rate times 40 ms, 2 channels and 2 bytes a sample: 7680 bytes.
    EXPECT_EQ(48000 * 40 * 2 * 2 / 1000, a->frameBytes());

    // Limits given for an id before its first getChannel call are in force when that channel is
    // fetched.
    manager.setChannelBufferSize(2, 3, 6);
    manager.getChannel(2, b);
    EXPECT_EQ(3, b->minBufferFrames());
    EXPECT_EQ(6, b->maxBufferFrames());

    // The minimum is taken, but a maximum of 3 below it is ignored, so the earlier 6 stays.
    manager.setChannelBufferSize(2, 5, 3);  // maximum below minimum
    EXPECT_EQ(5, b->minBufferFrames());
    EXPECT_EQ(6, b->maxBufferFrames());

    manager.getChannel(1, c);
    EXPECT_EQ(a.get(), c.get());
    EXPECT_EQ(2u, manager.channelCount());
}

TEST_F(ManagerFixture, RemovingChannelsStopsAndForgetsThem) {
    Logger::Capture log;
    VoiceRenderChannelPtr held;
    give(1, 10);
    give(2, 10);
    give(3, 10);
    // This reference keeps channel 1 usable after its removal, so its emptied buffer can still be
    // inspected.
    manager.getChannel(1, held);
    manager.removeChannel(42);  // not filed: nothing
    EXPECT_EQ(0u, log.count("Voice Channel Stoped"));
    manager.removeChannel(1);
    EXPECT_EQ(1u, log.count("Voice Channel Stoped"));
    EXPECT_FALSE(manager.hasChannel(1));
    EXPECT_EQ(0, held->heldFrames()) << "its jitter buffer was reset";

    give(4, 10);
    manager.stopAllChannels();
    // One stop was logged for channel 1; channels 2, 3 and 4 add three more.
    EXPECT_EQ(4u, log.count("Voice Channel Stoped"));
    EXPECT_EQ(0u, manager.channelCount());
    AudioFramePtr out;
    EXPECT_FALSE(manager.getData(out));
}

TEST_F(ManagerFixture, StreamTimestampsWrappingPast2To31KeepPlaying) {
    VoiceRenderChannelPtr channel;
    manager.getChannel(1, channel);
    channel->setBufferSize(2, 25);
    const std::vector<char> pcm = KivTest::constantPcm(960, 3);
    AudioFramePtr out;
    int delivered = 0;
    for (int i = 0; i < 200; ++i) {
        // The sum is done unsigned because signed overflow is undefined. At i = 91 the stamp is
        // 2147483640; at i = 92 it passes the signed maximum and becomes -2147483616.
        const int32_t ts = static_cast<int32_t>(2147480000u + static_cast<uint32_t>(i) * 40u);
        channel->pushPacket(ts, pcm.data(), static_cast<int32_t>(pcm.size()), false);
        out.reset();
        // Size and sample value are both checked so that a block without the pushed audio does not
        // count as delivered.
        if (manager.getData(out) && out->bytes() == pcm.size() && out->samples()[0] == 3) ++delivered;
    }
    EXPECT_EQ(199, delivered);  // the first pull waits for the second frame
    EXPECT_EQ(0, channel->framesTooLate());
    EXPECT_EQ(0, channel->framesSkipped());
}

}  // namespace

namespace {

// A new format given to the manager re-formats a running channel (dropping
// its buffered audio) only when it changes how the stream is decoded or
// played: rate, channels, packet time, or Opus against Speex.
struct FormatChange {
    const char* name;
    int startCodec;  // 1 Opus, 2 Speex
    void (*change)(KivVoice::AudioCodecInfo&);
    bool reformats;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the struct's raw
// bytes.
void PrintTo(const FormatChange& c, std::ostream* os) { *os << c.name; }

class ChannelFormatChange : public ManagerFixture, public ::testing::WithParamInterface<FormatChange> {};

TEST_P(ChannelFormatChange, KeepsBufferedAudioUnlessTheStreamChanges) {
    const FormatChange& c = GetParam();
    KivVoice::AudioCodecInfo base;
    base.codecType = c.startCodec;
    manager.setFormat(base);
    // Two different keys are needed for two held frames, the state from which a drop to 0 can be
    // told.
    give(1, 7, 0);
    give(1, 7, 40);
    VoiceRenderChannelPtr channel;
    manager.getChannel(1, channel);
    ASSERT_EQ(2, channel->heldFrames());

    KivVoice::AudioCodecInfo next = base;
    c.change(next);
    manager.setFormat(next);
    EXPECT_EQ(c.reformats ? 0 : 2, channel->heldFrames());
    // The manager adopts the new format in every case, even when the running channel keeps its
    // audio.
    EXPECT_EQ(next, manager.format());
}

void reserved1(KivVoice::AudioCodecInfo& f) { f.reserved1 += 5; }
void reserved2(KivVoice::AudioCodecInfo& f) { f.reserved2 = 77; }
void speexNumber(KivVoice::AudioCodecInfo& f) { f.codecType = 3; }
void rate(KivVoice::AudioCodecInfo& f) { f.sampleRate = 48000; }
void channelsCount(KivVoice::AudioCodecInfo& f) { f.channels = 2; }
void packetTime(KivVoice::AudioCodecInfo& f) { f.packetTime = 20; }
void toOpus(KivVoice::AudioCodecInfo& f) { f.codecType = 1; }
void toSpeex(KivVoice::AudioCodecInfo& f) { f.codecType = 2; }
void same(KivVoice::AudioCodecInfo&) {}

// The rate, channel and packet time rows work only while the default format differs from 48000, 2
// and 20. Codec numbers 2 and 3 both count as Speex, so moving between them keeps the buffer.
const FormatChange kFormatChanges[] = {
    {"same_format", 1, same, false},
    {"reserved1_only", 1, reserved1, false},
    {"reserved2_only", 1, reserved2, false},
    {"another_speex_number", 2, speexNumber, false},
    {"sample_rate", 1, rate, true},
    {"channel_count", 1, channelsCount, true},
    {"packet_time", 1, packetTime, true},
    {"opus_to_speex", 1, toSpeex, true},
    {"speex_to_opus", 2, toOpus, true},
};

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Changes, ChannelFormatChange, ::testing::ValuesIn(kFormatChanges),
                         [](const ::testing::TestParamInfo<FormatChange>& i) { return std::string(i.param.name); });

}  // namespace
