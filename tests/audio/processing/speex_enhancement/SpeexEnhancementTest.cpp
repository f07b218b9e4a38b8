#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/dsp/EchoCanceller.h"
#include "audio/dsp/PlaybackBuffer.h"
#include "audio/dsp/SpeechPreprocessor.h"
#include "audio/dsp/echo/EchoSceneUtil.h"
#include "audio/processing/processor/EnergyAndAmplitudeFilter.h"
#include "audio/processing/processor/SpeexPreprocessor.h"
#include "audio/processing/speex_enhancement/EnhancementTestSupport.h"
#include "kivhost/Logger.h"

using namespace KivVoice;
using namespace EnhancementTest;

namespace {

const char kVerifyText[] =
    "KivVoice::SpeexPreprocessor::__InitProcessor@audio\\processing\\processor\\SpeexPreprocessor:59 Failed to get config";

class Enhancement : public ::testing::Test {
protected:
    void SetUp() override {
        installConfig();
        itemMode() = Item::Absent;
        t0 = startClock();
    }
    void TearDown() override {
        itemMode() = Item::Absent;
        kivsim::Clock::useRealTime();
    }
    // Moves the simulated counter to t0 + ms.
    void clockTo(double ms) {
        const double now = playbackClockMs() - t0;
        ASSERT_GE(ms, now);
        kivsim::Clock::advance(uint32_t(ms - now));
    }
    double t0 = 0.0;
};

size_t countTag(const Logger::Capture& log, const std::string& tag, const std::string& text) {
    size_t n = 0;
    for (const Logger::Line& l : log.lines())
        if (l.tag == tag && l.text == text) ++n;
    return n;
}

}  // namespace

TEST_F(Enhancement, ConstructionReadsTheVoiceConfigurationAndWaitsForSizing) {
    Logger::Capture log;
    SpeexPreprocessor f;
    EXPECT_EQ(f.getPriority(), 15);
    EXPECT_TRUE(f.getActivate());
    EXPECT_TRUE(log.contains("KivVoice", "speex|act=1"));
    EXPECT_EQ(f.getFlags(), 7);
    EXPECT_EQ(f.preprocessorState(0), nullptr);
    EXPECT_EQ(f.echoCancellerState(), nullptr);
    EXPECT_FALSE(log.contains("speex|enb="));  // the item is read when states are made

    // Unsized: the levels are still cleared, the frame is left alone.
    std::vector<int16_t> frame = toneFrame(960, 1);
    const std::vector<int16_t> before = frame;
    captureDataInfo_t info;
    info.amplitude = 5;
    info.energy = 2.0;
    info.voiceLevel = 0.5f;
    EXPECT_FALSE(f.process(bytesOf(frame), sizeOf(frame), &info));
    EXPECT_EQ(frame, before);
    EXPECT_EQ(info.amplitude, 0);
    EXPECT_EQ(info.energy, 0.0);
    EXPECT_EQ(info.voiceLevel, 0.0f);
}

// CONFIG_ITEM_SPEEX_ENHANCEMENT_OFF absent or false (or unreadable): the full
// settings; true: only the voice decision and the noise suppression are sent.
TEST_F(Enhancement, ConfigurationItemChoosesFullOrDefaultSettings) {
    struct Row {
        const char* name;
        Item item;
        int channels;
        bool full;
        bool verify;
    } rows[] = {
        {"item absent", Item::Absent, 1, true, false},
        {"item false", Item::False, 1, true, false},
        {"item true", Item::True, 1, false, false},
        {"no configuration service", Item::NoService, 1, true, true},
        {"service fails to answer", Item::Throws, 1, true, false},
        {"stereo, item absent", Item::Absent, 2, true, false},
        {"stereo, item true", Item::True, 2, false, false},
    };
    // request, value with the full settings, preprocessor default
    struct Setting {
        int request;
        int full;
        int fallback;
    } settings[] = {
        {PP_GET_VAD, 1, 1},
        {PP_GET_NOISE_SUPPRESS, -30, -30},
        {PP_GET_AGC, 1, 0},  // flags 7: automatic gain bit set
        {PP_GET_DENOISE, 1, 1},
        {PP_GET_DEREVERB, 1, 0},
        {PP_GET_AGC_TARGET, 28000, 8000},
        {PP_GET_AGC_MAX_GAIN, 10, 30},
        {PP_GET_AGC_DECREMENT, -40, -40},
        {PP_GET_ECHO_SUPPRESS, -60, -40},
        {PP_GET_ECHO_SUPPRESS_ACTIVE, -55, -15},
        {PP_GET_PROB_START, 35, 35},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        itemMode() = row.item;
        Logger::Capture log;
        SpeexPreprocessor f;
        f.setFrameFormat(960 * row.channels, 24000 * row.channels, row.channels);
        EXPECT_EQ(log.count(row.full ? "speex|enb=1" : "speex|enb=0"), size_t(row.channels));
        EXPECT_EQ(log.count("speex|enb="), size_t(row.channels));
        EXPECT_EQ(countTag(log, "[VERIFY]", kVerifyText), row.verify ? size_t(row.channels) : 0u);
        for (int slot = 0; slot < 2; ++slot) {
            SpeexPreprocessorState* st = f.preprocessorState(slot);
            if (slot >= row.channels) {
                EXPECT_EQ(st, nullptr);
                continue;
            }
            ASSERT_NE(st, nullptr);
            for (const Setting& s : settings)
                EXPECT_EQ(getInt(st, s.request), row.full ? s.full : s.fallback) << "request " << s.request;
            void* echo = reinterpret_cast<void*>(1);
            speex_preprocess_ctl(st, PP_GET_ECHO_STATE, &echo);
            // Mono: the canceller is attached whatever the item; stereo: none.
            EXPECT_EQ(echo, row.channels == 1 ? static_cast<void*>(f.echoCancellerState()) : nullptr);
        }
        ASSERT_NE(f.echoCancellerState(), nullptr);
    }
}

TEST_F(Enhancement, FlagsReachEveryPreprocessorState) {
    SpeexPreprocessor stereo;
    stereo.setFrameFormat(1920, 48000, 2);
    EXPECT_EQ(getInt(stereo.preprocessorState(0), PP_GET_AGC), 1);
    EXPECT_EQ(getInt(stereo.preprocessorState(1), PP_GET_AGC), 1);
    stereo.setFlags(6);  // what the frame processor does for a stereo format
    EXPECT_EQ(stereo.getFlags(), 6);
    EXPECT_EQ(getInt(stereo.preprocessorState(0), PP_GET_AGC), 0);
    EXPECT_EQ(getInt(stereo.preprocessorState(1), PP_GET_AGC), 0);
    stereo.reset();  // new states take the stored flags
    EXPECT_EQ(getInt(stereo.preprocessorState(0), PP_GET_AGC), 0);
    EXPECT_EQ(getInt(stereo.preprocessorState(1), PP_GET_AGC), 0);

    auto attached = [](SpeexPreprocessor& f) {
        void* echo = nullptr;
        speex_preprocess_ctl(f.preprocessorState(0), PP_GET_ECHO_STATE, &echo);
        return echo;
    };
    SpeexPreprocessor mono;
    mono.setFlags(6);
    mono.setFrameFormat(960, 24000, 1);
    ASSERT_NE(mono.echoCancellerState(), nullptr);
    EXPECT_EQ(attached(mono), mono.echoCancellerState());
    // Without the echo bit the canceller no longer runs, so the preprocessor
    // must not go on reading its last residual.
    mono.setFlags(4);
    EXPECT_EQ(attached(mono), nullptr);
    mono.setFlags(6);
    EXPECT_EQ(attached(mono), mono.echoCancellerState());
    mono.setFlags(4);
    mono.reset();
    EXPECT_EQ(attached(mono), nullptr);
}

// Sizing one filter through a series of formats: each usable one gets states
// of its own shape, each unusable one leaves the filter without states and
// its frames untouched.
TEST_F(Enhancement, SizingBuildsStatesForTheFormatAndRefusesUnusableOnes) {
    struct Row {
        int32_t samples, rate, channels;
        int perChannel;  // 0: unusable
    } rows[] = {
        {960, 24000, 1, 960}, {1920, 48000, 2, 960}, {480, 24000, 1, 480}, {960, 24000, 3, 0},
        {882, 44100, 2, 441}, {960, 0, 1, 0},        {-1920, 24000, 1, 0}, {3, 8000, 2, 0},
        {1, 24000, 1, 0},     {2, 8000, 1, 2},       {1 << 21, 48000, 2, 0},
    };
    SpeexPreprocessor f;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.samples << " samples, " << row.rate << " Hz, " << row.channels << " ch");
        Logger::Capture log;
        f.setFrameFormat(row.samples, row.rate, row.channels);
        EXPECT_EQ(f.getFrameSamples(), row.samples);
        EXPECT_EQ(f.getBitsPerSample(), 16);
        EXPECT_EQ(f.getFrameCounter(), 0);
        if (row.perChannel == 0) {
            EXPECT_EQ(log.count("speex|bad_format"), 1u);
            EXPECT_EQ(f.preprocessorState(0), nullptr);
            EXPECT_EQ(f.preprocessorState(1), nullptr);
            EXPECT_EQ(f.echoCancellerState(), nullptr);
            std::vector<int16_t> frame = toneFrame(960, 3);
            const std::vector<int16_t> before = frame;
            captureDataInfo_t info;
            EXPECT_FALSE(f.process(bytesOf(frame), sizeOf(frame), &info));
            EXPECT_EQ(frame, before);
            continue;
        }
        EXPECT_EQ(log.count("speex|bad_format"), 0u);
        for (int slot = 0; slot < 2; ++slot) {
            if (slot < row.channels) {
                ASSERT_NE(f.preprocessorState(slot), nullptr);
                EXPECT_EQ(getInt(f.preprocessorState(slot), PP_GET_PSD_SIZE), row.perChannel);
            } else {
                EXPECT_EQ(f.preprocessorState(slot), nullptr);
            }
        }
        const SpeexEchoCancellerState* ec = f.echoCancellerState();
        ASSERT_NE(ec, nullptr);
        EXPECT_EQ(ec->frameSize, row.samples);
        EXPECT_EQ(ec->blockCount, 5);
        EXPECT_EQ(ec->micCount, row.channels);
        EXPECT_EQ(ec->speakerCount, row.channels);
        EXPECT_EQ(ec->sampleRate, row.rate);
        // A whole frame of the format is processed.
        std::vector<int16_t> frame = toneFrame(size_t(row.samples), 4);
        captureDataInfo_t info;
        EXPECT_TRUE(f.process(bytesOf(frame), sizeOf(frame), &info));
        EXPECT_EQ(f.getFrameCounter(), 1);
    }
}

// The states are made for one frame length: any other length is refused
// before a sample is read (each frame is its own exactly sized allocation,
// so a read or write beyond it shows under the address sanitizer).
TEST_F(Enhancement, FramesOfAnotherSizeAreLeftAloneWithOneLogLine) {
    struct Row {
        int channels;
        int32_t frameSamples;
        std::vector<int> badSizes;
    } rows[] = {
        {1, 960, {0, 1, 2, 1918, 1919, 1921, 1922, 3840, -2}},
        {2, 1920, {1920, 3838, 3836, 3842, 7680, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.channels);
        SpeexPreprocessor f;
        f.setFrameFormat(row.frameSamples, 24000, row.channels);
        Logger::Capture log;
        for (int bytes : row.badSizes) {
            std::vector<char> frame(size_t(std::max(bytes, 0)));
            for (size_t i = 0; i < frame.size(); ++i) frame[i] = char(i * 37 + 11);
            const std::vector<char> before = frame;
            captureDataInfo_t info;
            info.amplitude = 9;
            EXPECT_FALSE(f.process(frame.data(), bytes, &info)) << bytes;
            EXPECT_EQ(frame, before) << bytes;
            EXPECT_EQ(info.amplitude, 0) << bytes;
        }
        EXPECT_EQ(log.count("speex|bad_frame"), 1u);
        EXPECT_EQ(f.getFrameCounter(), 0);
        captureDataInfo_t info;
        EXPECT_FALSE(f.process(nullptr, row.frameSamples * 2, &info));

        std::vector<int16_t> good = toneFrame(size_t(row.frameSamples), 5);
        EXPECT_TRUE(f.process(bytesOf(good), sizeOf(good), &info));
        EXPECT_EQ(f.getFrameCounter(), 1);
        EXPECT_FALSE(f.process(bytesOf(good), sizeOf(good), nullptr));
    }
}

// Levels written by a filter that ran before this one are gone afterwards.
TEST_F(Enhancement, ClearsTheLevelsOfFiltersThatRanBefore) {
    EnergyAndAmplitudeFilter energy;
    energy.channelCount = 1;
    energy.energyRate = 24000;
    for (int channels = 1; channels <= 2; ++channels) {
        SpeexPreprocessor f;
        f.setFrameFormat(960 * channels, 24000, channels);
        std::vector<int16_t> frame = toneFrame(size_t(960 * channels), 6);
        captureDataInfo_t info;
        info.voiceLevel = 0.7f;
        ASSERT_TRUE(energy.process(bytesOf(frame), sizeOf(frame), &info));
        ASSERT_GT(info.amplitude, 0);
        EXPECT_TRUE(f.process(bytesOf(frame), sizeOf(frame), &info));
        EXPECT_EQ(info.amplitude, 0);
        EXPECT_EQ(info.energy, 0.0);
        EXPECT_EQ(info.voiceLevel, 0.0f);
    }
}

// The capture clock starts at the performance counter, moves one frame per
// frame and is re-anchored when it is more than 60 ms behind or 20 ms ahead
// of the counter. Nothing is played in these runs.
TEST_F(Enhancement, CaptureClockFollowsTheCounterAndReanchors) {
    struct Row {
        const char* name;
        int32_t frameSamples;
        std::vector<int> steps;        // counter advance before each frame, ms
        std::vector<double> expected;  // clock after each frame, ms from the start
    } rows[] = {
        {"first frame anchors", 960, {7}, {47}},
        {"steady 40 ms frames", 960, {0, 40, 40, 40}, {40, 80, 120, 160}},
        {"61 ms behind re-anchors", 960, {0, 40, 101, 40}, {40, 80, 181, 221}},
        {"60 ms behind is kept", 960, {0, 40, 100}, {40, 80, 120}},
        {"21 ms ahead re-anchors", 960, {0, 40, 19}, {40, 80, 99}},
        {"20 ms ahead is kept", 960, {0, 40, 20}, {40, 80, 120}},
        {"a burst at one instant", 960, {0, 0, 0, 0}, {40, 40, 40, 40}},
        // Short frames move the clock by their own duration and stay in step.
        {"20 ms frames", 480, {0, 20, 20, 20, 20, 20}, {20, 40, 60, 80, 100, 120}},
        {"20 ms frames, counter 61 ms late", 480, {0, 20, 81}, {20, 40, 121}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        t0 = startClock();
        SpeexPreprocessor f;
        f.setFlags(6);
        f.setFrameFormat(row.frameSamples, 24000, 1);
        double elapsed = 0;
        for (size_t k = 0; k < row.steps.size(); ++k) {
            elapsed += row.steps[k];
            clockTo(elapsed);
            std::vector<int16_t> frame = toneFrame(size_t(row.frameSamples), uint32_t(k));
            captureDataInfo_t info;
            ASSERT_TRUE(f.process(bytesOf(frame), sizeOf(frame), &info));
            EXPECT_EQ(f.getCaptureClock() - t0, row.expected[k]) << "frame " << k;
        }
        // Sizing and resetting keep the clock.
        const double clock = f.getCaptureClock();
        f.reset();
        f.setFrameFormat(row.frameSamples, 24000, 1);
        EXPECT_EQ(f.getCaptureClock(), clock);
    }

    // Without the echo bit the echo step, and with it the clock, never runs.
    t0 = startClock();
    SpeexPreprocessor off;
    off.setFlags(4);
    off.setFrameFormat(960, 24000, 1);
    for (int k = 0; k < 3; ++k) {
        clockTo(40.0 * (k + 1));
        std::vector<int16_t> frame = toneFrame(960, uint32_t(k));
        captureDataInfo_t info;
        ASSERT_TRUE(off.process(bytesOf(frame), sizeOf(frame), &info));
    }
    EXPECT_EQ(off.getCaptureClock(), 0.0);
}

TEST_F(Enhancement, RestartsAfterTheFrameLimitAndKeepsTheClock) {
    SpeexPreprocessor f;
    f.setFlags(6);
    f.setFrameFormat(960, 24000, 1);
    auto frameAt = [&](double ms) {
        clockTo(ms);
        std::vector<int16_t> frame = toneFrame(960, uint32_t(ms));
        captureDataInfo_t info;
        return f.process(bytesOf(frame), sizeOf(frame), &info);
    };
    ASSERT_TRUE(frameAt(0));
    ASSERT_TRUE(frameAt(40));
    EXPECT_EQ(f.getFrameCounter(), 2);
    // Mark the current states.
    int start = 90;
    speex_preprocess_ctl(f.preprocessorState(0), PP_SET_PROB_START, &start);
    f.echoCancellerState()->frameCount = 1234;

    f.setFrameCounter(SpeexPreprocessor::kRestartAfterFrames - 1);
    ASSERT_TRUE(frameAt(80));
    EXPECT_EQ(f.getFrameCounter(), SpeexPreprocessor::kRestartAfterFrames);
    EXPECT_EQ(getInt(f.preprocessorState(0), PP_GET_PROB_START), 90);
    const double clock = f.getCaptureClock();

    ASSERT_TRUE(frameAt(120));  // this frame exceeds the limit
    EXPECT_EQ(f.getFrameCounter(), 0);
    EXPECT_EQ(getInt(f.preprocessorState(0), PP_GET_PROB_START), 35);
    ASSERT_NE(f.echoCancellerState(), nullptr);
    EXPECT_EQ(f.echoCancellerState()->frameCount, 0);  // nothing played: not run since
    void* echo = nullptr;
    speex_preprocess_ctl(f.preprocessorState(0), PP_GET_ECHO_STATE, &echo);
    EXPECT_EQ(echo, f.echoCancellerState());
    EXPECT_EQ(f.getCaptureClock(), clock + 40);  // carried on, not re-anchored
    ASSERT_TRUE(frameAt(160));
    EXPECT_EQ(f.getFrameCounter(), 1);
}

namespace {

// A mono echo scene at 24 kHz in 40 ms frames. The play side stores the far
// end in blocks stamped with the time they are heard (t0 + 40 ms per block,
// shifted by stampShiftMs), always at least 60 ms ahead of the counter. The
// microphone hears the far end through a room path, plus a little noise;
// microphone frame k covers the heard time t0 + 13 ms + k frames and is
// processed once it is complete, a few ms late (0 to 10 ms).
struct SceneRun {
    double erleDb = 0.0;   // microphone over output energy, from 3 s on
    int frames = 0;
    int cancelled = 0;     // frames the canceller ran on
};

const int kRate = 24000;
const int kFrame = 960;

}  // namespace

class EchoScene : public Enhancement {
protected:
    SceneRun run(const std::vector<double>& farEnd, bool play, double stampShiftMs, uint64_t seed, int frameSamples,
                 const std::vector<double>* nearTalker) {
        SceneRun result;
        t0 = startClock();
        const std::vector<int16_t> far = KivTest::toPcm16(farEnd);
        std::vector<double> room = KivTest::convolve(farEnd, KivTest::echoPath(kRate, 5.0, 60.0, 15.0, 0.5, seed));
        const std::vector<double> noise = KivTest::whiteNoise(room.size(), 10.0, seed + 1);
        for (size_t i = 0; i < room.size(); ++i) room[i] += noise[i];
        if (nearTalker)
            for (size_t i = 0; i < room.size() && i < nearTalker->size(); ++i) room[i] += (*nearTalker)[i];
        const std::vector<int16_t> mic = KivTest::toPcm16(room);

        PlaybackFormat format;
        format.bitsPerSample = 16;
        format.sampleRate = kRate;
        format.channels = 1;
        boost::shared_ptr<PlaybackBuffer> store = PlaybackBuffer::getOrCreate(format);

        SpeexPreprocessor f;
        f.setFlags(6);  // as the frame processor sets it
        f.setFrameFormat(frameSamples, kRate, 1);
        const double frameMs = frameSamples * 1000.0 / kRate;

        const int offsetMs = 13;
        const int jitter[] = {0, 3, 7, 10, 5, 2, 8};
        const size_t micStart = size_t(offsetMs) * kRate / 1000;
        const int frames = int((mic.size() - micStart) / size_t(frameSamples));
        const int firstMeasured = int(3000.0 / frameMs);
        size_t written = 0;
        double micEnergy = 0.0, outEnergy = 0.0;
        int lastFrameCount = 0;
        for (int k = 0; k < frames; ++k) {
            const double due = offsetMs + frameMs * (k + 1) + jitter[k % 7];
            clockTo(due);
            while (play && (written + 1) * kFrame <= far.size() && 40.0 * written + stampShiftMs <= due + 60.0) {
                store->write(&far[written * kFrame], kFrame * 2, t0 + 40.0 * written + stampShiftMs);
                ++written;
            }
            std::vector<int16_t> frame(mic.begin() + long(micStart + size_t(k) * size_t(frameSamples)),
                                       mic.begin() + long(micStart + size_t(k + 1) * size_t(frameSamples)));
            const std::vector<int16_t> in = frame;
            captureDataInfo_t info;
            EXPECT_TRUE(f.process(bytesOf(frame), sizeOf(frame), &info));
            if (f.echoCancellerState()->frameCount > lastFrameCount) ++result.cancelled;
            lastFrameCount = f.echoCancellerState()->frameCount;
            if (k >= firstMeasured) {
                for (int i = 0; i < frameSamples; ++i) {
                    micEnergy += double(in[size_t(i)]) * in[size_t(i)];
                    outEnergy += double(frame[size_t(i)]) * frame[size_t(i)];
                }
            }
        }
        result.frames = frames;
        result.erleDb = 10.0 * std::log10((micEnergy + 1.0) / (outEnergy + 1.0));
        return result;
    }
};

// The echo of audio written into the store at the stamps it is heard is
// removed; the same scene without played audio, or stamped 300 ms off,
// keeps its echo; a near-end talker alone passes.
TEST_F(EchoScene, EchoOfPlayedAudioIsRemoved) {
    const std::vector<double> synthetic = KivTest::syntheticSpeech(size_t(12 * kRate), kRate, 31);
    std::vector<double> recorded =
        KivTest::loadMonoRecording(std::string(KIV_TEST_DATA_DIR) + "/speech_24k_mono.wav", kRate);
    ASSERT_GE(recorded.size(), size_t(8 * kRate));
    const std::vector<double> silence(synthetic.size(), 0.0);
    const std::vector<double> talker = KivTest::syntheticSpeech(synthetic.size(), kRate, 77);

    struct Row {
        const char* name;
        const std::vector<double>* far;
        bool play;
        double shiftMs;
        double minErle, maxErle;
        int cancelled;  // 1: every frame but the first two, 0: none, -1: not checked
        int frameSamples = kFrame;
        const std::vector<double>* nearTalker = nullptr;
    } rows[] = {
        {"synthetic speech, stamped as heard", &synthetic, true, 0.0, 25.0, 1e9, 1},
        {"recorded speech, stamped as heard", &recorded, true, 0.0, 25.0, 1e9, 1},
        // 20 ms frames: the clock moves 20 ms a frame and stays on the played audio.
        {"synthetic speech, 20 ms frames", &synthetic, true, 0.0, 8.0, 1e9, 1, kFrame / 2},
        {"nothing played", &synthetic, false, 0.0, -1e9, 5.0, 0},
        {"stamped 300 ms late", &synthetic, true, 300.0, -1e9, 15.0, -1},
        // A near-end talker with a silent far end is kept.
        {"near-end talker, far end silent", &silence, true, 0.0, -3.0, 3.0, -1, kFrame, &talker},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const SceneRun r = run(*row.far, row.play, row.shiftMs, 41, row.frameSamples, row.nearTalker);
        RecordProperty(std::string("erle_db ") + row.name, std::to_string(r.erleDb));
        std::printf("[ figure ] %-36s ERLE %.1f dB (%d of %d frames cancelled)\n", row.name, r.erleDb, r.cancelled,
                    r.frames);
        EXPECT_GE(r.erleDb, row.minErle);
        EXPECT_LE(r.erleDb, row.maxErle);
        if (row.cancelled == 1) {
            EXPECT_GE(r.cancelled, r.frames - 2);
        }
        if (row.cancelled == 0) {
            EXPECT_EQ(r.cancelled, 0);
        }
    }
}

// A stereo frame is cleaned channel by channel, exactly as two mono filters
// without echo cancellation would clean the left and right samples; played
// audio of the stereo format is never used.
TEST_F(Enhancement, StereoIsPreprocessedPerChannelWithoutCanceller) {
    SpeexPreprocessor stereo;
    stereo.setFrameFormat(1920, 48000, 2);
    SpeexPreprocessor left, right;
    for (SpeexPreprocessor* m : {&left, &right}) {
        m->setFlags(5);  // same gain bit, no echo step
        m->setFrameFormat(960, 48000, 1);
    }
    PlaybackFormat format;
    format.bitsPerSample = 16;
    format.sampleRate = 48000;
    format.channels = 2;
    boost::shared_ptr<PlaybackBuffer> store = PlaybackBuffer::getOrCreate(format);

    bool changed = false;
    for (int k = 0; k < 40; ++k) {
        clockTo(40.0 * k);
        std::vector<int16_t> l = toneFrame(960, uint32_t(k), 3000.0);
        std::vector<int16_t> r = toneFrame(960, uint32_t(500 + k), 9000.0);
        std::vector<int16_t> both(1920);
        for (int i = 0; i < 960; ++i) {
            both[size_t(2 * i)] = l[size_t(i)];
            both[size_t(2 * i + 1)] = r[size_t(i)];
        }
        const std::vector<int16_t> played = toneFrame(1920, uint32_t(900 + k), 12000.0);
        store->write(played.data(), 3840, t0 + 40.0 * k);

        captureDataInfo_t info;
        ASSERT_TRUE(stereo.process(bytesOf(both), sizeOf(both), &info));
        ASSERT_TRUE(left.process(bytesOf(l), sizeOf(l), &info));
        ASSERT_TRUE(right.process(bytesOf(r), sizeOf(r), &info));
        for (int i = 0; i < 960; ++i) {
            ASSERT_EQ(both[size_t(2 * i)], l[size_t(i)]) << "frame " << k << " left " << i;
            ASSERT_EQ(both[size_t(2 * i + 1)], r[size_t(i)]) << "frame " << k << " right " << i;
        }
        if (k > 2 && l != toneFrame(960, uint32_t(k - 1), 3000.0)) changed = true;
    }
    EXPECT_TRUE(changed);  // the channels were really processed, not passed through
    EXPECT_EQ(stereo.echoCancellerState()->frameCount, 0);
    EXPECT_EQ(stereo.getCaptureClock(), 0.0);
}
