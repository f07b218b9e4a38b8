// What the wave resampler allocates for a large block, and what it does when
// memory runs out. Its own program: the allocation-failure helper replaces
// the global operator new, to see the largest request and to make one fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/dsp/WaveResampler2.h"
#include "common/AllocationFailure.h"
#include "kivhost/Logger.h"

using namespace KivVoice;

namespace {

void configure(WaveResampler2& r, const WaveSampleFormat& in, const WaveSampleFormat& out) {
    const WaveSampleFormat formats[2] = {in, out};
    r.configure(formats);
}

std::vector<int16_t> tone(size_t frames, int channels) {
    std::vector<int16_t> v(frames * size_t(channels));
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) v[i * size_t(channels) + size_t(c)] = int16_t(8000 * std::sin(0.05 * double(i)));
    return v;
}

}  // namespace

// Blocks of tens of megabytes through a rate change: the converter is fed in pieces, so
// the resampler's own work buffers stay a small fraction of the block (they
// once took its whole size, and more for 24-bit and channel changes), and
// every frame still comes through.
TEST(WaveResamplerMemory, ALargeBlockIsConvertedInBoundedPieces) {
    struct Case { WaveSampleFormat in, out; size_t blockMiB; } cases[] = {
        {{kWaveSampleInt, 2, 48000, 16}, {kWaveSampleInt, 2, 44100, 16}, 40},
        {{kWaveSampleInt, 2, 48000, 24}, {kWaveSampleInt, 1, 16000, 32}, 40},
        {{kWaveSampleInt, 1, 16000, 16}, {kWaveSampleFloat, 2, 48000, 32}, 8},  // 96 MB out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.sampleRate << " -> " << c.out.sampleRate);
        WaveResampler2 r;
        configure(r, c.in, c.out);
        ASSERT_TRUE(r.hasRateConverter());
        const size_t inFrame = size_t(c.in.bitsPerSample / 8 * c.in.channels);
        const size_t outFrame = size_t(c.out.bitsPerSample / 8 * c.out.channels);
        const size_t frames = (c.blockMiB << 20) / inFrame;
        std::vector<char> in(frames * inFrame, 0);
        const std::vector<int16_t> t = tone(4096, 1);
        for (size_t i = 0; i + 2 <= in.size(); i += 2) in[i + 1] = char(t[(i / 2) % t.size()] >> 8);
        // In 64 bits: a 32-bit size_t would overflow.
        const uint64_t room =
            (uint64_t(frames) * uint64_t(c.out.sampleRate) + uint64_t(c.in.sampleRate) - 1) / uint64_t(c.in.sampleRate) + 1;
        std::vector<char> out(size_t(room) * outFrame);
        unsigned cap = unsigned(out.size());
        kivtest::watchLargest();
        const int n = r.process(in.data(), int(in.size()), out.data(), &cap);
        const size_t largest = kivtest::largestSinceWatched();
        EXPECT_LT(largest, size_t(8) << 20);
        const double expected = double(frames) * c.out.sampleRate / c.in.sampleRate;
        EXPECT_NEAR(double(n) / double(outFrame) + r.pendingFrames(), expected, 2.0);
    }
}

// Memory running out inside a call refuses that block with a log line
// instead of ending the process; the next block converts as before.
TEST(WaveResamplerMemory, RunningOutOfMemoryRefusesTheBlock) {
    for (const bool rateChange : {true, false}) {
        SCOPED_TRACE(rateChange ? "rate change" : "equal rates");
        WaveResampler2 r;
        configure(r, {kWaveSampleInt, 2, 48000, 24}, {kWaveSampleInt, 1, rateChange ? 32000 : 48000, 32});
        const std::vector<char> in(4800 * 6, 1);
        std::vector<char> out(4800 * 4 + 64);
        unsigned cap = unsigned(out.size());
        Logger::Capture log;
        kivtest::arm(1);
        int n = -1;
        EXPECT_NO_THROW(n = r.process(in.data(), int(in.size()), out.data(), &cap));
        EXPECT_EQ(n, 0);
        EXPECT_TRUE(log.contains("KivVoice", "wave_resampler_process|reason=out of memory"));
        kivtest::disarm();
        EXPECT_GT(r.process(in.data(), int(in.size()), out.data(), &cap), 0);
    }
}

// A block beyond what a 32-bit process can hold is refused before anything
// is read or allocated. (The sizes are only claimed: a refused call touches
// neither buffer.)
TEST(WaveResamplerMemory, ABlockAbove256MiBIsRefused) {
    for (const int bytes : {int((256u << 20) + 2), 0x7ffffffe}) {
        WaveResampler2 r;
        configure(r, {kWaveSampleInt, 1, 48000, 16}, {kWaveSampleInt, 1, 44100, 16});
        char in[64] = {};
        char out[64] = {};
        unsigned cap = 0xfffffff0u;
        Logger::Capture log;
        kivtest::watchLargest();
        EXPECT_EQ(r.process(in, bytes, out, &cap), 0);
        EXPECT_LT(kivtest::largestSinceWatched(), size_t(1) << 20);
        EXPECT_TRUE(log.contains("KivVoice", "wave_resampler_process|reason=too large"));
    }
}
