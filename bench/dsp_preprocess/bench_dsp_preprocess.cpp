// Cost of one speech preprocessor frame, and a check that frame calls
// allocate nothing (C allocations from the module's code and operator new
// are counted while frames run).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/dsp/EchoCanceller.h"
#include "audio/dsp/SpeechPreprocessor.h"
#include "audio/dsp/preprocess/SpeechLike.h"

namespace {
// Times preprocessor frames while one global counter tallies the allocation calls that pass
// through the hooks below. The malloc family is caught by __wrap_ functions, which take effect
// under the linker's --wrap option, and C++ allocations by the replaced operator new. The
// benchmark reads the counter just before and after each frame call and turns any growth into a
// benchmark error. Set-up lies outside that window, so its allocations do not fail the run.
std::atomic<long> gAllocations{0};
}

extern "C" {
// Under --wrap, __real_malloc is the original malloc; calling malloc by name in its wrapper would
// come back to the wrapper without end. C linkage keeps these names unmangled for the linker.
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* p, size_t size);
void* __wrap_malloc(size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __real_calloc(count, size);
}
void* __wrap_realloc(void* p, size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __real_realloc(p, size);
}
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// malloc(0) may return null, yet operator new must not, so size 0 asks for one byte. The default
// new[] comes through here as well.
void* operator new(size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

using namespace KivVoice;

namespace {

// Arguments: sample rate, frame length, mode (0 defaults, 1 gain control and
// voice decision on, 2 as 1 with an echo canceller's residual attached).
void BM_PreprocessFrame(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int frame = static_cast<int>(state.range(1));
    const int mode = static_cast<int>(state.range(2));

    KivTest::SpeechLikeOptions o;
    o.sampleRate = rate;
    o.seconds = 4.0;
    o.voicedRms = 3000.0;
    KivTest::SpeechLikeSignal speech = KivTest::makeSpeechLike(o);
    const std::vector<int16_t> input = KivTest::inWhiteNoise(speech.samples, 200.0, 7);
    // Rounds down: a short tail is dropped, so the frame starting at k * frame stays inside input.
    const size_t frames = input.size() / frame;

    const long beforeCreate = gAllocations.load();
    SpeexPreprocessorState* st = speex_preprocess_create(frame, rate);
    state.counters["create_allocations"] = static_cast<double>(gAllocations.load() - beforeCreate);
    SpeexEchoCancellerState* echo = nullptr;
    if (mode >= 1) {
        int on = 1;
        speex_preprocess_ctl(st, PP_SET_AGC, &on);
        // The voice decision request writes a warning line: keep it out of the table.
        std::fflush(stderr);
        // The flushes on both sides of the swap matter: earlier text reaches the real stderr, and
        // the buffered warning goes to /dev/null before descriptor 2 is restored. Closing null
        // leaves descriptor 2 open, as dup2 made it a separate copy.
        const int savedErr = dup(2);
        if (std::FILE* null = std::fopen("/dev/null", "w")) {
            dup2(fileno(null), 2);
            std::fclose(null);
        }
        speex_preprocess_ctl(st, PP_SET_VAD, &on);
        std::fflush(stderr);
        if (savedErr >= 0) {
            dup2(savedErr, 2);
            close(savedErr);
        }
    }
    if (mode == 2) {
        echo = speex_echo_create(frame, 5 * frame, 1, 1);
        speex_echo_ctl(echo, ECHO_SET_SAMPLING_RATE, const_cast<int*>(&rate));
        std::vector<int16_t> out(frame);
        // Let the canceller adapt so its residual is a real spectrum.
        for (size_t k = 0; k < frames; k++) {
            speex_echo_cancel_frame(echo, &input[k * frame], &input[k * frame], out.data());
        }
        speex_preprocess_ctl(st, PP_SET_ECHO_STATE, echo);
    }

    // Allocated once, before the loop, and refilled for each call because the frame is processed
    // in place.
    std::vector<int16_t> buffer(frame);
    size_t k = 0;
    long allocations = 0;
    for (auto _ : state) {
        std::copy(input.begin() + k * frame, input.begin() + (k + 1) * frame, buffer.begin());
        const long before = gAllocations.load(std::memory_order_relaxed);
        benchmark::DoNotOptimize(speex_preprocess_frame(st, buffer.data()));
        allocations += gAllocations.load(std::memory_order_relaxed) - before;
        benchmark::ClobberMemory();
        if (++k == frames) k = 0;
    }
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["audio_ms"] = 1000.0 * frame / rate;  // audio per call
    if (allocations != 0) state.SkipWithError("frame calls allocated memory");
    // In mode 2 st was handed the echo pointer, so st goes first and never outlives the canceller.
    speex_preprocess_destroy(st);
    speex_echo_destroy(echo);
}

}  // namespace

// The three 24000 Hz rows share one frame length, so their time differences show what each mode
// adds.
BENCHMARK(BM_PreprocessFrame)
    ->ArgNames({"rate", "frame", "mode"})
    ->Args({16000, 160, 0})
    ->Args({16000, 320, 0})
    ->Args({24000, 960, 0})
    ->Args({24000, 960, 1})
    ->Args({24000, 960, 2})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
