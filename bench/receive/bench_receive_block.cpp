// The play thread's cost of one output block: every channel popped, the
// frames mixed, the block stored as played audio, for 1 to 64 channels; in
// the steady state (each channel has its frame, or misses one in five and
// conceals it) and when every channel starts concealing at once (the worst
// case: one pitch search per channel).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "audio/dsp/PlaybackBuffer.h"
#include "audio/render/AudioChannelManager.h"
#include "audio/render/RenderFilterChain.h"
#include "common/AllocationCounter.h"

namespace {

KivVoice::AudioFramePtr voiceFrame(int channel, int index) {
    KivVoice::AudioFramePtr frame = boost::make_shared<KivVoice::AudioFrame>(1920);
    frame->data.resize(1920);
    const double f0 = 110.0 + 7.0 * channel;
    for (int i = 0; i < 960; ++i) {
        const double t = (index * 960 + i) / 24000.0;
        frame->samples()[i] =
            static_cast<int16_t>(4000 * std::sin(2 * M_PI * f0 * t) + 1500 * std::sin(2 * M_PI * 3 * f0 * t));
    }
    return frame;
}

struct Road {
    KivVoice::RenderFilterChain chain;
    KivVoice::AudioChannelManager manager{&chain};
    std::vector<KivVoice::VoiceRenderChannelPtr> channels;
    std::vector<std::vector<KivVoice::AudioFramePtr>> frames;  // 40 ready frames per channel

    explicit Road(int n) {
        for (int c = 0; c < n; ++c) {
            KivVoice::VoiceRenderChannelPtr ch;
            manager.getChannel(static_cast<uint64_t>(c + 1), ch);
            channels.push_back(ch);
            frames.emplace_back();
            for (int i = 0; i < 40; ++i) frames.back().push_back(voiceFrame(c, i));
        }
    }
};

void BM_OutputBlockSteady(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int lossEvery = static_cast<int>(state.range(1));
    Road road(n);
    for (auto& ch : road.channels) ch->setBufferSize(lossEvery > 0 ? 2 : 0, 25);
    KivVoice::PlaybackFormat storeFormat;
    storeFormat.sampleRate = 24000;
    KivVoice::PlaybackBuffer store(storeFormat);
    double heard = 1000;
    int32_t key = 0;
    long blocks = 0;
    kivbench::g_counting = false;
    kivbench::g_allocations = 0;
    for (auto _ : state) {
        // 40 blocks; before each, every channel's frame for it goes in
        // (untimed, not counted), as packets arrive between the pulls.
        std::chrono::duration<double> took(0);
        for (int i = 0; i < 40; ++i) {
            for (int c = 0; c < n; ++c) {
                if (lossEvery > 0 && (i + c) % lossEvery == 0) continue;
                road.channels[c]->push(key + 40 * i, road.frames[c][i]);
            }
            const auto start = std::chrono::steady_clock::now();
            kivbench::g_counting = true;
            {
                KivVoice::AudioFramePtr out;
                benchmark::DoNotOptimize(road.manager.getData(out));
                if (out) store.write(out->data.data(), static_cast<int32_t>(out->bytes()), heard);
                heard += 40;
            }
            kivbench::g_counting = false;
            took += std::chrono::steady_clock::now() - start;
        }
        key += 40 * 40;
        state.SetIterationTime(took.count() / 40);
        blocks += 40;
    }
    state.SetLabel(lossEvery > 0 ? "one block, loss 1 in 5" : "one block");
    // Heap allocations of the play thread per block (malloc family and
    // operator new; not counted in sanitizer builds).
    if (KIV_COUNT_ALLOCATIONS) {
        state.counters["allocations_per_block"] =
            blocks ? static_cast<double>(kivbench::g_allocations.load()) / static_cast<double>(blocks) : 0.0;
    }
}

void BM_OutputBlockAllConcealing(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Road road(n);
    int32_t key = 0;
    int index = 0;
    for (auto _ : state) {
        // Every channel plays a real frame (untimed), then all of them miss
        // the next one at once.
        for (int c = 0; c < n; ++c) road.channels[c]->push(key, road.frames[c][index % 40]);
        KivVoice::AudioFramePtr played;
        road.manager.getData(played);
        key += 80;
        ++index;
        const auto start = std::chrono::steady_clock::now();
        KivVoice::AudioFramePtr out;
        benchmark::DoNotOptimize(road.manager.getData(out));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
    }
    state.SetLabel("one block");
}

}  // namespace

BENCHMARK(BM_OutputBlockSteady)
    ->ArgsProduct({{1, 4, 16, 64}, {0, 5}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OutputBlockAllConcealing)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
