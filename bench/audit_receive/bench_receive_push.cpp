// The host thread's cost of one incoming packet on the receive road: the
// render channel decodes it, fills the gap before it (forward error
// correction from this packet, concealment) and stores the frame in the
// jitter buffer. Opus at 24000 Hz mono, 40 ms packets made with in-band FEC;
// `missing` packets are lost before each one that arrives. The play thread's
// pops run untimed between packets so that the buffer stays short.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include <opus/opus.h>

#include "audio/render/AudioChannelManager.h"
#include "audio/render/RenderFilterChain.h"

namespace {

std::vector<std::vector<unsigned char>> encodedPackets(int count) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(24000, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    std::vector<std::vector<unsigned char>> packets;
    std::vector<opus_int16> pcm(960);
    for (int p = 0; p < count; ++p) {
        for (int i = 0; i < 960; ++i) {
            const double t = (p * 960 + i) / 24000.0;
            pcm[i] = static_cast<opus_int16>(6000 * std::sin(2 * M_PI * 140 * t) + 2000 * std::sin(2 * M_PI * 420 * t));
        }
        std::vector<unsigned char> packet(1500);
        const opus_int32 n = opus_encode(enc, pcm.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
        packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
        packets.push_back(packet);
    }
    opus_encoder_destroy(enc);
    return packets;
}

void BM_PushPacket(benchmark::State& state) {
    const int missing = static_cast<int>(state.range(0));
    const auto packets = encodedPackets(64);
    KivVoice::RenderFilterChain chain;
    KivVoice::AudioChannelManager manager(&chain);
    KivVoice::VoiceRenderChannelPtr channel;
    manager.getChannel(1, channel);
    int32_t timestamp = 1000;
    size_t index = 0;
    for (auto _ : state) {
        const std::vector<unsigned char>& p = packets[index % packets.size()];
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            channel->pushPacket(timestamp, reinterpret_cast<const char*>(p.data()), static_cast<int32_t>(p.size()), true));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        for (int i = 0; i <= missing; ++i) {
            KivVoice::AudioFramePtr out;
            manager.getData(out);
        }
        timestamp += 40 * (missing + 1);
        index += static_cast<size_t>(missing + 1);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(missing == 0 ? "per packet" : "per packet after a gap");
}

}  // namespace

BENCHMARK(BM_PushPacket)->ArgName("missing")->Arg(0)->Arg(1)->Arg(3)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
