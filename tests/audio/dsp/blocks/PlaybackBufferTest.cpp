// Store of played audio: writes and reads at heard times, overlapping blocks,
// trimming to two seconds, unusable formats, the process-wide table and the clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/dsp/PlaybackBuffer.h"
#include "kivsim/clock.h"

using namespace KivVoice;

namespace {

// One millisecond is 24 samples or 48 bytes, so the 1920-byte blocks used with this format last 40
// ms, and two seconds take 96000 bytes.
const PlaybackFormat kMono24k{16, 24000, 1};

// A block of n samples whose sample i is base + i (identifiable content).
std::vector<int16_t> ramp(int n, int base) {
    std::vector<int16_t> s(n);
    for (int i = 0; i < n; ++i) s[i] = int16_t(base + i);
    return s;
}

std::vector<int16_t> asSamples(const std::vector<char>& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// A failed read leaves the local buffer empty, so callers must check ok before they index the
// result.
std::vector<int16_t> readSamples(PlaybackBuffer& store, int bytes, double t, bool* ok) {
    std::vector<char> out;
    *ok = store.read(out, bytes, t);
    return asSamples(out);
}

}  // namespace

// The blocks lie back to back, so a read may run from one into the next. Its start is the entry's
// offset plus the time since that entry: 1030 gives 30 * 48 = 1440, and 1440 + 2400 = 3840 is just
// what is stored. Time 1100 is 60 ms after an entry that holds only 40 ms.
TEST(PlaybackBuffer, ReadsTheAudioHeardAtTheRequestedTime) {
    PlaybackBuffer store(kMono24k);
    EXPECT_EQ(store.bytesPerSecond(), 48000);
    EXPECT_EQ(store.blockAlign(), 2);
    const std::vector<int16_t> a = ramp(960, 0), b = ramp(960, 10000);
    store.write(a.data(), 1920, 1000);
    EXPECT_EQ(store.storedBytes(), 1920);
    store.write(b.data(), 1920, 1040);
    EXPECT_EQ(store.storedBytes(), 3840);
    EXPECT_EQ(store.entries(), (std::vector<std::pair<double, int32_t>>{{1000, 0}, {1040, 1920}}));

    struct Case {
        double t;
        int bytes;
        bool found;
        int firstSample;  // value expected at the first sample read
    } cases[] = {
        {1010, 480, true, 240},      // 10 ms after the first entry: sample 240
        {1040, 480, true, 10000},    // exactly at an entry
        {1000, 480, true, 0},
        {990, 480, true, 0},         // before the oldest: from its start
        {1025.5, 480, true, 612},    // 25.5 ms in: whole sample frames (612.0)
        {1100, 480, false, 0},       // after the newest entry
        {1030, 2400, true, 720},     // exactly what is stored from 30 ms in
        {1010, 3840, false, 0},      // more than is stored from there or from the next entry
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "t=" << c.t << " bytes=" << c.bytes);
        bool ok = false;
        const std::vector<int16_t> got = readSamples(store, c.bytes, c.t, &ok);
        ASSERT_EQ(ok, c.found);
        if (!ok) continue;
        ASSERT_EQ(got.size(), size_t(c.bytes / 2));
        EXPECT_EQ(got[0], c.firstSample);
        // The first block ends at 959 and the second starts at 10000, so that single jump is
        // accepted while a lost or repeated sample fails.
        for (size_t i = 1; i < got.size(); ++i) {
            // Continuous content across the two blocks.
            const int expected = got[i - 1] == 959 ? 10000 : got[i - 1] + 1;
            ASSERT_EQ(got[i], expected) << i;
        }
    }
}

// At 1070 the first block does hold audio for that time, from sample 1680, yet the read must come
// from the entry at 1100, because 70 ms is beyond the limit.
TEST(PlaybackBuffer, ReadsMoreThan60MsAfterAnEntryUseTheNextEntry) {
    PlaybackBuffer store(kMono24k);
    const std::vector<int16_t> a = ramp(2400, 0), b = ramp(960, 20000);  // 100 ms, then 40 ms
    store.write(a.data(), 4800, 1000);
    store.write(b.data(), 1920, 1100);
    bool ok = false;
    std::vector<int16_t> got = readSamples(store, 480, 1050, &ok);  // 50 ms in: direct
    ASSERT_TRUE(ok);
    EXPECT_EQ(got[0], 1200);
    got = readSamples(store, 480, 1070, &ok);  // 70 ms in: the next entry's audio
    ASSERT_TRUE(ok);
    EXPECT_EQ(got[0], 20000);
    std::vector<char> untouched(3, 'x');
    EXPECT_FALSE(store.read(untouched, 4000, 1070));  // not enough from the next entry
    EXPECT_EQ(untouched, std::vector<char>(3, 'x'));
}

// The second block lands at 20 * 48 = 960, so its first 960 bytes are added to stored audio and
// the other 960 extend the store from 1920 to 2880. Its entry therefore points into the first
// block's bytes.
TEST(PlaybackBuffer, AnOverlappingBlockIsMixedOverExactlyTheOverlap) {
    PlaybackBuffer store(kMono24k);
    const std::vector<int16_t> a(960, 100), b = ramp(960, 1000);
    store.write(a.data(), 1920, 1000);
    store.write(b.data(), 1920, 1020);  // starts 20 ms (480 samples) into the first
    EXPECT_EQ(store.storedBytes(), 2880);
    EXPECT_EQ(store.entries(), (std::vector<std::pair<double, int32_t>>{{1000, 0}, {1020, 960}}));
    bool ok = false;
    const std::vector<int16_t> all = readSamples(store, 2880, 990, &ok);
    ASSERT_TRUE(ok);
    for (int i = 0; i < 480; ++i) ASSERT_EQ(all[i], 100) << i;
    for (int i = 480; i < 960; ++i) ASSERT_EQ(all[i], 100 + 1000 + (i - 480)) << i;  // mixed
    for (int i = 960; i < 1440; ++i) ASSERT_EQ(all[i], 1000 + (i - 480)) << i;       // appended, in place
}

// Sums here clip at the full 16-bit range, 60000 to 32767 and -60000 to -32768, unlike mixPcm16
// with its ceiling of 32000.
TEST(PlaybackBuffer, OverlapSumsSaturate) {
    struct Case {
        int16_t stored, incoming, mixed;
    } cases[] = {{30000, 30000, 32767}, {-30000, -30000, -32768}, {30000, -30000, 0}, {-5, 3, -2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stored << " + " << c.incoming);
        PlaybackBuffer store(kMono24k);
        const std::vector<int16_t> a(960, c.stored), b(960, c.incoming);
        store.write(a.data(), 1920, 1000);
        // Starting 30 ms in leaves 10 ms of overlap, and a two-byte read at the new entry's own
        // time returns its first mixed sample.
        store.write(b.data(), 1920, 1030);
        bool ok = false;
        const std::vector<int16_t> got = readSamples(store, 2, 1030, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(got[0], c.mixed);
    }
}

// A dropped block must leave both the bytes and the entries as they were, so that the block at
// 1040 still follows directly on the first.
TEST(PlaybackBuffer, BlocksThatStartTooSoonWithoutAnEarlierEntryAreDropped) {
    PlaybackBuffer store(kMono24k);
    const std::vector<int16_t> a(960, 1), b(960, 2);
    store.write(a.data(), 1920, 1000);
    store.write(b.data(), 1920, 1000.5);  // 0 ms after the only entry
    store.write(b.data(), 1920, 980);     // before it
    EXPECT_EQ(store.storedBytes(), 1920);
    EXPECT_EQ(store.entries().size(), 1u);
    store.write(b.data(), 1920, 1040);    // 40 ms: appended
    EXPECT_EQ(store.storedBytes(), 3840);
}

// The blocks last 8 s in all, four times the limit. When old audio goes, the offsets of the
// remaining entries must move down with it, or they would point at other audio or past the end.
TEST(PlaybackBuffer, KeepsAtMostTwoSecondsWithValidOffsets) {
    PlaybackBuffer store(kMono24k);
    int base = 0;
    for (int k = 0; k < 200; ++k) {
        // Neighbouring blocks differ by 1000, and the modulo keeps the highest sample at 29000 +
        // 959, within int16_t.
        const std::vector<int16_t> block = ramp(960, (base++ % 30) * 1000);
        store.write(block.data(), 1920, 1000 + 40.0 * k);
        const int32_t S = store.storedBytes();
        ASSERT_LE(S, 96000) << k;
        for (const auto& e : store.entries()) ASSERT_LT(e.second, S);
    }
    // The newest block reads back intact.
    bool ok = false;
    std::vector<int16_t> got = readSamples(store, 1920, 1000 + 40.0 * 199, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(got, ramp(960, (199 % 30) * 1000));
    // The oldest entry still reads its own audio after the trims.
    const auto entries = store.entries();
    got = readSamples(store, 1920, entries.front().first, &ok);
    ASSERT_TRUE(ok);
    // Block k was written at 1000 + 40 * k, so the entry's time gives back k and with it the
    // expected content.
    const int k = int((entries.front().first - 1000) / 40);
    EXPECT_EQ(got, ramp(960, (k % 30) * 1000));
}

// A single write brings 240000 bytes, so it must drop far more than one block of the usual size.
// The lower bound checks that the trim still leaves more than a second.
TEST(PlaybackBuffer, ALongBlockIsTrimmedUntilWithinTwoSeconds) {
    PlaybackBuffer store(kMono24k);
    const std::vector<int16_t> five(24000 * 5, 7);  // 5 s in one block
    store.write(five.data(), int32_t(five.size() * 2), 1000);
    EXPECT_LE(store.storedBytes(), 96000);
    EXPECT_GT(store.storedBytes(), 48000);
    // The long block ends at 6000, so this one comes after a gap and must read back unmixed.
    const std::vector<int16_t> next(960, 9);
    store.write(next.data(), 1920, 7000);
    EXPECT_LE(store.storedBytes(), 96000);
    bool ok = false;
    EXPECT_EQ(readSamples(store, 1920, 7000, &ok), next);
    EXPECT_TRUE(ok);
}

// Stereo at 16 bits takes 4 bytes a frame and 64 a millisecond. Keeping the last 2 of the 2562
// bytes would swap the channels of whatever is appended next. The block at 1020 starts at 20 * 64
// = 1280, so half of its 2560 bytes are mixed and the other 1280 appended.
TEST(PlaybackBuffer, PartialSampleFramesAreCutToWholeFrames) {
    PlaybackBuffer store(PlaybackFormat{16, 16000, 2});
    EXPECT_EQ(store.blockAlign(), 4);
    const std::vector<int16_t> block = ramp(1281, 0);
    store.write(block.data(), 2562, 1000);  // 640.5 sample frames
    EXPECT_EQ(store.storedBytes(), 2560);
    store.write(block.data(), 3, 1040);     // less than one frame: nothing
    EXPECT_EQ(store.storedBytes(), 2560);
    store.write(block.data(), 2560, 1020);  // overlaps by 10 ms = 160 frames from offset 1280
    EXPECT_EQ(store.storedBytes(), 2560 + 1280);
}

// One 4-bit sample is less than a byte, and the other formats have a zero or negative field. In a
// usable store the three writes would be a first block, an overlap and an append, so each of these
// paths has to cope with the format.
TEST(PlaybackBuffer, FormatsWithoutWholeSampleFramesStoreNothing) {
    const PlaybackFormat formats[] = {{4, 24000, 1}, {16, 24000, 0}, {16, 0, 1}, {16, -24000, 1}, {-16, 24000, 1}};
    for (const PlaybackFormat& f : formats) {
        SCOPED_TRACE(testing::Message() << f.bitsPerSample << "/" << f.sampleRate << "/" << f.channels);
        PlaybackBuffer store(f);
        const std::vector<int16_t> block(960, 5);
        store.write(block.data(), 1920, 1000);
        store.write(block.data(), 1920, 1020);
        store.write(block.data(), 1920, 1040);
        EXPECT_EQ(store.storedBytes(), 0);
        std::vector<char> out(2, 'x');
        EXPECT_FALSE(store.read(out, 2, 1000));
        EXPECT_EQ(out, std::vector<char>(2, 'x'));
    }
}

TEST(PlaybackBuffer, BadArgumentsAreIgnored) {
    PlaybackBuffer store(kMono24k);
    const std::vector<int16_t> block(960, 5);
    store.write(nullptr, 1920, 1000);
    store.write(block.data(), -2, 1000);
    store.write(block.data(), 1920, std::nan(""));
    EXPECT_EQ(store.storedBytes(), 0);
    // With audio stored, the next two reads can fail only through their arguments, as the last
    // read confirms.
    store.write(block.data(), 1920, 1000);
    std::vector<char> out;
    EXPECT_FALSE(store.read(out, -2, 1000));
    EXPECT_FALSE(store.read(out, 2, std::nan("")));
    EXPECT_TRUE(store.read(out, 2, 1000));
}

// Stores outlive a single test, so these rates are ones that no other test here uses, and the
// store for a starts empty. The others each differ from a in one field, so rate, channels and bit
// depth must all tell stores apart.
TEST(PlaybackBuffer, OneStorePerFormatForTheProcess) {
    const PlaybackFormat a{16, 24001, 1}, b{16, 16001, 1}, c{16, 24001, 2}, d{8, 24001, 1};
    const auto sa = PlaybackBuffer::getOrCreate(a);
    ASSERT_TRUE(sa);
    EXPECT_EQ(PlaybackBuffer::getOrCreate(a), sa);
    EXPECT_NE(PlaybackBuffer::getOrCreate(b), sa);
    EXPECT_NE(PlaybackBuffer::getOrCreate(c), sa);
    EXPECT_NE(PlaybackBuffer::getOrCreate(d), sa);
    EXPECT_EQ(PlaybackBuffer::getOrCreate(c)->format(), c);
    // The store keeps its audio between lookups.
    const std::vector<int16_t> block(480, 3);
    sa->write(block.data(), 960, 500);
    EXPECT_EQ(PlaybackBuffer::getOrCreate(a)->storedBytes(), 960);
}

// At 10 MHz, 12345678 ticks are 1234.57 ms and come out as 1234. The last result is below 2^53, so
// a double holds it exactly and can be compared with EXPECT_EQ.
TEST(PlaybackClock, IsThePerformanceCounterInWholeMillisecondsWithoutOverflow) {
    struct Case {
        int64_t frequency, start;
        double expectedMs;
    } cases[] = {
        {10000000, 10000000LL * 1000, 1000000.0},
        {10000000, 12345678, 1234.0},
        {1000000000, 2000000000000000000LL, 2000000000000.0},   // counter x 1000 exceeds 64 bits
        {3579545, 9000000000000000000LL, 2514286033560131.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frequency);
        kivsim::ClockConfig config;
        config.qpcFrequency = c.frequency;
        config.qpcStart = c.start;
        kivsim::Clock::useSimulated(config);
        EXPECT_EQ(playbackClockMs(), c.expectedMs);
    }
    kivsim::ClockConfig config;
    kivsim::Clock::useSimulated(config);
    const double t0 = playbackClockMs();
    kivsim::Clock::advance(250);
    EXPECT_EQ(playbackClockMs() - t0, 250.0);
    // Without this the simulated clock would stay in force for tests that run later in the same
    // process.
    kivsim::Clock::useRealTime();
}
