// Cost of the receive road's building blocks per 40 ms packet: decoding an
// Opus or a Speex packet, the codec's concealment and FEC rebuild, and the
// packet-loss concealer alone (first lost frame with its pitch search, and a
// continued concealment).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <opus/opus.h>
#include <speex/speex.h>

#include "audio/codec/OpusDecoder.h"
#include "audio/codec/SpeexDecoder.h"
#include "audio/dsp/PacketLossConcealer.h"
#include "kivhost/Logger.h"

using namespace KivVoice;

namespace {

const double kPi = 3.14159265358979323846;

// Builds interleaved PCM with the same sample in every channel; samples counts per channel, so the
// vector holds samples * channels values. The phase is accumulated step by step, so the pitch can
// glide between 60 and 180 Hz without a jump in the waveform.
std::vector<int16_t> voiced(int rate, int channels, int samples) {
    std::vector<int16_t> out(size_t(samples) * channels);
    double phase = 0;
    for (int i = 0; i < samples; ++i) {
        const double f0 = 120 + 60 * std::sin(2 * kPi * 0.7 * i / rate);
        phase += 2 * kPi * f0 / rate;
        double v = 0;
        for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
        // The eight harmonics sum to at most 1 + 1/2 + ... + 1/8, about 2.72, so the value stays
        // below roughly 16,300 and the cast to int16_t cannot overflow.
        for (int c = 0; c < channels; ++c) out[size_t(i) * channels + c] = int16_t(6000 * v);
    }
    return out;
}

// The callers pair codec 1 with KOpusDecoder and codec 2 with SpeexDecoder; the fixed packetTime
// of 40 matches the packets both encoders below produce.
AudioCodecInfo format(int rate, int channels, int codec) {
    AudioCodecInfo f;
    f.sampleRate = rate;
    f.channels = channels;
    f.codecType = codec;
    f.packetTime = 40;
    return f;
}

// Gives the decoder the format of 40 ms packets and a codec state.
void prepare(IDecoder& dec, int rate, int channels, int codec) {
    dec.setFormat(format(rate, channels, codec));
    dec.create();
}

// Decodes one packet per iteration, going round the packets.
void decodeLoop(benchmark::State& state, IDecoder& dec, const std::vector<std::vector<unsigned char>>& packets) {
    // The list must not be empty, because the index is taken modulo its size. With 50 packets the
    // 51st iteration returns to packet 0 while the decoder keeps the state left by packet 49.
    size_t k = 0;
    for (auto _ : state) {
        AudioFramePtr out;
        const auto& p = packets[k++ % packets.size()];
        dec.decode(p.data(), int32_t(p.size()), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    // Audio decoded per second of measured time: at 100 microseconds a packet this reads 400,000,
    // which is 400 times real time.
    state.counters["audio_ms_per_s"] = benchmark::Counter(40.0 * state.iterations(), benchmark::Counter::kIsRate);
}

// One encoder makes the whole run, so its state carries from packet to packet and the packets
// belong in this order. With fec set, each packet can also carry a low-rate copy of the frame
// before it.
std::vector<std::vector<unsigned char>> opusPackets(int rate, int channels, int count, bool fec) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(rate, channels, fec ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(fec ? 24000 : 30000));
    if (fec) {
        opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
        // Opus spends bits on in-band FEC only when the expected loss is above zero, so switching
        // it on is not enough by itself.
        opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
        opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
    }
    // 40 ms in samples per channel, a frame length Opus accepts: 960 at 24000 Hz, 1920 at 48000
    // Hz.
    const int frame = rate / 25;
    const std::vector<int16_t> pcm = voiced(rate, channels, frame * count);
    std::vector<std::vector<unsigned char>> packets;
    for (int k = 0; k < count; ++k) {
        unsigned char buf[4000];
        const int n = opus_encode(enc, &pcm[size_t(k) * frame * channels], frame, buf, sizeof buf);
        // A negative result is an error code, not a length; it becomes an empty packet, so the
        // list still has count entries.
        packets.emplace_back(buf, buf + (n > 0 ? n : 0));
    }
    opus_encoder_destroy(enc);
    return packets;
}

std::vector<std::vector<unsigned char>> speexPackets(int modeId, int count) {
    void* enc = speex_encoder_init(speex_lib_get_mode(modeId));
    int frameSize = 0, quality = 8;
    speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &quality);
    speex_encoder_ctl(enc, SPEEX_GET_FRAME_SIZE, &frameSize);
    int rate = 0;
    speex_encoder_ctl(enc, SPEEX_GET_SAMPLING_RATE, &rate);
    // Rate and frame size are read back from the encoder, since both depend on the mode. Two 20 ms
    // frames go into each packet to make 40 ms.
    const std::vector<int16_t> pcm = voiced(rate, 1, frameSize * 2 * count);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<std::vector<unsigned char>> packets;
    for (int k = 0; k < count; ++k) {
        // Without the reset, each packet would also contain the frames of the packets before it.
        speex_bits_reset(&bits);
        for (int f = 0; f < 2; ++f) {
            // Packet k takes frames 2k and 2k + 1, so packet 3 holds frames 6 and 7. The copy
            // provides the writable buffer speex_encode_int asks for.
            std::vector<int16_t> frame(pcm.begin() + (2 * k + f) * frameSize, pcm.begin() + (2 * k + f + 1) * frameSize);
            speex_encode_int(enc, frame.data(), &bits);
        }
        // Has to follow the last frame: it marks the end of the packet's frames and fills up the
        // final byte.
        speex_bits_insert_terminator(&bits);
        char buf[2000];
        const int n = speex_bits_write(&bits, buf, sizeof buf);
        packets.emplace_back(buf, buf + n);
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);
    return packets;
}

void BM_OpusDecode(benchmark::State& state) {
    const int rate = int(state.range(0)), channels = int(state.range(1));
    const auto packets = opusPackets(rate, channels, 50, false);
    KOpusDecoder dec;
    prepare(dec, rate, channels, 1);
    decodeLoop(state, dec, packets);
}
BENCHMARK(BM_OpusDecode)->ArgNames({"rate", "ch"})->Args({24000, 1})->Args({48000, 1})->Args({24000, 2});

void BM_OpusConcealLoss(benchmark::State& state) {
    const auto packets = opusPackets(24000, 1, 50, false);
    KOpusDecoder dec;
    prepare(dec, 24000, 1, 1);
    size_t k = 0;
    for (auto _ : state) {
        // One packet, then one concealed frame, so concealment never runs down.
        state.PauseTiming();
        AudioFramePtr frame;
        const auto& p = packets[k++ % packets.size()];
        dec.decode(p.data(), int32_t(p.size()), frame);
        state.ResumeTiming();
        // Only the concealment is meant to be timed; the decode above runs with the clock paused,
        // to give the decoder fresh audio to continue from.
        AudioFramePtr out;
        benchmark::DoNotOptimize(dec.concealLoss(out));
    }
}
BENCHMARK(BM_OpusConcealLoss);

void BM_OpusDecodeFec(benchmark::State& state) {
    const auto packets = opusPackets(24000, 1, 50, true);
    KOpusDecoder dec;
    prepare(dec, 24000, 1, 1);
    size_t k = 0;
    for (auto _ : state) {
        state.PauseTiming();
        AudioFramePtr frame;
        const auto& p = packets[k++ % packets.size()];
        dec.decode(p.data(), int32_t(p.size()), frame);
        // k has already moved on, so this skips one packet: after decoding packet 0, k is 1 and
        // next is packet 2. Its FEC data describes packet 1, the one treated as lost.
        const auto& next = packets[(k + 1) % packets.size()];
        state.ResumeTiming();
        AudioFramePtr out;
        benchmark::DoNotOptimize(dec.decodeFec(out, next.data(), int32_t(next.size())));
    }
}
BENCHMARK(BM_OpusDecodeFec);

void BM_SpeexDecode(benchmark::State& state) {
    const int modeId = int(state.range(0));
    // Indexed by Speex mode, and has to agree with the rate the encoder reports for that mode; the
    // registered range 0 to 2 covers exactly these entries.
    const int rates[] = {8000, 16000, 32000};
    const auto packets = speexPackets(modeId, 50);
    SpeexDecoder dec;
    prepare(dec, rates[modeId], 1, 2);
    decodeLoop(state, dec, packets);
}
BENCHMARK(BM_SpeexDecode)->ArgName("mode")->DenseRange(0, 2);

// The first concealed frame after real audio: history unrolled, pitch search
// over every lag, period set up, fade-in and repetition.
void BM_ConcealFirstLostFrame(benchmark::State& state) {
    const int rate = int(state.range(0)), channels = int(state.range(1));
    const int n = rate / 25;
    PacketLossConcealer plc;
    plc.init(channels, rate);
    std::vector<int16_t> good = voiced(rate, channels, n), work(good.size()), out(good.size());
    int32_t ts = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh copy each time, so that a cross-fade written into the buffer does not carry over
        // into the next iteration.
        work = good;
        plc.onGoodFrame(work.data(), n, ts);  // ends any concealment (cross-fade)
        // Timestamps advance in milliseconds, 40 per frame at every sample rate.
        ts += 40;
        state.ResumeTiming();
        benchmark::DoNotOptimize(plc.conceal(out.data(), n));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConcealFirstLostFrame)->ArgNames({"rate", "ch"})->Args({8000, 1})->Args({16000, 1})->Args({24000, 1})->Args({48000, 1})->Args({24000, 2});

// A concealment that goes on (repetition already set up, or faded out).
void BM_ConcealContinued(benchmark::State& state) {
    const int rate = 24000, n = 960;
    PacketLossConcealer plc;
    plc.init(1, rate);
    std::vector<int16_t> good = voiced(rate, 1, n), out(n);
    plc.onGoodFrame(good.data(), n, 1000);
    // Takes the first lost frame, with its pitch search, out of the measurement. No good frame
    // follows, so the loop only ever extends this same concealment.
    plc.conceal(out.data(), n);
    for (auto _ : state) benchmark::DoNotOptimize(plc.conceal(out.data(), n));
}
BENCHMARK(BM_ConcealContinued);

// A real frame: history update (and cross-fade after a concealment every other frame).
void BM_GoodFrame(benchmark::State& state) {
    const int rate = 24000, n = 960;
    const bool afterLoss = state.range(0) != 0;
    PacketLossConcealer plc;
    plc.init(1, rate);
    std::vector<int16_t> good = voiced(rate, 1, n), work(n), out(n);
    int32_t ts = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        work = good;
        // Runs untimed before every good frame when the argument is 1, so each timed call then
        // ends a concealment; with 0 none of them does.
        if (afterLoss) plc.conceal(out.data(), n);
        state.ResumeTiming();
        benchmark::DoNotOptimize(plc.onGoodFrame(work.data(), n, ts));
        ts += 40;
    }
}
BENCHMARK(BM_GoodFrame)->ArgName("after_loss")->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    Logger::SetStderrThreshold(4);  // the decoders' set-up lines are not part of the figures
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it recognises from argv, so anything left over is an unknown
    // argument and ends the program before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
