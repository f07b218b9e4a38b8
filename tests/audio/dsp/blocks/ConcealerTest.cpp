// Packet-loss concealer: pitch search, the shape of a concealment, the
// cross-fades out of and into real audio, and the joins at jumps in time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "audio/dsp/PacketLossConcealer.h"

using namespace KivVoice;

namespace {

const double kPi = 3.14159265358979323846;

// A tone with an exact period of `period` samples (a few harmonics, so that
// only whole multiples of the period match), starting at sample `from`.
std::vector<int16_t> periodic(int period, int samples, long from = 0, double amplitude = 8000.0) {
    std::vector<int16_t> s(samples);
    for (int i = 0; i < samples; ++i) {
        const double ph = 2 * kPi * double((from + i) % period) / period;
        s[i] = static_cast<int16_t>(amplitude * (0.7 * std::sin(ph) + 0.3 * std::sin(2 * ph + 0.5)));
    }
    return s;
}

// Feeds `frames` real 40 ms frames (24 kHz mono, 960 samples) of the tone.
void playTone(PacketLossConcealer& plc, int period, int frames, int32_t& ts, long& pos) {
    for (int f = 0; f < frames; ++f) {
        std::vector<int16_t> frame = periodic(period, 960, pos);
        ASSERT_EQ(plc.onGoodFrame(frame.data(), 960, ts), 960);
        pos += 960;
        ts += 40;
    }
}

}  // namespace

TEST(PacketLossConcealer, SizesFollowTheSampleRate) {
    struct Case {
        int rate, minPitch, maxPitch, corrLen, historyLen;
    } cases[] = {{8000, 40, 120, 160, 280},
                 {16000, 80, 240, 320, 560},
                 {24000, 120, 360, 480, 840},
                 {48000, 240, 720, 960, 1680}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        PacketLossConcealer plc;
        plc.init(1, c.rate);
        ASSERT_TRUE(plc.initialised());
        EXPECT_EQ(plc.minPitch(), c.minPitch);
        EXPECT_EQ(plc.maxPitch(), c.maxPitch);
        EXPECT_EQ(plc.corrLen(), c.corrLen);
        EXPECT_EQ(plc.historyLen(), c.historyLen);
    }
}

TEST(PacketLossConcealer, InitRefusesUnusableFormatsAndASecondInit) {
    struct Case {
        int channels, rate;
        bool accepted;
    } cases[] = {{1, 24000, true}, {2, 800, true},     {0, 24000, false}, {-1, 24000, false},
                 {1, 799, false},  {1, 0, false},      {1, -24000, false}, {1, 39, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch, " << c.rate << " Hz");
        PacketLossConcealer plc;
        plc.init(c.channels, c.rate);
        EXPECT_EQ(plc.initialised(), c.accepted);
        std::vector<int16_t> buf(200, 1234);
        const int32_t expected = c.accepted ? 100 : 0;
        EXPECT_EQ(plc.conceal(buf.data(), 100 / std::max(c.channels, 1)), expected / std::max(c.channels, 1));
        if (!c.accepted) {
            EXPECT_EQ(buf[0], 1234);  // untouched
            EXPECT_EQ(plc.onGoodFrame(buf.data(), 100, 1000), 0);
        }
    }
    PacketLossConcealer plc;
    plc.init(1, 24000);
    plc.init(2, 8000);  // ignored
    EXPECT_EQ(plc.channels(), 1);
    EXPECT_EQ(plc.maxPitch(), 360);
    plc.reset();
    EXPECT_FALSE(plc.initialised());
    plc.init(2, 8000);
    EXPECT_EQ(plc.channels(), 2);
    EXPECT_EQ(plc.maxPitch(), 120);
}

TEST(PacketLossConcealer, EmptyFramesReturnZeroAndChangeNothing) {
    PacketLossConcealer plc;
    plc.init(1, 24000);
    std::vector<int16_t> buf(960, 500);
    EXPECT_EQ(plc.onGoodFrame(nullptr, 960, 1000), 0);
    EXPECT_EQ(plc.onGoodFrame(buf.data(), 0, 1000), 0);
    EXPECT_EQ(plc.onGoodFrame(buf.data(), -5, 1000), 0);
    EXPECT_EQ(plc.conceal(nullptr, 960), 0);
    EXPECT_EQ(plc.conceal(buf.data(), 0), 0);
    EXPECT_EQ(plc.conceal(buf.data(), -960), 0);
    EXPECT_EQ(plc.lastTimestamp(), 0);
    EXPECT_EQ(buf[0], 500);
}

TEST(PacketLossConcealer, FindsThePitchPeriodOfAKnownTone) {
    // 24 kHz: lags 120..360. A period whose double is in range still gives
    // the period itself (the smaller lag wins).
    for (int period : {125, 160, 240, 333, 360}) {
        SCOPED_TRACE(period);
        PacketLossConcealer plc;
        plc.init(1, 24000);
        int32_t ts = 1000;
        long pos = 0;
        playTone(plc, period, 3, ts, pos);
        std::vector<int16_t> out(960);
        ASSERT_EQ(plc.conceal(out.data(), 960), 960);
        EXPECT_EQ(plc.period(0), period);

        // After the fade-in the concealment continues the tone in phase, with
        // the gain falling by 1/600 per sample. (Where the period's end is
        // blended into its start the repetition may lag by a sample: allow
        // one sample's slope.)
        const std::vector<int16_t> next = periodic(period, 960, pos);
        const int q = period / 4;
        const double slope = 8000 * 1.3 * 2 * kPi / period;
        for (int j = q; j < q + 400; ++j) {
            const double gain = 1.0 - (j - q) / 600.0;
            ASSERT_NEAR(out[j], next[j] * gain, 8000 * 0.02 + slope) << j;
        }
    }
}

TEST(PacketLossConcealer, SilentHistoryGivesTheShortestPeriodAndSilence) {
    PacketLossConcealer plc;
    plc.init(1, 16000);
    std::vector<int16_t> out(640, 77);
    ASSERT_EQ(plc.conceal(out.data(), 640), 640);
    EXPECT_EQ(plc.period(0), 80);
    for (int16_t s : out) ASSERT_EQ(s, 0);
}

TEST(PacketLossConcealer, ConcealmentFadesToSilenceIn25Milliseconds) {
    // A constant signal: every lag matches, so the period is 120 and the
    // repeated period is the constant itself.
    PacketLossConcealer plc;
    plc.init(1, 24000);
    std::vector<int16_t> dc(960, 1000);
    plc.onGoodFrame(dc.data(), 960, 1000);
    std::vector<int16_t> out(960, -1);
    ASSERT_EQ(plc.conceal(out.data(), 960), 960);
    ASSERT_EQ(plc.period(0), 120);
    const int q = 30;
    for (int j = 0; j < q; ++j) ASSERT_EQ(out[j], 1000) << j;  // fade-in between equal signals
    // Repetition: 1000 x gain, gain from 1.0 down by 1/600 while positive.
    int last = -1;
    for (int j = q; j < 960; ++j) {
        const double gain = 1.0 - (j - q) / 600.0;
        if (gain > 0.002) {
            ASSERT_NEAR(out[j], 1000.0 * gain, 1.0) << j;
        }
        if (j > q) {
            ASSERT_LE(out[j], out[j - 1]) << j;
        }
        if (out[j] != 0) last = j;
    }
    // 600 to 601 samples of fade (the float gain decides the last one), then zeros.
    EXPECT_GE(last, q + 598);
    EXPECT_LE(last, q + 600);
    for (int j = q + 601; j < 960; ++j) ASSERT_EQ(out[j], 0);
    // The next concealed frame is silent.
    std::vector<int16_t> out2(960, -1);
    ASSERT_EQ(plc.conceal(out2.data(), 960), 960);
    for (int16_t s : out2) ASSERT_EQ(s, 0);
}

TEST(PacketLossConcealer, RealAudioFadesInFromSilenceAfterALongLoss) {
    PacketLossConcealer plc;
    plc.init(1, 24000);
    int32_t ts = 1000;
    long pos = 0;
    playTone(plc, 200, 3, ts, pos);
    std::vector<int16_t> gap(960);
    plc.conceal(gap.data(), 960);
    plc.conceal(gap.data(), 960);  // the gain has reached 0
    const int period = plc.period(0);
    ASSERT_EQ(period, 200);

    std::vector<int16_t> frame(960, 8000);
    ASSERT_EQ(plc.onGoodFrame(frame.data(), 960, ts + 80), 960);
    for (int i = 0; i < period; ++i) ASSERT_NEAR(frame[i], 8000.0 * i / period, 1.0) << i;
    for (int i = period; i < 960; ++i) ASSERT_EQ(frame[i], 8000) << i;
}

TEST(PacketLossConcealer, RealAudioTakesOverSmoothlyAfterAShortLoss) {
    PacketLossConcealer plc;
    plc.init(1, 24000);
    int32_t ts = 1000;
    long pos = 0;
    playTone(plc, 240, 3, ts, pos);
    // 10 ms lost: the repetition is still loud when the real audio returns.
    std::vector<int16_t> gap(240);
    plc.conceal(gap.data(), 240);
    pos += 240;
    std::vector<int16_t> frame = periodic(240, 960, pos);
    const std::vector<int16_t> original = frame;
    plc.onGoodFrame(frame.data(), 960, ts);

    // The first sample continues the concealment (no click), the cross-fade
    // stays near the tone (repetition and tone are in phase), and after one
    // period the frame is the real audio.
    EXPECT_LT(std::abs(frame[0] - gap[239]), 400);
    for (int i = 0; i < 240; ++i) ASSERT_NEAR(frame[i], original[i], 8000 * 0.5) << i;
    for (int i = 240; i < 960; ++i) ASSERT_EQ(frame[i], original[i]) << i;
}

TEST(PacketLossConcealer, OnlyJumpsInTimeBlendTheStartOfARealFrame) {
    struct Step {
        int32_t ts;
        bool blended;
    };
    const std::vector<std::vector<Step>> sequences = {
        {{1000, false}, {1040, false}, {1080, false}, {1200, true}, {1240, false}},
        {{1000, false}, {1000, true}, {960, true}},
        {{0, false}, {5000, false}},  // 0 reads as "no frame seen yet"
    };
    for (size_t s = 0; s < sequences.size(); ++s) {
        SCOPED_TRACE(s);
        PacketLossConcealer plc;
        plc.init(1, 24000);
        long pos = 0;
        for (const Step& step : sequences[s]) {
            std::vector<int16_t> frame = periodic(300, 960, pos, 6000);
            const std::vector<int16_t> original = frame;
            pos += 960 + 37;  // out of phase with the previous frame
            plc.onGoodFrame(frame.data(), 960, step.ts);
            const int q = plc.period(0) / 4;
            bool changed = false;
            for (int i = 0; i < 960; ++i) {
                if (frame[i] != original[i]) {
                    changed = true;
                    ASSERT_LT(i, q) << "only the first period / 4 samples are blended";
                }
            }
            EXPECT_EQ(changed, step.blended) << "timestamp " << step.ts;
        }
    }
}

TEST(PacketLossConcealer, KeysThatWrapStillFollowEachOther) {
    PacketLossConcealer plc;
    plc.init(1, 24000);
    long pos = 0;
    const int32_t before = 2147483647 - 20;                                 // INT32_MAX - 20
    const int32_t after = static_cast<int32_t>(static_cast<uint32_t>(before) + 40u);  // wrapped
    for (int32_t ts : {before, after}) {
        std::vector<int16_t> frame = periodic(300, 960, pos, 6000);
        const std::vector<int16_t> original = frame;
        pos += 960 + 37;
        plc.onGoodFrame(frame.data(), 960, ts);
        EXPECT_EQ(frame, original) << ts;
    }
}

TEST(PacketLossConcealer, ChannelsAreConcealedEachOnTheirOwn) {
    PacketLossConcealer plc;
    plc.init(2, 24000);
    long pos = 0;
    for (int f = 0; f < 3; ++f) {
        const std::vector<int16_t> left = periodic(150, 960, pos), right = periodic(290, 960, pos, 3000);
        std::vector<int16_t> frame(1920);
        for (int i = 0; i < 960; ++i) {
            frame[2 * i] = left[i];
            frame[2 * i + 1] = right[i];
        }
        plc.onGoodFrame(frame.data(), 960, 1000 + 40 * f);
        pos += 960;
    }
    std::vector<int16_t> out(1920);
    ASSERT_EQ(plc.conceal(out.data(), 960), 960);
    EXPECT_EQ(plc.period(0), 150);
    EXPECT_EQ(plc.period(1), 290);
    const std::vector<int16_t> left = periodic(150, 960, pos), right = periodic(290, 960, pos, 3000);
    for (int j = 100; j < 300; ++j) {
        const double gain = 1.0 - (j - 72) / 600.0;  // right channel: q = 72
        ASSERT_NEAR(out[2 * j + 1], right[j] * gain, 3000 * 0.05 + 2) << j;
        const double gl = 1.0 - (j - 37) / 600.0;  // left channel: q = 37
        ASSERT_NEAR(out[2 * j], left[j] * gl, 8000 * 0.05 + 2) << j;
    }
}

TEST(PacketLossConcealer, PitchSearchMatchesAPlainSumOfAbsoluteDifferences) {
    // The search may use vector instructions; on full-scale noise (where a
    // 16-bit difference would overflow) and odd window lengths it must pick
    // the same lag as the plain sum.
    std::mt19937 rng(5);
    for (int trial = 0; trial < 200; ++trial) {
        const int minPitch = 4 + int(rng() % 60), maxPitch = minPitch + int(rng() % 80), corrLen = 1 + int(rng() % 101);
        std::vector<int16_t> h(maxPitch + corrLen);
        const bool extremes = trial % 2 == 0;
        for (auto& v : h) v = extremes ? (rng() % 2 ? 32767 : -32768) : int16_t(rng());
        int best = maxPitch;
        long long bestSum = -1;
        for (int lag = minPitch; lag <= maxPitch; ++lag) {
            long long sum = 0;
            for (int i = 0; i < corrLen; ++i) sum += std::llabs((long long)h[i + lag] - h[i]);
            if (bestSum < 0 || sum < bestSum) {
                bestSum = sum;
                best = lag;
            }
        }
        ASSERT_EQ(PacketLossConcealer::findPitchPeriod(h.data(), minPitch, maxPitch, corrLen), best) << trial;
    }
    const int16_t h[4] = {1, 2, 3, 4};
    EXPECT_EQ(PacketLossConcealer::findPitchPeriod(h, 3, 2, 1), 2);  // no lag searched
}
