// Cost of converting one 10 ms block of 16-bit PCM with the wave resampler,
// for the rate pairs of the capture enhancement path (24 kHz to and from 16,
// 32 and 48 kHz), mono and stereo. Counts the operator-new calls made while
// blocks run (the resampler's buffers reach their size in the warm-up).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/dsp/WaveResampler2.h"

namespace {
std::atomic<long> gNews{0};
}

// The replacements pair malloc with free; the compiler cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    gNews.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using KivVoice::WaveResampler2;
using KivVoice::WaveSampleFormat;

void BM_Resample10ms(benchmark::State& state) {
    const int inRate = static_cast<int>(state.range(0));
    const int outRate = static_cast<int>(state.range(1));
    const int channels = static_cast<int>(state.range(2));
    WaveResampler2 r;
    const WaveSampleFormat formats[2] = {{KivVoice::kWaveSampleInt, channels, inRate, 16},
                                         {KivVoice::kWaveSampleInt, channels, outRate, 16}};
    r.configure(formats);

    const int frames = inRate / 100;
    std::vector<int16_t> in(static_cast<size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            in[static_cast<size_t>(i) * channels + c] =
                static_cast<int16_t>(12000 * std::sin(2 * 3.14159265358979 * (440.0 + 220 * c) * i / inRate));
    const int inBytes = static_cast<int>(in.size() * 2);
    std::vector<char> out;
    for (int i = 0; i < 20; ++i) r.processInto(in.data(), inBytes, out);  // warm-up: buffers reach their size

    const long newsBefore = gNews.load();
    size_t produced = 0;
    for (auto _ : state) {
        r.processInto(in.data(), inBytes, out);
        produced += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    const double blocks = static_cast<double>(state.iterations());
    state.counters["news_per_block"] = static_cast<double>(gNews.load() - newsBefore) / blocks;
    state.counters["out_frames_per_block"] = static_cast<double>(produced) / (2.0 * channels) / blocks;
    state.SetLabel(std::to_string(inRate / 1000) + "k->" + std::to_string(outRate / 1000) + "k " +
                   (channels == 1 ? "mono" : "stereo"));
}

void RatePairs(benchmark::internal::Benchmark* b) {
    for (int channels : {1, 2})
        for (int other : {16000, 32000, 48000}) {
            b->Args({24000, other, channels});
            b->Args({other, 24000, channels});
        }
}

BENCHMARK(BM_Resample10ms)->Apply(RatePairs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
