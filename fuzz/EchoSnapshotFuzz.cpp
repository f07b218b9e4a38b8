// Canceller snapshots from outside: a real snapshot patched at fuzzed offsets,
// or a raw block, restored and, when accepted, run for a few frames.
//
// Input: a mode byte. Mode 0: a shape byte picks a saved canceller; then
// patches of (offset u32, length byte, bytes) and a size adjustment. Mode 1:
// the rest of the input is the block.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "audio/dsp/EchoSnapshot.h"

using namespace KivVoice;

namespace {

struct Shape {
    int frame, filter, mics, speakers, rate;
};
const Shape kShapes[] = {{8, 40, 1, 1, 8000}, {160, 800, 1, 1, 16000}, {16, 33, 2, 2, 24000}, {10, 10, 1, 2, 8000}};

// The saved state of a canceller of the shape after some frames of echo.
const std::vector<unsigned char>& saved(int which) {
    static std::vector<unsigned char> blocks[sizeof(kShapes) / sizeof(kShapes[0])];
    std::vector<unsigned char>& b = blocks[which];
    if (!b.empty()) return b;
    const Shape& s = kShapes[which];
    SpeexEchoCancellerState* st = speex_echo_create(s.frame, s.filter, s.mics, s.speakers);
    int rate = s.rate;
    speex_echo_ctl(st, ECHO_SET_SAMPLING_RATE, &rate);
    std::vector<int16_t> mic(size_t(s.frame * s.mics)), far(size_t(s.frame * s.speakers)), out(mic.size());
    uint32_t seed = 12345;
    for (int f = 0; f < 30; ++f) {
        for (size_t i = 0; i < far.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            far[i] = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) % 8000 - 4000);
        }
        for (size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<int16_t>(far[i % far.size()] / 2);
        speex_echo_cancel_frame(st, mic.data(), far.data(), out.data());
    }
    int size = 0;
    speex_echo_snapshot_save(st, nullptr, &size);
    b.resize(size_t(size));
    speex_echo_snapshot_save(st, b.data(), &size);
    speex_echo_destroy(st);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KivFuzz::Input in(data, size);
    std::vector<unsigned char> block;
    if (in.u8() % 2 == 0) {
        block = saved(in.u8() % (sizeof(kShapes) / sizeof(kShapes[0])));
        const int patches = in.u8() % 16;
        for (int p = 0; p < patches && !in.empty(); ++p) {
            const uint32_t at = in.u32() % static_cast<uint32_t>(block.size());
            const uint8_t* bytes = nullptr;
            const size_t n = in.bytes(bytes, in.u8() % 9);
            for (size_t i = 0; i < n && at + i < block.size(); ++i) block[at + i] = bytes[i];
        }
        const int adjust = static_cast<int8_t>(in.u8()) / 32;  // mostly 0
        if (adjust > 0) block.resize(block.size() + size_t(adjust), 0);
        if (adjust < 0) block.resize(block.size() - size_t(-adjust));
    } else {
        const uint8_t* bytes = nullptr;
        const size_t n = in.bytes(bytes, in.remaining());
        block.assign(bytes, bytes + n);
    }

    SpeexEchoCancellerState* st = nullptr;
    unsigned blockSize = static_cast<unsigned>(block.size());
    const int r = speex_echo_snapshot_restore(&st, block.empty() ? nullptr : block.data(), &blockSize);
    FUZZ_CHECK(r == 0 || r == 1);
    FUZZ_CHECK((r == 1) == (st != nullptr));
    if (!st) return 0;

    // An accepted block runs, and saves again to the very same size.
    int again = 0;
    speex_echo_snapshot_save(st, nullptr, &again);
    FUZZ_CHECK(again == static_cast<int>(block.size()));
    const size_t n = size_t(st->frameSize);
    std::vector<int16_t> mic(n * size_t(st->micCount), 1000), far(n * size_t(st->speakerCount), -700), out(mic.size());
    for (int f = 0; f < 3; ++f) {
        speex_echo_cancel_frame(st, mic.data(), far.data(), out.data());
        std::vector<float> residual(n + 1);
        speex_echo_residual(st, residual.data());
    }
    speex_echo_destroy(st);
    return 0;
}
