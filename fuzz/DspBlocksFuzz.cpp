// The building blocks hosts call with their own formats and buffers: the
// wave resampler, the pitch shifter and the mixer, with fuzzed formats, block
// sizes and capacities. Every buffer handed over is exactly as large as the
// call is told, so the sanitizers see any access beyond it.
//
// Input: a selector byte, then that block's fields.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "audio/dsp/PitchFilter.h"
#include "audio/dsp/WaveMixer.h"
#include "audio/dsp/WaveResampler2.h"

using namespace KivVoice;

namespace {

const int32_t kRates[] = {8000, 16000, 24000, 32000, 44100, 48000, 11025, 96000, 1, 0, -8000, 7};
// The resampler's rates also reach beyond any stream, where it must refuse.
const int32_t kResamplerRates[] = {8000, 16000, 24000, 32000,  44100,  48000, 11025,      96000,     1,
                                   0,    -8000, 7,     768000, 768001, 1000,  2147483647, 270000000, 999};
// Channel counts by the selector byte, the last ones beyond any stream.
const int32_t kChannels[] = {0, 1, 2, 3, 4, 8, 256, 257, 100000};
const int32_t kBits[] = {16, 8, 24, 32, 12, 0};

WaveSampleFormat format(KivFuzz::Input& in) {
    WaveSampleFormat f;
    const uint8_t b = in.u8();
    f.sampleType = b & 3;  // 2 and 3 are refused
    f.channels = kChannels[(b >> 2) % 9];
    f.sampleRate = in.pick(kResamplerRates);
    f.bitsPerSample = f.sampleType == kWaveSampleFloat && (b & 0x80) == 0 ? 32 : in.pick(kBits);
    return f;
}

void resampler(KivFuzz::Input& in) {
    WaveResampler2 r;
    const WaveSampleFormat formats[2] = {format(in), format(in)};
    r.configure(formats);
    const int outFrame = formats[1].bitsPerSample / 8 * formats[1].channels;
    for (int calls = 0; calls < 16 && !in.empty(); ++calls) {
        const uint8_t op = in.u8();
        const uint8_t* bytes = nullptr;
        const size_t n = in.bytes(bytes, in.u16() % 4096);
        std::vector<char> block(bytes, bytes + n);  // a block of its own size
        if (op % 3 == 0) {
            std::vector<char> out;
            r.processInto(reinterpret_cast<const int16_t*>(block.data()), static_cast<int>(block.size()), out);
            if (outFrame > 0) FUZZ_CHECK(out.size() % size_t(outFrame) == 0);
        } else if (op % 3 == 1) {
            unsigned cap = in.u16();
            std::vector<char> out(cap);
            const int got = r.process(block.data(), static_cast<int>(block.size()), out.data(), &cap);
            FUZZ_CHECK(got >= 0 && static_cast<unsigned>(got) <= cap);
            if (got > 0) FUZZ_CHECK(got % outFrame == 0);
        } else {
            // In place: the output buffer is the input buffer, grown to the capacity.
            unsigned cap = static_cast<unsigned>(block.size()) + in.u16() % 8192;
            block.resize(cap);
            const int got = r.process(block.data(), static_cast<int>(n), block.data(), &cap);
            FUZZ_CHECK(got >= 0 && static_cast<unsigned>(got) <= cap);
        }
        FUZZ_CHECK(r.pendingFrames() >= 0);
        if (op == 0xff) r.configure(formats);  // now and then a fresh converter (costly to make)
    }
}

void pitch(KivFuzz::Input& in) {
    PitchFilter p;
    // The vocoder is costly (32-fold overlap): few, short blocks, and now
    // and then one of the largest size or beyond it.
    for (int calls = 0; calls < 6 && !in.empty(); ++calls) {
        const uint8_t op = in.u8();
        if (op % 8 == 0) {
            p.setSampleRate(in.pick(kRates) * (op & 0x80 ? 3 : 1));
        } else if (op % 8 == 1) {
            p.reset();
        } else {
            const uint16_t c = in.u16();
            const int32_t count = (op & 0x80) && (c & 1) ? 16384 + (c & 7) : static_cast<int32_t>(c % 1200);
            std::vector<int16_t> samples(size_t(count / 2 + 1));
            const uint8_t* bytes = nullptr;
            const size_t n = in.bytes(bytes, size_t(count));
            std::memcpy(samples.data(), bytes, n);
            p.process(samples.data(), count);
        }
    }
}

void mixer(KivFuzz::Input& in) {
    WaveMixerPlugin m;
    for (int calls = 0; calls < 32 && !in.empty(); ++calls) {
        const uint8_t op = in.u8();
        const int32_t len = static_cast<int16_t>(in.u16()) % 6000;
        if (op % 2 == 0) {
            const uint8_t* bytes = nullptr;
            const size_t n = in.bytes(bytes, len > 0 ? size_t(len) : 0);
            std::vector<char> pcm(bytes, bytes + n);
            m.addInput(pcm.empty() ? nullptr : pcm.data(), len > 0 ? static_cast<int32_t>(n) : len);
        } else {
            std::vector<char> out(len > 0 ? size_t(len) : 0);
            const int32_t got = m.mix(out.empty() ? nullptr : out.data(), len);
            FUZZ_CHECK(got >= 0 && got <= (len > 0 ? len : 0));
        }
    }
    // The free mixing function with inputs of any length.
    std::vector<std::vector<int16_t>> buffers(in.u8() % 5);
    std::vector<MixInput> inputs;
    for (auto& b : buffers) {
        b.assign(in.u8(), static_cast<int16_t>(in.u16()));
        inputs.push_back(MixInput{b.empty() ? nullptr : b.data(), static_cast<int32_t>(b.size() * 2) - (in.u8() & 1)});
    }
    std::vector<int16_t> out(in.u8());
    const int32_t got = mixPcm16(inputs, out.empty() ? nullptr : out.data(), static_cast<int32_t>(out.size() * 2));
    FUZZ_CHECK(got >= 0 && got <= static_cast<int32_t>(out.size() * 2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KivFuzz::Input in(data, size);
    switch (in.u8() % 3) {
        case 0: resampler(in); break;
        case 1: pitch(in); break;
        default: mixer(in); break;
    }
    return 0;
}
