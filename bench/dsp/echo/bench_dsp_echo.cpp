// Cost of the real FFT at the lengths the canceller and the preprocessor use,
// cost of one echo-canceller frame, and a check that frame calls allocate
// nothing (malloc family and operator new counted while a frame runs).

#include "audio/dsp/EchoCanceller.h"
#include "audio/dsp/Fft.h"
#include "audio/dsp/common/SyntheticSpeech.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_COUNT_ALLOCATIONS 0  // the sanitizers own the allocator
#else
#define KIV_COUNT_ALLOCATIONS 1
#endif

#if KIV_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
[[maybe_unused]] inline void countOne() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if KIV_COUNT_ALLOCATIONS
extern "C" {
void* malloc(size_t n) {
    countOne();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    countOne();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    countOne();
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

void* operator new(size_t n) {
    countOne();
    void* p = __libc_malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
#endif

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
