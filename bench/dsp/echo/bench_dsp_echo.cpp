// Cost of the real FFT at the lengths the canceller and the preprocessor use,
// cost of one echo-canceller frame, and a check that frame calls allocate
// nothing (malloc family and operator new counted while a frame runs).

#include "audio/dsp/EchoCanceller.h"
#include "audio/dsp/Fft.h"
#include "audio/dsp/common/SyntheticSpeech.h"
#include "common/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

using kivbench::g_allocations;
using kivbench::g_counting;

using namespace KivVoice;

namespace {

void BM_FftForward(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    FftTable* t = fft_table_create(n);
    std::vector<float> in(n), out(n);
    const std::vector<double> x = KivTest::whiteNoise(n, 0.5, 1);
    for (int i = 0; i < n; ++i) in[i] = static_cast<float>(x[i]);
    g_allocations = 0;
    g_counting = true;
    for (auto _ : state) {
        fft_forward(t, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    g_counting = false;
    state.counters["allocations"] = static_cast<double>(g_allocations.load());
    if (g_allocations.load() != 0) state.SkipWithError("fft_forward allocated");
    fft_table_destroy(t);
}

void BM_FftInverse(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    FftTable* t = fft_table_create(n);
    std::vector<float> in(n), out(n);
    const std::vector<double> x = KivTest::whiteNoise(n, 0.01, 2);
    for (int i = 0; i < n; ++i) in[i] = static_cast<float>(x[i]);
    g_allocations = 0;
    g_counting = true;
    for (auto _ : state) {
        fft_inverse(t, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    g_counting = false;
    state.counters["allocations"] = static_cast<double>(g_allocations.load());
    if (g_allocations.load() != 0) state.SkipWithError("fft_inverse allocated");
    fft_table_destroy(t);
}

// One canceller frame on a running echo scene (white-noise far end, room
// path). Arguments: sample rate, frame length.
void BM_EchoCancelFrame(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int N = static_cast<int>(state.range(1));
    const size_t frames = 50;
    const size_t n = frames * N;
    const std::vector<double> far = KivTest::whiteNoise(n, 3000.0, 3);
    const std::vector<double> echo = KivTest::convolve(far, KivTest::echoPath(rate, 5.0, 60.0, 15.0, 0.5, 4));
    const std::vector<int16_t> far16 = KivTest::toPcm16(far), mic16 = KivTest::toPcm16(echo);
    std::vector<int16_t> out(N);
    std::vector<float> residual(N + 1);
    SpeexEchoCancellerState* st = speex_echo_create(N, 5 * N, 1, 1);
    int r = rate;
    speex_echo_ctl(st, ECHO_SET_SAMPLING_RATE, &r);
    size_t f = 0;
    g_allocations = 0;
    g_counting = true;
    for (auto _ : state) {
        speex_echo_cancel_frame(st, &mic16[f * N], &far16[f * N], out.data());
        speex_echo_residual(st, residual.data());
        benchmark::DoNotOptimize(out.data());
        f = (f + 1) % frames;
    }
    g_counting = false;
    state.counters["allocations"] = static_cast<double>(g_allocations.load());
    state.counters["us_per_10ms_audio"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * (static_cast<double>(N) / (rate / 100.0)),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (g_allocations.load() != 0) state.SkipWithError("echo canceller frame allocated");
    speex_echo_destroy(st);
}

// The counter itself: a frame-sized vector per iteration must be seen.
void BM_AllocationCounterSeesAllocations(benchmark::State& state) {
    g_allocations = 0;
    g_counting = true;
    for (auto _ : state) {
        std::vector<int16_t> v(960);
        benchmark::DoNotOptimize(v.data());
        volatile char* p = static_cast<volatile char*>(std::malloc(64));
        p[0] = 1;
        std::free(const_cast<char*>(p));
    }
    g_counting = false;
    const long expected = KIV_COUNT_ALLOCATIONS ? 2 * static_cast<long>(state.iterations()) : 0;
    state.counters["allocations"] = static_cast<double>(g_allocations.load());
    if (g_allocations.load() < expected) state.SkipWithError("allocation counter does not see allocations");
}

}  // namespace

BENCHMARK(BM_AllocationCounterSeesAllocations);
// Window lengths: twice the frame of 10 ms at 16 kHz, 20 ms at 16 kHz,
// 40 ms at 24 kHz and 40 ms at 48 kHz.
BENCHMARK(BM_FftForward)->Arg(320)->Arg(640)->Arg(1920)->Arg(3840);
BENCHMARK(BM_FftInverse)->Arg(320)->Arg(640)->Arg(1920)->Arg(3840);
BENCHMARK(BM_EchoCancelFrame)->Args({24000, 960})->Args({16000, 640})->Args({16000, 160})->Args({48000, 1920});

BENCHMARK_MAIN();
