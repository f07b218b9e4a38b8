/*
 * Runs the capture pipeline of VoiceDataProcessManager from raw PCM to encoded packets. Bytes
 * given to pushData collect in a buffer; processData cuts whole frames from it, passes them
 * through the filters in priority order, encodes them and hands the packets to the handler with a
 * timestamp and levels. RecorderFilter taps the samples on their way and RecordingHandler takes
 * the finished packets, so a test can compare both ends. A format from setCodecInfo and codec
 * state from prepare have to be in place before data turns into packets, and prepare also empties
 * the buffer, so it comes before pushData.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio/capture/CaptureTestSupport.h"
#include "audio/capture/VoiceDataProcessManager.h"
#include "audio/codec/OpusEncoder.h"
#include "audio/codec/SpeexEncoder.h"
#include "audio/processing/processor/IntensifyFilter.h"
#include "kivhost/Logger.h"

using namespace KivVoice;

namespace {

// A delivered packet reduced to plain values, so the record does not depend on how long the packet
// or the levels struct live after the callback.
struct Packet {
    int timestamp;
    size_t bytes;
    captureDataInfo_t levels;
};

class RecordingHandler : public IVoicePacketHandler {
public:
    void onVoicePacket(int timestampMs, boost::shared_ptr<std::vector<char>> packet, captureDataInfo_t* levels) override {
        // A null packet is recorded as 0 bytes and null levels as a default struct, so a missing
        // argument ends in a failed expectation and not in a crash.
        packets.push_back(Packet{timestampMs, packet ? packet->size() : 0, levels ? *levels : captureDataInfo_t()});
    }
    std::vector<Packet> packets;
};

// Copies every frame it sees; optionally appends its tag to a shared log.
class RecorderFilter : public KivVoiceCaptureFilterBase {
public:
    // Lower priorities run first, so prio picks the tap point: -1000 sees the samples before the
    // built-in filters, 100 sees them after. The log string is borrowed and has to outlive the
    // last run of the filter.
    explicit RecorderFilter(int prio, std::string t = "", std::string* log = nullptr) : tag(t), order(log) {
        setPriority(prio);
    }
    // Only reads the samples, so later filters and the encoder get the same frame as without the
    // recorder.
    bool onProcess(const char* pcm, int bytes, captureDataInfo_t*) override {
        frames.emplace_back(pcm, pcm + bytes);
        if (order) *order += tag;
        return true;
    }
    void onSettingChanged() override { ++settingChanges; }
    std::vector<std::vector<char>> frames;
    std::string tag;
    std::string* order;
    int settingChanges = 0;
};

using CaptureTest::format;

class FrameProcessor : public ::testing::Test {
protected:
    void SetUp() override {
        CaptureTest::installConfig();
        CaptureTest::installFakeCapture();
        // The gain is shared between tests, and one of them sets it to 50. Resetting it here keeps
        // the result independent of the order in which the tests run.
        CaptureTest::fakeGain() = 100;
    }
};

// Neighbouring samples differ by one, so a lost, doubled or shifted byte shows up in a comparison.
// Values wrap after 32767, so a pattern without repeats must stay within 65536 samples.
std::vector<int16_t> counting(size_t n, int16_t from = 0) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = int16_t(from + int16_t(i));
    return v;
}

}  // namespace

// The sizes of the pushed pieces must not matter: whatever the cuts, the frames have to match the
// source byte for byte. The recorder sits at priority -1000 so that it sees the samples before any
// built-in filter can change them.
TEST_F(FrameProcessor, CountingPatternInRandomCutsGivesExactFrames) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
        VoiceDataProcessManager p;
        auto recorder = std::make_shared<RecorderFilter>(-1000);
        p.addFilter(recorder);
        RecordingHandler handler;
        p.setCodecInfo(AudioCodecInfo());
        p.prepare();
        p.setTimestamp(1000);
        p.setPacketHandler(&handler);
        ASSERT_EQ(p.getFrameBytes(), 1920);

        // 28923 samples are 57846 bytes. Thirty frames of 1920 bytes take 57600, which leaves the
        // 246 bytes expected at the end.
        const size_t totalSamples = 960 * 30 + 123;
        std::vector<int16_t> source = counting(totalSamples);
        const char* bytes = reinterpret_cast<const char*>(source.data());
        const size_t total = totalSamples * 2;
        std::mt19937 rng(seed);
        size_t at = 0;
        while (at < total) {
            size_t cut = std::min(total - at, size_t(1 + rng() % 5000));  // odd cuts split samples
            p.pushData(bytes + at, int(cut));
            at += cut;
            // About one push in three is not followed by processing, so a later call finds the
            // bytes of several pushes and has to drain more than one frame at once.
            if (rng() % 3) p.processData();
        }
        p.processData();

        ASSERT_EQ(handler.packets.size(), 30u) << seed;
        ASSERT_EQ(recorder->frames.size(), 30u);
        for (size_t k = 0; k < 30; ++k) {
            // The clock moves on before the packet is stamped: starting from 1000, the first
            // packet carries 1040 and the thirtieth 2200.
            EXPECT_EQ(handler.packets[k].timestamp, int(1000 + 40 * (k + 1)));
            EXPECT_GT(handler.packets[k].bytes, 0u);
            ASSERT_EQ(recorder->frames[k].size(), 1920u);
            EXPECT_EQ(0, std::memcmp(recorder->frames[k].data(), bytes + k * 1920, 1920)) << "frame " << k;
        }
        EXPECT_EQ(p.bufferedBytes(), 246);
        EXPECT_EQ(p.getTimestamp(), 1000 + 30 * 40);
    }
}

TEST_F(FrameProcessor, BuffersUntilAFormatIsSetAndKeepsTheRemainder) {
    VoiceDataProcessManager p;
    RecordingHandler handler;
    p.setPacketHandler(&handler);
    std::vector<int16_t> pcm = counting(2500);
    p.pushData(pcm.data(), 5000);
    p.processData();
    EXPECT_TRUE(handler.packets.empty());
    EXPECT_EQ(p.bufferedBytes(), 5000);
    EXPECT_EQ(p.getEncoder(), nullptr);

    p.setCodecInfo(AudioCodecInfo());
    EXPECT_NE(dynamic_cast<KOpusEncoder*>(p.getEncoder()), nullptr);
    // prepare would drop the 5000 bytes already waiting, so the encoder is created directly. Two
    // frames take 3840 of them and 1160 stay behind.
    p.getEncoder()->create();  // codec state without clearing the ring
    p.processData();
    ASSERT_EQ(handler.packets.size(), 2u);
    EXPECT_EQ(p.bufferedBytes(), 1160);
    EXPECT_EQ(handler.packets[0].timestamp, 40);

    // A new run starts clean: leftover bytes of the last run are dropped.
    p.prepare();
    EXPECT_EQ(p.bufferedBytes(), 0);
}

TEST_F(FrameProcessor, TimestampsCountOnWithoutAHandler) {
    VoiceDataProcessManager p;
    p.setCodecInfo(AudioCodecInfo());
    p.prepare();
    p.setTimestamp(500);
    std::vector<int16_t> pcm = counting(960 * 4);
    // Frames are consumed and the clock advances even when nobody receives them: three frames move
    // 500 to 620. A handler attached later therefore starts at 660, not at 540.
    p.pushData(pcm.data(), 1920 * 3);
    p.processData();
    EXPECT_EQ(p.getTimestamp(), 620);
    RecordingHandler handler;
    p.setPacketHandler(&handler);
    p.pushData(pcm.data(), 1920);
    p.processData();
    ASSERT_EQ(handler.packets.size(), 1u);
    EXPECT_EQ(handler.packets[0].timestamp, 660);
}

// Timestamps wrap past the largest int, as the host's counters do.
TEST_F(FrameProcessor, TimestampsWrapPastTheLargestInt) {
    VoiceDataProcessManager p;
    RecordingHandler handler;
    p.setPacketHandler(&handler);
    p.setCodecInfo(AudioCodecInfo());
    p.prepare();
    // 2147483627 + 40 is 2147483667, which is 20 past the largest int; less 2^32 it becomes
    // -2147483629. The next two frames count on from there in steps of 40.
    p.setTimestamp(2147483627);
    std::vector<int16_t> pcm = counting(960 * 3);
    p.pushData(pcm.data(), 1920 * 3);
    p.processData();
    ASSERT_EQ(handler.packets.size(), 3u);
    EXPECT_EQ(handler.packets[0].timestamp, -2147483629);
    EXPECT_EQ(handler.packets[1].timestamp, -2147483589);
    EXPECT_EQ(handler.packets[2].timestamp, -2147483549);
    EXPECT_EQ(p.getTimestamp(), -2147483549);
}

// A capture frame holds whole sample frames: a packet time that holds a
// fraction of a sample per channel is cut to the whole samples, so no frame
// starts on the right channel or in the middle of a sample.
TEST_F(FrameProcessor, FramesHoldWholeSampleFrames) {
    // 22050 Hz for 30 ms is 661.5 samples per channel. Cut to 661, at 2 channels of 2 bytes, this
    // gives 2644 bytes; keeping the half sample would give 2646, which is not a multiple of 4.
    struct Case { AudioCodecInfo f; int32_t bytes; } cases[] = {
        {format(22050, 2, 1, 30), 2644}, {format(11025, 2, 1, 60), 2644}, {format(22050, 1, 1, 10), 440},
        {format(11025, 1, 1, 20), 440},  {format(44100, 2, 1, 10), 1764}, {format(24000, 1, 1, 40), 1920},
        {format(16000, 2, 1, 40), 2560},
    };
    for (const Case& c : cases) {
        VoiceDataProcessManager p;
        p.setCodecInfo(c.f);
        EXPECT_EQ(p.getFrameBytes(), c.bytes) << c.f.sampleRate << " Hz, " << c.f.channels << " ch, " << c.f.packetTime;
        EXPECT_EQ(p.getFrameBytes() % (2 * c.f.channels), 0);
    }
}

TEST_F(FrameProcessor, RefusedEncodesDiscardOneFramePerCall) {
    VoiceDataProcessManager p;
    RecordingHandler handler;
    p.setPacketHandler(&handler);
    p.setCodecInfo(format(8000, 1, 1, 40));  // 640-byte frames: less than one Opus frame
    p.prepare();
    p.setTimestamp(100);
    ASSERT_EQ(p.getFrameBytes(), 640);
    std::vector<int16_t> pcm = counting(320 * 3);
    p.pushData(pcm.data(), 1920);
    // A refused frame is dropped and ends the call, so three frames need three calls: 1920 bytes
    // fall to 1280, then 640. The timestamp stays at 100 because no packet was made.
    p.processData();
    EXPECT_EQ(p.bufferedBytes(), 1280);
    p.processData();
    EXPECT_EQ(p.bufferedBytes(), 640);
    EXPECT_TRUE(handler.packets.empty());
    EXPECT_EQ(p.getTimestamp(), 100);
}

TEST_F(FrameProcessor, FilterOrderAndIdentity) {
    VoiceDataProcessManager p;
    std::string order;
    auto a = std::make_shared<RecorderFilter>(5, "a", &order);
    auto b = std::make_shared<RecorderFilter>(1, "b", &order);
    auto c = std::make_shared<RecorderFilter>(5, "c", &order);
    p.addFilter(a);
    p.addFilter(b);
    p.addFilter(c);
    p.addFilter(a);        // once only
    p.addFilter(nullptr);  // nothing
    // Removal goes by object identity. This filter was not added, so the list keeps its size
    // although the type is the same.
    p.removeFilter(std::make_shared<RecorderFilter>(0));
    EXPECT_EQ(p.filtersInOrder().size(), 8u);  // five built-in filters and three of ours

    char frame[8] = {};
    captureDataInfo_t info;
    p.runFilters(frame, 8, &info);
    // b runs first with priority 1; a and c share 5 and keep the order in which they were added.
    EXPECT_EQ(order, "bac");

    // The position is decided when a filter is added, so a changed priority takes effect only
    // after removing and adding the filter again.
    a->setPriority(0);  // the entry keeps its place
    order.clear();
    p.runFilters(frame, 8, &info);
    EXPECT_EQ(order, "bac");
    p.removeFilter(a);
    p.addFilter(a);
    order.clear();
    p.runFilters(frame, 8, &info);
    EXPECT_EQ(order, "abc");

    // Built-in filters run by their configured priorities: the two
    // enhancement filters (0, not configured), intensify (10), voice
    // activity (20), energy (29).
    std::vector<VoiceDataProcessManager::FilterPtr> all = p.filtersInOrder();
    std::vector<int> priorities;
    for (auto& f : all) priorities.push_back(f->getPriority());
    EXPECT_EQ(priorities, (std::vector<int>{0, 0, 0, 1, 5, 10, 20, 29}));

    // Every filter learns the format and hears of setting changes.
    p.setCodecInfo(AudioCodecInfo());
    p.updateFilterSettings();
    // One call comes from setCodecInfo and one from updateFilterSettings; adding the filter does
    // not count as a change.
    EXPECT_EQ(b->settingChanges, 2);
}

// The first format picks the encoder, codec 0 giving Speex and 1 giving Opus, and later formats
// keep it even when they name the other codec. At 40 ms and 48000 Hz the first Speex frame is cut
// from 3840 to 2560 bytes per channel, while the 80 ms frame keeps its 7680 bytes. A second format
// gets its full size.
TEST_F(FrameProcessor, EncoderChoiceAndSpeexFrameLimit) {
    struct Case {
        AudioCodecInfo first;
        int32_t firstBytes;
        bool speex;
        AudioCodecInfo second;
        int32_t secondBytes;
    } cases[] = {
        {format(48000, 1, 0, 40), 2560, true, format(48000, 1, 0, 40), 3840},
        {format(48000, 2, 0, 40), 5120, true, format(24000, 1, 1, 40), 1920},
        {format(32000, 1, 0, 80), 5120, true, format(48000, 2, 0, 40), 7680},
        {format(48000, 1, 0, 80), 7680, true, format(24000, 1, 0, 40), 1920},
        {format(24000, 1, 0, 40), 1920, true, format(48000, 1, 1, 20), 1920},
        {format(24000, 1, 1, 40), 1920, false, format(48000, 1, 0, 40), 3840},
    };
    for (const Case& c : cases) {
        VoiceDataProcessManager p;
        p.setCodecInfo(c.first);
        EXPECT_EQ(p.getFrameBytes(), c.firstBytes);
        IAudioEncoder* enc = p.getEncoder();
        EXPECT_EQ(dynamic_cast<SpeexEncoder*>(enc) != nullptr, c.speex);
        p.setCodecInfo(c.second);  // the encoder stays, the cap is not applied again
        EXPECT_EQ(p.getEncoder(), enc);
        EXPECT_EQ(p.getFrameBytes(), c.secondBytes);
    }
}

// The Speex encoder runs 16000 Hz: a stream at that rate writes no failure
// line, a stream at another rate is named in one.
TEST_F(FrameProcessor, SpeexRateLineNamesTheStreamRate) {
    struct Case { int32_t rate; const char* line; } cases[] = {
        {16000, nullptr},
        {48000, "unsupported_rate_speex_encoder|rate=48000"},
        {24000, "unsupported_rate_speex_encoder|rate=24000"},
    };
    for (const Case& c : cases) {
        // Opened before the manager exists, so lines from both setCodecInfo and prepare fall
        // within the capture.
        Logger::Capture log;
        VoiceDataProcessManager p;
        p.setCodecInfo(format(c.rate, 1, 0, 40));
        p.prepare();
        if (c.line)
            EXPECT_TRUE(log.contains("KivVoice", c.line)) << c.rate;
        else
            EXPECT_FALSE(log.contains("unsupported_rate_speex_encoder")) << c.rate;
    }
}

TEST_F(FrameProcessor, UnusableFormatsAreRefused) {
    // Besides zero and negative values, the table holds products too large for 32 bits (400000000
    // Hz for 40 ms), a frame of no samples (1 Hz for 1 ms) and a packet time just over one second.
    struct Case { AudioCodecInfo f; } cases[] = {
        {format(0, 1, 1, 40)},          {format(-8000, 1, 1, 40)},     {format(24000, 0, 1, 40)},
        {format(24000, 3, 1, 40)},      {format(24000, -1, 1, 40)},    {format(24000, 1, 1, 0)},
        {format(24000, 1, 1, -40)},     {format(2000000000, 2, 1, 40)}, {format(48000, 2, 1, 2000000000)},
        {format(1, 1, 1, 1)},           {format(24000, 1, 1, 1001)},   {format(24000, 1, 1, 2147483647)},
        {format(400000000, 1, 1, 40)},
    };
    for (const Case& c : cases) {
        Logger::Capture log;
        VoiceDataProcessManager p;
        p.setCodecInfo(format(16000, 1, 1, 40));
        p.setTimestamp(77);
        p.setCodecInfo(c.f);
        EXPECT_TRUE(log.contains("capture_format_refused")) << c.f.sampleRate << " " << c.f.channels << " " << c.f.packetTime;
        // A refusal changes nothing: the earlier format, its frame size (640 samples, 1280 bytes)
        // and the clock stay in force.
        EXPECT_EQ(p.getCodecInfo(), format(16000, 1, 1, 40));
        EXPECT_EQ(p.getFrameBytes(), 1280);
        EXPECT_EQ(p.getTimestamp(), 77);
    }
}

TEST_F(FrameProcessor, LevelsDescribeTheFrameAfterTheGain) {
    VoiceDataProcessManager p;
    auto after = std::make_shared<RecorderFilter>(100);  // runs after every built-in filter
    p.addFilter(after);
    RecordingHandler handler;
    p.setPacketHandler(&handler);
    CaptureTest::fakeGain() = 50;
    p.setCodecInfo(AudioCodecInfo());  // the intensify filter reads the gain
    EXPECT_EQ(p.intensifyFilter()->currentGain(), 50);
    p.prepare();
    std::vector<int16_t> pcm(960);
    // The samples run from -3001 to 2999, mostly odd, so halving shows the rounding: -3001 must
    // become -1500, cut toward zero, where a bit shift would give -1501.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t((i % 7) * 1000 - 3001);
    p.pushData(pcm.data(), 1920);
    p.processData();
    ASSERT_EQ(handler.packets.size(), 1u);
    ASSERT_EQ(after->frames.size(), 1u);
    const int16_t* seen = reinterpret_cast<const int16_t*>(after->frames[0].data());
    int32_t peak = 0;
    double sum = 0;
    for (int i = 0; i < 960; ++i) {
        EXPECT_EQ(seen[i], int16_t(pcm[size_t(i)] / 2));
        peak = std::max(peak, std::abs(int32_t(seen[i])));
        sum += std::abs(int32_t(seen[i]));
    }
    EXPECT_EQ(handler.packets[0].levels.amplitude, peak);
    // The factor is a float widened to double. Dividing by 24000.0 would give a slightly different
    // value and fail this comparison.
    EXPECT_DOUBLE_EQ(handler.packets[0].levels.energy, sum * double(1.0f / 24000.0f));
    EXPECT_GT(handler.packets[0].levels.voiceLevel, 0.0f);

    CaptureTest::fakeGain() = 100;
    // A new gain is picked up only when the filters are told that settings changed.
    p.updateFilterSettings();
    EXPECT_EQ(p.intensifyFilter()->currentGain(), 100);
}
