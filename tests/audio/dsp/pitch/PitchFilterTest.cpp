// The phase-vocoder pitch shifter: where a tone lands and at what level, the
// stream's framing across blocks, rates and transform sizes, refusal of bad
// blocks, the 16-bit conversion, long streams, and its transform and sine table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/dsp/PitchFilter.h"
#include "audio/dsp/common/SyntheticSpeech.h"
#include "audio/dsp/pitch/PitchSignals.h"
#include "kivhost/Logger.h"

namespace {

using KivVoice::PitchFilter;

// Runs a float stream through shiftBlock in blocks of `block` samples.
std::vector<float> shiftStream(PitchFilter& filter, const std::vector<float>& input, size_t block) {
    std::vector<float> output(input.size(), 0.0f);
    for (size_t pos = 0; pos < input.size(); pos += block) {
        const size_t n = std::min(block, input.size() - pos);
        EXPECT_TRUE(filter.shiftBlock(static_cast<int32_t>(n), &input[pos], &output[pos]));
    }
    return output;
}

// Runs 16-bit samples through process in blocks of the given sizes, cycling.
std::vector<int16_t> processStream(PitchFilter& filter, std::vector<int16_t> samples, const std::vector<size_t>& blocks) {
    size_t pos = 0;
    for (size_t b = 0; pos < samples.size(); ++b) {
        const size_t n = std::min(blocks[b % blocks.size()], samples.size() - pos);
        filter.process(samples.data() + pos, static_cast<int32_t>(n * sizeof(int16_t)));
        pos += n;
    }
    return samples;
}

std::vector<int16_t> speech(int rate, double seconds, uint64_t seed) {
    return KivTest::toPcm16(KivTest::syntheticSpeech(static_cast<size_t>(rate * seconds), rate, seed));
}

// ---- where a tone lands ----------------------------------------------------

struct WarpCase {
    int rate;
    int bin;           // the input tone sits at the centre of this analysis bin
    int landsOn;       // synthesis bin it moves to
    double amplitude;  // output amplitude over input amplitude
};

// Below about 0.6 of the band the warp spreads the bins apart and a tone keeps
// its level; near the top several analysis bins (the tone's main lobe) fall on
// one synthesis bin and their magnitudes add up.
const WarpCase kWarpCases[] = {
    {24000, 20, 33, 1.0},    {24000, 100, 151, 1.0}, {8000, 20, 33, 1.0},      {32000, 40, 67, 1.0},
    {44100, 300, 410, 1.0},  {48000, 40, 67, 1.0},   {48000, 700, 902, 1.0},   {96000, 60, 101, 1.0},
    {24000, 200, 240, 1.5},  {24000, 255, 255, 2.0}, {24000, 1, 1, 0.0 /* not checked */},
};

TEST(PitchFilterWarp, ToneLandsOnItsWarpedBinWithItsLevel) {
    for (const WarpCase& c : kWarpCases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " bin " << c.bin);
        const int n = PitchFilter::transformSize(c.rate);
        const double spacing = static_cast<double>(c.rate) / n;
        const double inFreq = c.bin * spacing;
        const double outFreq = c.landsOn * spacing;
        const double level = c.bin >= 200 && c.rate == 24000 ? 0.1 : 0.25 * 512.0 / n;  // stays below the bin limit

        PitchFilter filter;
        filter.setSampleRate(c.rate);
        const std::vector<float> out = shiftStream(filter, KivTest::sineWave(c.rate, inFreq, level, c.rate * 3 / 2), c.rate / 25);
        const size_t start = c.rate, len = c.rate / 2;  // half a second of steady state
        const double found = KivTest::peakFrequency(out, start, len, c.rate, std::max(20.0, 0.8 * inFreq - 100.0),
                                                    std::min(c.rate / 2.0 - 20.0, 1.8 * inFreq + 100.0));
        EXPECT_NEAR(found, outFreq, 0.5);
        if (c.amplitude > 0.0) {
            EXPECT_NEAR(KivTest::toneAmplitude(out, start, len, outFreq, c.rate) / level, c.amplitude, 0.05 * c.amplitude);
        }
        if (c.landsOn != c.bin) {
            EXPECT_LT(KivTest::toneAmplitude(out, start, len, inFreq, c.rate) / level, 0.05) << "nothing left at the input frequency";
        }
    }
}

// A synthesis bin holds a magnitude of at most 100, whatever the transform
// size: a tone's amplitude A gives A * N / 2 at its bin, so a loud tone comes
// out at 100 / (N / 2).
TEST(PitchFilterWarp, ALoudToneIsHeldAtTheBinCeiling) {
    const struct {
        int rate;
        int bin;
        int landsOn;
        double in;
        double out;
    } cases[] = {{24000, 20, 33, 0.3, 0.3},        {24000, 20, 33, 0.5, 100.0 / 256}, {24000, 20, 33, 0.95, 100.0 / 256},
                 {32000, 40, 67, 0.15, 0.15},      {32000, 40, 67, 0.9, 100.0 / 512}, {48000, 40, 67, 0.05, 0.05},
                 {48000, 40, 67, 0.5, 100.0 / 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " amplitude " << c.in);
        const int n = PitchFilter::transformSize(c.rate);
        const double spacing = static_cast<double>(c.rate) / n;
        PitchFilter filter;
        filter.setSampleRate(c.rate);
        const std::vector<float> out =
            shiftStream(filter, KivTest::sineWave(c.rate, c.bin * spacing, c.in, c.rate * 3 / 2), c.rate / 25);
        EXPECT_NEAR(KivTest::toneAmplitude(out, c.rate, c.rate / 2, c.landsOn * spacing, c.rate), c.out, 0.02 * c.out);
    }
}

// ---- the stream across blocks ------------------------------------------------

TEST(PitchFilterStream, SilenceStaysSilentAndAFreshStreamStartsWithOneHopOfZeros) {
    for (int rate : {0, 16000, 24000, 32000, 48000}) {
        SCOPED_TRACE(rate);
        const int n = PitchFilter::transformSize(rate);
        PitchFilter quiet;
        quiet.setSampleRate(rate);
        std::vector<int16_t> silence(20000, 0);
        EXPECT_EQ(processStream(quiet, silence, {960}), silence);

        PitchFilter loud;
        loud.setSampleRate(rate);
        const std::vector<int16_t> out = processStream(loud, KivTest::sinePcm16(24000, 1000.0, 0.5, 8000), {960});
        for (int i = 0; i < n / 32; ++i) ASSERT_EQ(out[i], 0) << "sample " << i;
        int nonzero = 0;
        for (int16_t s : out) nonzero += s != 0;
        EXPECT_GT(nonzero, 4000);
    }
}

TEST(PitchFilterStream, BlockBoundariesAndResetDoNotChangeTheOutput) {
    const std::vector<int16_t> input = speech(24000, 3.0, 11);
    PitchFilter whole;
    whole.setSampleRate(24000);
    const std::vector<int16_t> reference = processStream(whole, input, {8192});

    PitchFilter pieces;
    pieces.setSampleRate(24000);
    processStream(pieces, speech(24000, 0.7, 12), {960});  // another stream first
    pieces.reset();
    EXPECT_EQ(processStream(pieces, input, {1, 7, 0, 960, 8192, 15, 16, 17, 4001, 2}), reference);
}

TEST(PitchFilterStream, OddByteCountLeavesTheLastByteAlone) {
    const std::vector<int16_t> input = speech(24000, 0.5, 13);  // 12 blocks of 1000
    PitchFilter even, odd;
    even.setSampleRate(24000);
    odd.setSampleRate(24000);
    const std::vector<int16_t> reference = processStream(even, input, {1000});

    std::vector<int16_t> out = input;
    std::vector<unsigned char> block(2001);
    for (size_t pos = 0; pos < out.size(); pos += 1000) {
        std::memcpy(block.data(), &out[pos], 2000);
        block[2000] = 0xA5;
        odd.process(reinterpret_cast<int16_t*>(block.data()), 2001);
        EXPECT_EQ(block[2000], 0xA5);
        std::memcpy(&out[pos], block.data(), 2000);
    }
    EXPECT_EQ(out, reference);
}

// ---- bad blocks --------------------------------------------------------------

TEST(PitchFilterInput, BadBlocksAreRefusedAndLeaveBufferAndStreamAlone) {
    const std::vector<int16_t> input = speech(24000, 1.0, 14);
    PitchFilter clean;
    clean.setSampleRate(24000);
    const std::vector<int16_t> reference = processStream(clean, input, {960});

    struct Bad {
        const char* what;
        bool nullBuffer;
        int32_t byteCount;
    };
    const Bad bads[] = {
        {"null buffer", true, 1920},
        {"negative count", false, -2},
        {"one sample too many", false, (PitchFilter::kMaxSize + 1) * 2},
        {"largest count", false, INT32_MAX},
    };
    for (const Bad& bad : bads) {
        SCOPED_TRACE(bad.what);
        PitchFilter filter;
        filter.setSampleRate(24000);
        std::vector<int16_t> head(input.begin(), input.begin() + 4800);
        head = processStream(filter, head, {960});

        Logger::Capture log;
        std::vector<int16_t> big = KivTest::sinePcm16(24000, 500.0, 0.5, PitchFilter::kMaxSize + 1);
        const std::vector<int16_t> before = big;
        filter.process(bad.nullBuffer ? nullptr : big.data(), bad.byteCount);
        EXPECT_EQ(big, before) << "the buffer is left as it was";
        EXPECT_TRUE(log.contains("pitch filter")) << "refusal is logged";

        std::vector<int16_t> tail(input.begin() + 4800, input.end());
        tail = processStream(filter, tail, {960});
        head.insert(head.end(), tail.begin(), tail.end());
        EXPECT_EQ(head, reference) << "the stream goes on as if the block had not come";
    }

    // The largest accepted block is shifted.
    PitchFilter filter;
    filter.setSampleRate(24000);
    std::vector<int16_t> largest = KivTest::sinePcm16(24000, 500.0, 0.5, PitchFilter::kMaxSize);
    const std::vector<int16_t> before = largest;
    filter.process(largest.data(), PitchFilter::kMaxSize * 2);
    EXPECT_NE(largest, before);
    float x = 0.0f;
    EXPECT_FALSE(filter.shiftBlock(-1, &x, &x));
    EXPECT_FALSE(filter.shiftBlock(1, nullptr, &x));
}

// ---- rates -------------------------------------------------------------------

TEST(PitchFilterRate, TransformSizeFollowsTheRate) {
    const struct {
        int32_t rate;
        int32_t size;
    } cases[] = {{-48000, 512}, {0, 512},       {8000, 512},      {31999, 512},     {32000, 1024},
                 {44100, 1024}, {47999, 1024},  {48000, 2048},    {64000, 2048},    {79999, 2048},
                 {80000, 4096}, {96000, 4096},  {144000, 8192},   {192000, 8192},   {INT32_MAX, 8192}};
    for (const auto& c : cases) EXPECT_EQ(PitchFilter::transformSize(c.rate), c.size) << c.rate;
}

TEST(PitchFilterRate, ANewTransformSizeMidStreamStartsAFreshStream) {
    // Each step: the rate set before the blocks, and whether the transform
    // size differs from the step before (a fresh stream) or not.
    const struct {
        int32_t rate;
        bool fresh;
    } steps[] = {{24000, true}, {48000, true}, {16000, true}, {24000, false}, {96000, true}, {32000, true},
                 {200000, true}, {8000, true}};
    const std::vector<int16_t> blocks = speech(24000, 0.5, 15);
    PitchFilter running;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.rate);
        running.setSampleRate(step.rate);
        PitchFilter fresh;
        fresh.setSampleRate(step.rate);
        const std::vector<int16_t> expected = processStream(fresh, blocks, {960});
        const std::vector<int16_t> got = processStream(running, blocks, {960});
        if (step.fresh)
            EXPECT_EQ(got, expected);
        else
            EXPECT_NE(got, expected) << "the same transform size carries the stream on";
    }
}

TEST(PitchFilterRate, WithoutARateItShiftsAsAtARateBelow32k) {
    const std::vector<int16_t> input = speech(16000, 2.0, 16);
    PitchFilter unset, set;
    set.setSampleRate(16000);
    const std::vector<int16_t> a = processStream(unset, input, {640});
    const std::vector<int16_t> b = processStream(set, input, {640});
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    EXPECT_LE(worst, 8) << "bin units instead of Hz change only the rounding";
    long energy = 0;
    for (int16_t s : a) energy += std::abs(s);
    EXPECT_GT(energy, 0);
}

// ---- 16-bit conversion -------------------------------------------------------

TEST(PitchFilterConversion, TruncatesAndKeepsTheLow16BitsBeyondFullScale) {
    // A near full-scale square wave: the warped output passes +-1.0.
    std::vector<int16_t> pcm(8000);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = std::sin(2.0 * M_PI * 300.0 * i / 24000.0) > 0 ? 32700 : -32700;
    std::vector<float> asFloat(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) asFloat[i] = pcm[i] * (1.0f / 32768.0f);

    PitchFilter viaFloat, viaPcm;
    viaFloat.setSampleRate(24000);
    viaPcm.setSampleRate(24000);
    const std::vector<float> f = shiftStream(viaFloat, asFloat, 1000);
    const std::vector<int16_t> s = processStream(viaPcm, pcm, {1000});
    int beyond = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        const float scaled = f[i] * 32768.0f;
        beyond += std::fabs(scaled) >= 32768.0f;
        const int64_t truncated = static_cast<int64_t>(scaled);
        ASSERT_EQ(s[i], static_cast<int16_t>(static_cast<uint16_t>(truncated & 0xFFFF))) << "sample " << i << " " << scaled;
    }
    EXPECT_GT(beyond, 10) << "the signal must reach past full scale for this test";
}

// ---- long streams ------------------------------------------------------------

TEST(PitchFilterLongStream, ToneStaysInTuneAndAtLevelAfterAMinute) {
    const int rate = 24000;
    const double inFreq = 100 * rate / 512.0, outFreq = 151 * rate / 512.0;
    PitchFilter filter;
    filter.setSampleRate(rate);
    std::vector<float> second(rate), out(rate);
    double phase = 0.0;
    for (int s = 0; s < 60; ++s) {
        for (float& x : second) {
            x = static_cast<float>(0.1 * std::sin(phase));
            phase = std::fmod(phase + 2.0 * M_PI * inFreq / rate, 2.0 * M_PI);
        }
        for (int pos = 0; pos < rate; pos += 960) ASSERT_TRUE(filter.shiftBlock(960, &second[pos], &out[pos]));
    }
    EXPECT_NEAR(KivTest::peakFrequency(out, 0, rate, rate, outFreq - 200.0, outFreq + 200.0), outFreq, 0.5);
    EXPECT_NEAR(KivTest::toneAmplitude(out, 0, rate, outFreq, rate) / 0.1, 1.0, 0.05);
}

// ---- transform and sine table ------------------------------------------------

TEST(PitchFilterTransform, FftMatchesTheDirectTransformAndInvertsUnscaled) {
    KivTest::Xorshift rng(17);
    for (int32_t n : {1, 2, 4, 16, 512, 2048}) {
        SCOPED_TRACE(n);
        std::vector<float> data(2 * n);
        for (float& v : data) v = static_cast<float>(rng.uniform(-1.0, 1.0));
        const std::vector<float> original = data;
        PitchFilter::fft(data.data(), n, -1);
        double worst = 0.0;
        for (int32_t k = 0; k < n; ++k) {
            std::complex<double> sum = 0.0;
            for (int32_t t = 0; t < n; ++t) {
                sum += std::complex<double>(original[2 * t], original[2 * t + 1]) * std::polar(1.0, -2.0 * M_PI * k * t / n);
            }
            worst = std::max(worst, std::abs(sum - std::complex<double>(data[2 * k], data[2 * k + 1])));
        }
        // The twiddles come from the table by a float recurrence. Up to 1024
        // points every stage's step is a table entry; at 2048 the last step is
        // interpolated and the recurrence's gain drifts by about half a percent.
        const double typical = std::sqrt(n * 2.0 / 3.0);
        const double tolerance = n <= 1024 ? 1e-3 : 1.5e-2;
        EXPECT_LT(worst, tolerance * typical) << "forward against the direct sum";
        PitchFilter::fft(data.data(), n, 1);
        double worstBack = 0.0;
        for (int32_t i = 0; i < 2 * n; ++i) worstBack = std::max(worstBack, static_cast<double>(std::fabs(data[i] - original[i] * n)));
        EXPECT_LT(worstBack, tolerance * n) << "inverse of forward is n times the input";
    }
    // No power of two: left as it is.
    std::vector<float> six = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<float> sixBefore = six;
    PitchFilter::fft(six.data(), 6, -1);
    EXPECT_EQ(six, sixBefore);
}

TEST(PitchFilterTransform, SineLookupInterpolatesTheSixDigitTable) {
    const double step = 2.0 * M_PI / 1024.0;
    const struct {
        double x;
        double expected;
        double tolerance;
    } cases[] = {
        {0.0, 0.0, 0.0},
        {3 * step, 0.0184067, 1e-12},                     // a table entry, six digits
        {2.5 * step, (0.0122715 + 0.0184067) / 2, 1e-9},  // halfway between two entries
        {M_PI / 2, 1.0, 1e-9},
        {M_PI, 1.22465e-16, 1e-12},
        {-M_PI / 2, -1.0, 1e-9},
        {1023.5 * step, -0.00613588, 1e-12},  // the last entry is not interpolated
        {-1e-300, 0.0, 0.0},                  // lifted by 2 pi it rounds to 2 pi itself
        {-4e-16, 0.0, 0.0},
        {1e6, std::sin(1e6), 1e-4},
        {NAN, 0.0, 0.0},
        {INFINITY, 0.0, 0.0},
    };
    for (const auto& c : cases) EXPECT_NEAR(PitchFilter::sineLookup(c.x), c.expected, c.tolerance) << c.x;
}

}  // namespace
