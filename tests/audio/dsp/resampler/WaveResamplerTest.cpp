// Format, channel and rate conversion of the wave resampler: tones through
// every kind of conversion, the per-block float scaling, the mono mix rule,
// integer depth conversion, output sizing against the rate converter's delay,
// and refused blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/GuardedBuffer.h"

#include "audio/dsp/WaveResampler2.h"
#include "kivhost/Logger.h"

using namespace KivVoice;

namespace {

constexpr double kPi = 3.14159265358979323846;

WaveSampleFormat pcm(int channels, int rate, int bits = 16) { return {kWaveSampleInt, channels, rate, bits}; }
WaveSampleFormat flt(int channels, int rate) { return {kWaveSampleFloat, channels, rate, 32}; }

void configure(WaveResampler2& r, const WaveSampleFormat& in, const WaveSampleFormat& out) {
    const WaveSampleFormat formats[2] = {in, out};
    r.configure(formats);
}

int frameBytes(const WaveSampleFormat& f) { return f.bitsPerSample / 8 * f.channels; }

// Sample <-> bytes in a format, values in full-scale units.
void putSample(std::vector<char>& bytes, const WaveSampleFormat& f, double v) {
    if (f.sampleType == kWaveSampleFloat) {
        const float x = static_cast<float>(v);
        const char* p = reinterpret_cast<const char*>(&x);
        bytes.insert(bytes.end(), p, p + 4);
        return;
    }
    const double full = std::ldexp(1.0, f.bitsPerSample - 1);
    const int64_t s = std::llround(std::max(-full, std::min(full - 1, v * full)));
    for (int b = 0; b < f.bitsPerSample / 8; ++b) bytes.push_back(static_cast<char>((static_cast<uint64_t>(s) >> (8 * b)) & 0xff));
}

double getSample(const char* p, const WaveSampleFormat& f) {
    if (f.sampleType == kWaveSampleFloat) {
        float x;
        std::memcpy(&x, p, 4);
        return x;
    }
    int64_t s = 0;
    const int n = f.bitsPerSample / 8;
    for (int b = 0; b < n; ++b) s |= static_cast<int64_t>(static_cast<unsigned char>(p[b])) << (8 * b);
    if (s & (int64_t{1} << (8 * n - 1))) s -= int64_t{1} << (8 * n);
    return static_cast<double>(s) / std::ldexp(1.0, f.bitsPerSample - 1);
}

// Per channel: tone frequency (0 = silence) at a common amplitude.
std::vector<char> tones(const WaveSampleFormat& f, const std::vector<double>& freqs, double amp, int64_t first, int frames) {
    std::vector<char> out;
    for (int64_t i = first; i < first + frames; ++i)
        for (int c = 0; c < f.channels; ++c)
            putSample(out, f, freqs[c] > 0 ? amp * std::sin(2 * kPi * freqs[c] * double(i) / f.sampleRate) : 0.0);
    return out;
}

std::vector<double> channelOf(const std::vector<char>& bytes, const WaveSampleFormat& f, int c) {
    std::vector<double> v;
    const int fb = frameBytes(f);
    for (size_t i = 0; i + fb <= bytes.size(); i += fb) v.push_back(getSample(bytes.data() + i + c * (f.bitsPerSample / 8), f));
    return v;
}

// Amplitude of the component at `freq` and the RMS of the whole run.
struct Level {
    double amplitude;
    double rms;
};

Level measure(const std::vector<double>& x, double freq, int rate) {
    double re = 0, im = 0, sq = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        re += x[i] * std::cos(2 * kPi * freq * double(i) / rate);
        im += x[i] * std::sin(2 * kPi * freq * double(i) / rate);
        sq += x[i] * x[i];
    }
    const double n = static_cast<double>(x.size());
    return {freq > 0 ? 2 * std::sqrt(re * re + im * im) / n : 0.0, std::sqrt(sq / n)};
}

}  // namespace

// A stream of 10 ms blocks of tones through each kind of conversion. After the
// converter's delay every output channel carries its expected tone (or
// silence) at its level, and nothing else.
TEST(WaveResampler, TonesThroughFormatChannelAndRateConversions) {
    struct Case {
        const char* name;
        WaveSampleFormat in, out;
        std::vector<double> inFreqs;   // per input channel
        std::vector<double> outFreqs;  // per output channel
    } cases[] = {
        {"int16 mono 24k->16k", pcm(1, 24000), pcm(1, 16000), {1000}, {1000}},
        {"int16 mono 24k->32k", pcm(1, 24000), pcm(1, 32000), {1000}, {1000}},
        {"int16 mono 24k->48k", pcm(1, 24000), pcm(1, 48000), {1000}, {1000}},
        {"int16 mono 32k->24k", pcm(1, 32000), pcm(1, 24000), {1000}, {1000}},
        {"int16 stereo 24k->48k", pcm(2, 24000), pcm(2, 48000), {1000, 1500}, {1000, 1500}},
        {"int16 stereo 48k->24k", pcm(2, 48000), pcm(2, 24000), {700, 2500}, {700, 2500}},
        {"float mono 32k->int16 24k", flt(1, 32000), pcm(1, 24000), {1000}, {1000}},
        {"int16 mono 24k->float 32k", pcm(1, 24000), flt(1, 32000), {1000}, {1000}},
        {"float stereo 48k->float 16k", flt(2, 48000), flt(2, 16000), {1000, 3000}, {1000, 3000}},
        {"int16 mono->stereo 24k->32k", pcm(1, 24000), pcm(2, 32000), {1000}, {1000, 1000}},
        {"int16 stereo->mono 32k->24k", pcm(2, 32000), pcm(1, 24000), {1000, 0}, {1000}},
        {"int16 mono->float stereo 48k", pcm(1, 48000), flt(2, 48000), {1000}, {1000, 1000}},
        {"float stereo->int16 mono 48k", flt(2, 48000), pcm(1, 48000), {0, 1000}, {1000}},
        {"int16 mono->4 channels", pcm(1, 24000), pcm(4, 24000), {1000}, {1000, 1000, 0, 0}},
        {"4 channels->stereo", pcm(4, 24000), pcm(2, 24000), {1000, 2000, 3000, 4000}, {1000, 2000}},
        {"int24 mono 48k->int16 16k", pcm(1, 48000, 24), pcm(1, 16000), {1000}, {1000}},
        {"int8 stereo 16k->int32 stereo 16k", pcm(2, 16000, 8), pcm(2, 16000, 32), {500, 1000}, {500, 1000}},
        {"int32 mono 16k->int24 stereo 24k", pcm(1, 16000, 32), pcm(2, 24000, 24), {1000}, {1000, 1000}},
        {"int16 mono 24k->int8 mono 24k", pcm(1, 24000), pcm(1, 24000, 8), {1000}, {1000}},
    };
    const double amp = 0.5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaveResampler2 r;
        configure(r, c.in, c.out);
        std::vector<char> all, block;
        const int blockFrames = c.in.sampleRate / 100;
        const int blocks = 60;
        for (int b = 0; b < blocks; ++b) {
            const std::vector<char> in = tones(c.in, c.inFreqs, amp, int64_t(b) * blockFrames, blockFrames);
            block.assign(4, 'x');
            unsigned cap = static_cast<unsigned>(in.size() * 8 + 65536);
            block.resize(cap);
            const int n = r.process(in.data(), int(in.size()), block.data(), &cap);
            ASSERT_GE(n, 0);
            ASSERT_EQ(n % frameBytes(c.out), 0);
            all.insert(all.end(), block.begin(), block.begin() + n);
        }
        // No input is lost: what came out plus what is held back is the stream.
        const int64_t outFrames = int64_t(all.size()) / frameBytes(c.out);
        const int64_t expected = int64_t(blocks) * blockFrames * c.out.sampleRate / c.in.sampleRate;
        EXPECT_NEAR(double(outFrames + r.pendingFrames()), double(expected), 2.0);

        // Analyse the last 200 ms (a whole number of cycles of every tone).
        const int window = c.out.sampleRate / 5;
        ASSERT_GT(outFrames, window);
        const double lsb = c.out.sampleType == kWaveSampleFloat ? 0 : std::ldexp(1.0, 1 - c.out.bitsPerSample);
        for (int ch = 0; ch < c.out.channels; ++ch) {
            SCOPED_TRACE(testing::Message() << "channel " << ch);
            std::vector<double> x = channelOf(all, c.out, ch);
            x.erase(x.begin(), x.end() - window);
            const Level l = measure(x, c.outFreqs[ch], c.out.sampleRate);
            if (c.outFreqs[ch] > 0) {
                EXPECT_NEAR(l.amplitude, amp, 0.01 + 2 * lsb);
                EXPECT_NEAR(l.rms, l.amplitude / std::sqrt(2.0), 0.005 + 2 * lsb);  // nothing beside the tone
            } else {
                EXPECT_LE(l.rms, lsb);
            }
        }
    }
}

TEST(WaveResampler, EqualFormatsPassBytesUnchanged) {
    for (const WaveSampleFormat& f : {pcm(1, 24000), pcm(2, 48000), flt(2, 32000)}) {
        SCOPED_TRACE(testing::Message() << "type " << f.sampleType << " channels " << f.channels);
        WaveResampler2 r;
        configure(r, f, f);
        EXPECT_FALSE(r.hasRateConverter());
        std::vector<char> in(f.bitsPerSample / 8 * f.channels * 480);
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>(i * 37 + 11);
        std::vector<char> out;
        r.processInto(reinterpret_cast<const int16_t*>(in.data()), int(in.size()), out);
        EXPECT_EQ(out, in);
    }
}

// Float to 16 bits: each block is scaled by its own peak.
TEST(WaveResampler, FloatBlocksScaleByTheirOwnPeak) {
    const float inf = INFINITY;
    struct Case {
        std::vector<float> in;
        std::vector<int16_t> out;
    } cases[] = {
        {{2.0f, -2.0f, 1.0f, 0.0f}, {32766, -32766, 16383, 0}},  // scale 32768/2 - 1
        {{0.5f, -0.5f, 0.25f}, {16384, -16384, 8192}},            // below full scale: 32768
        {{1.0f, -1.0f, 0.5f}, {32767, -32767, 16383}},            // exactly full scale: 32767
        {{0.0f, 0.0f}, {0, 0}},
        {{0.99999f, -0.99999f}, {32767, -32767}},
        // Non-finite samples take no part in the peak.
        {{NAN, 0.5f, inf, -inf}, {0, 16384, 32767, -32768}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << c.in[0]);
        std::vector<int16_t> out(c.in.size(), 0x5555);
        EXPECT_EQ(WaveResampler2::floatToInt16(c.in.data(), int(c.in.size()), out.data()), int(2 * c.in.size()));
        EXPECT_EQ(out, c.out);
    }

    // Peaks from 2.0 far beyond 16-bit full scale, and blocks whose only
    // loud samples are not finite: the peak maps to just below full scale
    // with its sign kept, half the peak to about half scale.
    const float peaks[] = {2.0f, 32768.0f, 40000.0f, 1e6f, 1e10f, inf, NAN};
    for (const float peak : peaks) {
        SCOPED_TRACE(testing::Message() << "peak " << peak);
        const bool finite = std::isfinite(peak);
        const std::vector<float> in = {peak, -peak, finite ? peak / 2 : 0.25f};
        std::vector<int16_t> out(3, 0x5555);
        ASSERT_EQ(WaveResampler2::floatToInt16(in.data(), 3, out.data()), 6);
        if (std::isnan(peak)) {
            EXPECT_EQ(out, (std::vector<int16_t>{0, 0, 8192}));
        } else if (!finite) {
            EXPECT_EQ(out, (std::vector<int16_t>{32767, -32768, 8192}));
        } else {
            EXPECT_GE(out[0], 32766);
            EXPECT_LE(out[1], -32766);
            EXPECT_NEAR(out[2], 16383, 1);
        }
    }

    // Through the converter, block by block: a loud block does not quieten the next.
    WaveResampler2 r;
    configure(r, flt(1, 48000), pcm(1, 48000));
    const float loud[2] = {2.0f, -2.0f}, quiet[2] = {0.5f, -0.5f};
    int16_t out[2];
    unsigned cap = sizeof(out);
    ASSERT_EQ(r.process(loud, sizeof(loud), out, &cap), 4);
    EXPECT_EQ(out[0], 32766);
    EXPECT_EQ(out[1], -32766);
    ASSERT_EQ(r.process(quiet, sizeof(quiet), out, &cap), 4);
    EXPECT_EQ(out[0], 16384);
    EXPECT_EQ(out[1], -16384);
}

TEST(WaveResampler, ChannelRearrangement) {
    struct Case {
        int inCh, outCh;
        std::vector<int16_t> in, out;
    } cases[] = {
        // Mono mix: limited on the positive side, compressed on the negative side.
        {2, 1, {-100, -100, -1, -1, -32768, -32768, 20000, 20000, -300, 200, 0, -5, 1000, 2000},
         {-199, -1, -32766, 32000, -100, -5, 3000}},
        {3, 1, {-100, -100, 5000, 20000, 20000, -7}, {-199, 32000}},  // channels 0 and 1 only
        {1, 4, {7, -9}, {7, 7, 0, 0, -9, -9, 0, 0}},
        {1, 2, {7, -9}, {7, 7, -9, -9}},
        {2, 3, {1, 2, 3, 4}, {1, 2, 0, 3, 4, 0}},
        {4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 5, 6}},
        {4, 3, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inCh << " -> " << c.outCh);
        WaveResampler2 r;
        configure(r, pcm(c.inCh, 24000), pcm(c.outCh, 24000));
        // The capacity is the result's size: the work area may be larger
        // than that, but nothing may land beyond the capacity.
        std::vector<int16_t> out(c.out.size() + 4, 0x5555);
        unsigned cap = unsigned(c.out.size() * 2);
        ASSERT_EQ(r.process(c.in.data(), int(c.in.size() * 2), out.data(), &cap), int(c.out.size() * 2));
        EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + c.out.size()), c.out);
        EXPECT_EQ(out.back(), 0x5555);
    }

    // Float mono mix: the same rule in full-scale units.
    const std::pair<int16_t, int16_t> pairs[] = {{-100, -100}, {-32768, -32768}, {-20000, -5}, {30000, 20000}, {-300, 200}};
    WaveResampler2 i16, f32;
    configure(i16, pcm(2, 24000), pcm(1, 24000));
    configure(f32, flt(2, 24000), flt(1, 24000));
    for (const auto& p : pairs) {
        SCOPED_TRACE(testing::Message() << p.first << ", " << p.second);
        const int16_t ia[2] = {p.first, p.second};
        const float fa[2] = {p.first / 32768.0f, p.second / 32768.0f};
        int16_t io = 0;
        float fo = 0;
        unsigned icap = sizeof(io), fcap = sizeof(fo);
        ASSERT_EQ(i16.process(ia, 4, &io, &icap), 2);
        ASSERT_EQ(f32.process(fa, 8, &fo, &fcap), 4);
        EXPECT_NEAR(fo * 32768.0, io, 1.0);
    }
}

TEST(WaveResampler, IntegerDepthConversion) {
    struct Case {
        int from, to;
        int32_t in, out;
    } cases[] = {
        {16, 8, -300, -1},           {16, 8, 300, 1},       // truncation toward zero
        {24, 8, -300, -1},           {24, 8, 0x123456, 0x12},  // most significant byte
        {32, 8, -(1 << 24) - 1, -1}, {32, 8, 0x7fffffff, 127},
        {8, 16, -3, -768},           {24, 16, -300, -2},    // two top bytes: toward minus infinity
        {24, 16, 0x123456, 0x1234},  {32, 16, -65537, -1},  {32, 16, 0x12345678, 0x1234},
        {8, 24, -3, -196608},        {16, 24, 0x1234, 0x123400}, {32, 24, -257, -1},
        {8, 32, -128, INT32_MIN},    {16, 32, -2, -131072},  {24, 32, -1, -256},
    };
    auto bytesOf = [](int32_t s, int bits) {
        std::vector<char> b;
        for (int i = 0; i < bits / 8; ++i) b.push_back(static_cast<char>((static_cast<uint32_t>(s) >> (8 * i)) & 0xff));
        return b;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " of " << c.in);
        // Two samples, so a slip in the packing shows in the second.
        std::vector<char> src = bytesOf(c.in, c.from), second = bytesOf(-c.in / 2, c.from);
        src.insert(src.end(), second.begin(), second.end());
        std::vector<char> target;
        ASSERT_EQ(WaveResampler2::convertBits(src.data(), int(src.size()), target, c.from, c.to), int(src.size()) * c.to / c.from);
        EXPECT_EQ(std::vector<char>(target.begin(), target.begin() + c.to / 8), bytesOf(c.out, c.to));
    }
    std::vector<char> target;
    const unsigned char s16[2] = {0x34, 0x12};
    ASSERT_EQ(WaveResampler2::convertBits(s16, 2, target, 16, 24), 3);
    EXPECT_EQ(target, (std::vector<char>{0x00, 0x34, 0x12}));
    EXPECT_EQ(WaveResampler2::convertBits(s16, 2, target, 16, 12), 0);
    EXPECT_EQ(WaveResampler2::convertBits(s16, -2, target, 16, 8), 0);
}

// The output room follows the converter's delay: the block's frames at the
// output rate, plus what the converter holds back when the capacity allows.
TEST(WaveResampler, OutputSizingFollowsTheConverterDelay) {
    WaveResampler2 r;
    configure(r, pcm(1, 48000), pcm(1, 32000));
    ASSERT_TRUE(r.hasRateConverter());
    const std::vector<char> in = tones(pcm(1, 48000), {1000}, 0.5, 0, 960);
    std::vector<char> out(640 * 2 + 64);
    unsigned exact = 640 * 2;
    const int first = r.process(in.data(), int(in.size()), out.data(), &exact);
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 640 * 2);  // the converter holds frames back at the start
    EXPECT_GT(r.pendingFrames(), 0);
    EXPECT_EQ(r.pendingBytes(), r.pendingFrames() * 2);
    // With an exact capacity never more than the block's frames.
    for (int b = 0; b < 5; ++b) EXPECT_LE(r.process(in.data(), int(in.size()), out.data(), &exact), 640 * 2);
    // With room to spare the held-back frames come out too.
    const int pending = r.pendingFrames();
    unsigned roomy = unsigned(out.size());
    EXPECT_LE(r.process(in.data(), int(in.size()), out.data(), &roomy), (640 + pending) * 2);

    // Odd, varying block lengths and both recipes, through processInto
    // (sized for the held-back frames), with the room the interface states
    // for a stream (the block's frames rounded up, plus one) and with the
    // least room it accepts (truncated). No block after the converter's start
    // is refused. Sized for a stream, the output held back never passes one
    // block beyond what the converter itself holds (its output comes in
    // bursts of about that size), so no line warns of it; with the least room
    // what came out plus what is held back is still the whole stream.
    struct Case {
        WaveSampleFormat in, out;
        int blockFrames;  // the first; later blocks add up to 49 frames
    } cases[] = {
        {pcm(1, 48000), pcm(1, 32000), 101},  {pcm(1, 44100), pcm(1, 16000), 97},
        {pcm(2, 24000), pcm(2, 48000), 240},  {pcm(2, 48000), pcm(2, 32000), 333},
        {pcm(1, 24000), pcm(1, 16000), 1},    {flt(2, 32000), flt(2, 24000), 320},
        {pcm(1, 48000), pcm(1, 44100), 100},
    };
    enum Sizing { kProcessInto, kStated, kTruncated };
    for (const Case& c : cases) {
        for (const Sizing sizing : {kProcessInto, kStated, kTruncated}) {
            const bool tight = sizing != kProcessInto;
            SCOPED_TRACE(testing::Message() << c.in.sampleRate << " -> " << c.out.sampleRate << " x" << c.in.channels
                                            << " blocks of " << c.blockFrames
                                            << (sizing == kProcessInto ? " processInto" : sizing == kStated ? " stated room" : " truncated"));
            Logger::Capture log;
            WaveResampler2 s;
            configure(s, c.in, c.out);
            int64_t produced = 0;
            const int blocks = 400;
            int64_t consumed = 0;
            int converterHolds = 0;  // the most the converter held itself
            std::vector<char> block;
            for (int b = 0; b < blocks; ++b) {
                const int n = c.blockFrames + (b * 13) % 50;
                const int64_t frames = (int64_t(n) * c.out.sampleRate + c.in.sampleRate - 1) / c.in.sampleRate;
                const int64_t truncated = std::max<int64_t>(int64_t(n) * c.out.sampleRate / c.in.sampleRate, 1);
                const std::vector<char> x = tones(c.in, {440, 660}, 0.3, consumed, n);
                consumed += n;
                const int pendingBefore = s.pendingBytes();
                if (tight) {
                    block.resize(size_t((sizing == kTruncated ? truncated : frames + 1) * frameBytes(c.out)));
                    unsigned cap = unsigned(block.size());
                    block.resize(size_t(s.process(x.data(), int(x.size()), block.data(), &cap)));
                } else {
                    s.processInto(reinterpret_cast<const int16_t*>(x.data()), int(x.size()), block);
                }
                ASSERT_LE(int64_t(block.size()), (frames + 1) * frameBytes(c.out) + pendingBefore);
                produced += int64_t(block.size()) / frameBytes(c.out);
                if (tight && sizing != kStated) continue;
                converterHolds = std::max(converterHolds, s.pendingFrames() - s.heldFrames());
                ASSERT_LE(s.heldFrames(), frames + converterHolds) << "block " << b;
            }
            const double total = double(consumed) * c.out.sampleRate / c.in.sampleRate;
            EXPECT_NEAR(double(produced + s.pendingFrames()), total, 2.0);
            if (sizing == kTruncated) {
                EXPECT_FALSE(log.contains("dropped"));
                continue;
            }
            EXPECT_FALSE(log.contains("wave_resampler_process"));
        }
    }
}

// A long stream of 100-frame blocks from 48000 to 44100 Hz (91.875 frames
// each). With the room the interface states for a stream, or just the
// rounded-up room, nothing is held back for long and nothing is lost. With
// the least room accepted (91) the held output grows by most of a frame per
// call: the host is told once it passes one block, long before the first
// frame is dropped.
TEST(WaveResampler, AStreamSizedAsStatedLosesNothing) {
    const WaveSampleFormat in = pcm(1, 48000), out = pcm(1, 44100);
    const std::vector<char> x = tones(in, {440}, 0.3, 0, 100);
    for (const unsigned room : {93u, 92u, 91u}) {
        SCOPED_TRACE(testing::Message() << "room " << room);
        Logger::Capture log;
        WaveResampler2 r;
        configure(r, in, out);
        std::vector<char> block(room * 2);
        int64_t produced = 0;
        int maxHeld = 0;
        size_t warnedAt = 0, droppedAt = 0;
        const int blocks = 25 * 480;  // 25 s
        for (int b = 0; b < blocks; ++b) {
            unsigned cap = room * 2;
            produced += r.process(x.data(), int(x.size()), block.data(), &cap) / 2;
            maxHeld = std::max(maxHeld, r.heldFrames());
            if (!warnedAt && log.contains("KivVoice", "held output above one block")) warnedAt = size_t(b) + 1;
            if (!droppedAt && log.contains("oldest frames dropped")) droppedAt = size_t(b) + 1;
        }
        const double total = blocks * 100.0 * 44100 / 48000;
        if (room >= 92) {
            EXPECT_LT(maxHeld, 92);
            EXPECT_NEAR(double(produced), total, 2.0 + r.pendingFrames());
            EXPECT_FALSE(log.contains("wave_resampler_process"));
        } else {
            ASSERT_NE(warnedAt, 0u);
            EXPECT_LT(warnedAt, 1000u);  // about 0.9 frame a call: past one block within a few hundred calls
            if (droppedAt) {
                EXPECT_GT(droppedAt, warnedAt);
            }
            EXPECT_EQ(log.count("held output above one block"), 1u);
        }
    }
}

// Configuring again starts a fresh converter: the old stream's held-back
// audio does not leak into the new one.
TEST(WaveResampler, ReconfigureStartsAFreshConverter) {
    const WaveSampleFormat in = flt(1, 24000), outF = flt(1, 48000);
    WaveResampler2 used, fresh;
    configure(used, in, outF);
    const std::vector<char> noise = tones(in, {3000}, 0.9, 0, 240);
    std::vector<char> out;
    for (int b = 0; b < 5; ++b) used.processInto(reinterpret_cast<const int16_t*>(noise.data()), int(noise.size()), out);
    configure(used, in, outF);
    configure(fresh, in, outF);
    const std::vector<char> x = tones(in, {500}, 0.5, 0, 240);
    std::vector<char> a, b;
    used.processInto(reinterpret_cast<const int16_t*>(x.data()), int(x.size()), a);
    fresh.processInto(reinterpret_cast<const int16_t*>(x.data()), int(x.size()), b);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
}

// A work area larger than the caller's buffer (two channels mixed to one)
// goes through the spare buffer; only the result reaches the caller.
TEST(WaveResampler, SmallCapacityUsesTheSpareBufferAndNeverWritesBeyondIt) {
    WaveResampler2 r;
    configure(r, pcm(2, 24000), pcm(1, 24000));
    std::vector<int16_t> in(2 * 240);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i % 2 ? 0 : int(i) * 10);
    std::vector<int16_t> out(240 + 8, 0x5555);
    unsigned cap = 240 * 2;
    ASSERT_EQ(r.process(in.data(), int(in.size() * 2), out.data(), &cap), 240 * 2);
    EXPECT_EQ(cap, 240u * 2);  // read, never written
    for (int i = 0; i < 240; ++i) ASSERT_EQ(out[i], in[2 * i]) << i;
    for (int i = 240; i < 248; ++i) EXPECT_EQ(out[i], 0x5555);

    // A capacity below the block's result is refused whole, nothing written.
    Logger::Capture log;
    std::vector<int16_t> guard(248, 0x5555);
    cap = 239 * 2;
    EXPECT_EQ(r.process(in.data(), int(in.size() * 2), guard.data(), &cap), 0);
    EXPECT_EQ(guard, std::vector<int16_t>(248, 0x5555));
    EXPECT_TRUE(log.contains("wave_resampler_process|reason=output buffer too small"));

    // With a rate converter the refused block is not consumed: offered again
    // with room, the stream continues as if the refusal had not happened.
    WaveResampler2 a, b;
    for (WaveResampler2* s : {&a, &b}) configure(*s, flt(1, 24000), flt(1, 32000));
    const std::vector<char> x = tones(flt(1, 24000), {1000}, 0.5, 0, 240);
    std::vector<char> big(4096), ra, rb;
    unsigned tiny = 8;
    EXPECT_EQ(a.process(x.data(), int(x.size()), big.data(), &tiny), 0);
    a.processInto(reinterpret_cast<const int16_t*>(x.data()), int(x.size()), ra);
    b.processInto(reinterpret_cast<const int16_t*>(x.data()), int(x.size()), rb);
    EXPECT_EQ(ra, rb);
}

using kivtest::GuardedBuffer;

// A multichannel stream with a room of one frame: the buffer handed over is
// exactly one frame long and followed by a guard page, so nothing may be
// read or written beyond it; the stream still comes through whole.
TEST(WaveResampler, OneFrameRoomForAMultichannelStream) {
    for (const WaveSampleFormat& f : {flt(2, 48000), flt(4, 48000), pcm(2, 48000)}) {
        SCOPED_TRACE(testing::Message() << "type " << f.sampleType << " channels " << f.channels);
        WaveSampleFormat to = f;
        to.sampleRate = 44100;
        WaveResampler2 r;
        configure(r, f, to);
        ASSERT_TRUE(r.hasRateConverter());
        const int blocks = 2000;
        const std::vector<char> x = tones(f, {1000, 1500, 2000, 2500}, 0.5, 0, blocks);
        int64_t produced = 0;
        GuardedBuffer one(size_t(frameBytes(to)));
        ASSERT_NE(one.data(), nullptr);
        for (int b = 0; b < blocks; ++b) {
            unsigned cap = unsigned(frameBytes(to));
            const int n = r.process(x.data() + size_t(b) * frameBytes(f), frameBytes(f), one.data(), &cap);
            ASSERT_TRUE(n == 0 || n == frameBytes(to)) << n;
            produced += n / frameBytes(to);
        }
        EXPECT_NEAR(double(produced + r.pendingFrames()), blocks * 44100.0 / 48000.0, 2.0);
    }
}

// 16-bit samples widened to float in the same buffer: every sample is read
// before its bytes are overwritten.
TEST(WaveResampler, WidensToFloatInPlace) {
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        WaveResampler2 r;
        configure(r, pcm(channels, 24000), flt(channels, 24000));
        const int samples = 240 * channels;
        std::vector<float> buffer(static_cast<size_t>(samples));
        int16_t* pcmSamples = reinterpret_cast<int16_t*>(buffer.data());
        for (int i = 0; i < samples; ++i) pcmSamples[i] = static_cast<int16_t>(i * 97 % 50000 - 25000);
        unsigned cap = unsigned(samples * 4);
        ASSERT_EQ(r.process(buffer.data(), samples * 2, buffer.data(), &cap), samples * 4);
        for (int i = 0; i < samples; ++i) ASSERT_EQ(buffer[size_t(i)], float(i * 97 % 50000 - 25000) / 32768.0f) << i;
    }
}

// The outermost rates and channel counts still accepted convert a block
// and return.
TEST(WaveResampler, OutermostRatesAndChannelCountsConvert) {
    struct Case { WaveSampleFormat in, out; } cases[] = {
        {pcm(1, 768000), pcm(1, 1000)},
        {pcm(1, 1000), pcm(1, 768000)},
        {pcm(256, 48000), pcm(256, 44100)},
        {pcm(256, 48000), pcm(1, 16000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.channels << " x " << c.in.sampleRate << " -> " << c.out.channels << " x "
                                        << c.out.sampleRate);
        Logger::Capture log;
        WaveResampler2 r;
        configure(r, c.in, c.out);
        ASSERT_TRUE(r.hasRateConverter());
        const int frames = c.in.sampleRate / 10;
        const std::vector<char> x(size_t(frames) * size_t(frameBytes(c.in)), 0);
        int64_t produced = 0;
        std::vector<char> out;
        for (int b = 0; b < 10; ++b) {
            r.processInto(reinterpret_cast<const int16_t*>(x.data()), int(x.size()), out);
            produced += int64_t(out.size()) / frameBytes(c.out);
        }
        EXPECT_NEAR(double(produced + r.pendingFrames()), double(c.out.sampleRate), 2.0);
        EXPECT_FALSE(log.contains("wave_resampler"));
    }
}

TEST(WaveResampler, BadFormatsAndBlocksAreRefusedWithALogLine) {
    struct Case {
        const char* name;
        WaveSampleFormat in, out;
    } cases[] = {
        {"float of 16 bits in", {kWaveSampleFloat, 1, 24000, 16}, pcm(1, 24000)},
        {"float of 16 bits out", pcm(1, 24000), {kWaveSampleFloat, 1, 24000, 16}},
        {"sample type 2", {2, 1, 24000, 16}, pcm(1, 24000)},
        {"12-bit integers", pcm(1, 24000, 12), pcm(1, 24000)},
        {"zero channels", pcm(0, 24000), pcm(1, 24000)},
        {"negative channels out", pcm(1, 24000), pcm(-2, 24000)},
        {"zero input rate", pcm(1, 0), pcm(1, 24000)},
        {"negative output rate", pcm(1, 24000), pcm(1, -16000)},
        // Rates and channel counts no audio stream has: refused before soxr
        // is asked (it spun on such rates, or allocated gigabytes).
        {"largest int input rate", pcm(1, 2147483647), pcm(1, 16000)},
        {"input rate of 270 MHz", pcm(1, 270000000), pcm(1, 16000)},
        {"output rate above 768 kHz", pcm(1, 48000), pcm(1, 768001)},
        {"input rate below 1 kHz", pcm(1, 999), pcm(1, 16000)},
        {"257 channels", pcm(257, 48000), pcm(257, 44100)},
        {"100000 channels", pcm(100000, 48000), pcm(1, 44100)},
        {"a million channels out", pcm(2, 48000), pcm(1000000, 44100)},
    };
    const std::vector<int16_t> in(480, 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Logger::Capture log;
        WaveResampler2 r;
        configure(r, c.in, c.out);
        EXPECT_TRUE(log.contains("KivVoice", "wave_resampler_configure|reason=unsupported format"));
        EXPECT_FALSE(r.hasRateConverter());
        std::vector<char> out(8192, 'x');
        unsigned cap = unsigned(out.size());
        EXPECT_EQ(r.process(in.data(), int(in.size() * 2), out.data(), &cap), 0);
        EXPECT_EQ(out, std::vector<char>(8192, 'x'));
        std::vector<char> v(3, 'y');
        r.processInto(in.data(), int(in.size() * 2), v);
        EXPECT_TRUE(v.empty());
    }

    // Unusable blocks for a good format.
    WaveResampler2 r;
    configure(r, pcm(2, 24000), pcm(2, 48000));
    int16_t out[64];
    unsigned cap = sizeof(out);
    EXPECT_EQ(r.process(in.data(), 3, out, &cap), 0);  // shorter than one frame
    EXPECT_EQ(r.process(nullptr, 960, out, &cap), 0);
    EXPECT_EQ(r.process(in.data(), -4, out, &cap), 0);
    EXPECT_EQ(r.process(in.data(), 960, nullptr, &cap), 0);
    EXPECT_EQ(r.process(in.data(), 960, out, nullptr), 0);

    // Never configured.
    WaveResampler2 idle;
    EXPECT_EQ(idle.process(in.data(), 960, out, &cap), 0);
    EXPECT_EQ(idle.pendingFrames(), 0);
}
