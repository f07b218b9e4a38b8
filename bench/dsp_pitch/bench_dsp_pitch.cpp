// Cost of shifting one 40 ms block of mono 16-bit PCM (960 samples at
// 24000 Hz), at the rates that pick each transform size. The counter
// "realtime" is the share of one core the shifter takes on a live stream.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "audio/dsp/PitchFilter.h"
#include "audio/dsp/common/SyntheticSpeech.h"

namespace {

void BM_PitchBlock40ms(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int block = rate / 25;
    const std::vector<int16_t> speech = KivTest::toPcm16(KivTest::syntheticSpeech(static_cast<size_t>(rate) * 4, rate, 7));
    KivVoice::PitchFilter filter;
    filter.setSampleRate(rate);
    std::vector<int16_t> buffer(block);
    size_t pos = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (pos + block > speech.size()) pos = 0;
        buffer.assign(speech.begin() + pos, speech.begin() + pos + block);
        pos += block;
        state.ResumeTiming();
        filter.process(buffer.data(), static_cast<int32_t>(buffer.size() * sizeof(int16_t)));
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["transform"] = KivVoice::PitchFilter::transformSize(rate);
    state.counters["realtime"] = benchmark::Counter(0.040 * state.iterations(), benchmark::Counter::kIsRate |
                                                                                  benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_PitchBlock40ms)->Arg(24000)->Arg(16000)->Arg(32000)->Arg(48000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
