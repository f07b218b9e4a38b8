// Echo-canceller snapshots: size query and save, the documented layout, a
// restored canceller continuing bit for bit, and blocks that must be refused
// (wrong sizes, damaged headers, foreign tables, impossible counters, random
// byte damage) without a crash.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "audio/dsp/EchoSnapshot.h"

using namespace KivVoice;

namespace {

// Lets a unique_ptr own a canceller from the C interface, so a test that leaves early on a failed
// ASSERT still releases it.
struct EchoDeleter {
    void operator()(SpeexEchoCancellerState* s) const { speex_echo_destroy(s); }
};
typedef std::unique_ptr<SpeexEchoCancellerState, EchoDeleter> EchoPtr;

// The tail of 5 * frame samples gives the filter five blocks, the M = 5 in the offsets below. A
// failed creation comes back as an empty pointer for the caller to assert on.
EchoPtr makeCanceller(int frame, int mics, int speakers, int rate) {
    EchoPtr st(speex_echo_create(frame, 5 * frame, mics, speakers));
    int r = rate;
    if (st) speex_echo_ctl(st.get(), ECHO_SET_SAMPLING_RATE, &r);
    return st;
}

// Far end: noise plus a tone per speaker; microphone: each speaker's signal
// delayed and attenuated on every microphone, plus a little near-end noise.
struct Scene {
    int frame, mics, speakers;
    std::vector<int16_t> far, mic;

    Scene(int frame_, int mics_, int speakers_, int frames) : frame(frame_), mics(mics_), speakers(speakers_) {
        // The seed is fixed because the tests expect a certain adapted state after a set number of
        // frames, which depends on the signal.
        std::mt19937 rng(1234);
        std::normal_distribution<double> noise(0.0, 1.0);
        const int n = frame * frames;
        std::vector<std::vector<double>> src(speakers, std::vector<double>(n));
        for (int k = 0; k < speakers; ++k)
            for (int i = 0; i < n; ++i) src[k][i] = 3000 * noise(rng) + 4000 * std::sin(0.05 * (k + 1) * i);
        far.resize(size_t(n) * speakers);
        mic.resize(size_t(n) * mics);
        for (int i = 0; i < n; ++i) {
            for (int k = 0; k < speakers; ++k) far[size_t(i) * speakers + k] = int16_t(src[k][i]);
            for (int c = 0; c < mics; ++c) {
                double v = 200 * noise(rng);
                for (int k = 0; k < speakers; ++k) {
                    // The delay differs for each pair: 37 samples for microphone 0 and speaker 0,
                    // 37 + 11 + 5 = 53 for microphone 1 and speaker 1. Until the delay has passed
                    // the index is negative and the speaker adds nothing.
                    const int d = i - 37 - 11 * c - 5 * k;
                    if (d >= 0) v += 0.4 * src[k][d];
                }
                // Echoes and noise can add up beyond 16 bits, and converting an out-of-range
                // double to int16_t is undefined, so the clamp comes first.
                mic[size_t(i) * mics + c] = int16_t(std::max(-32768.0, std::min(32767.0, v)));
            }
        }
    }

    // Frames [from, to) through `st`; returns the outputs.
    std::vector<int16_t> run(SpeexEchoCancellerState* st, int from, int to) const {
        // Input is indexed by the absolute frame and output relative to `from`, so running [0, 80)
        // and then [80, 120) feeds a canceller the same signal as one unbroken run.
        std::vector<int16_t> out(size_t(to - from) * frame * mics);
        for (int f = from; f < to; ++f)
            speex_echo_cancel_frame(st, &mic[size_t(f) * frame * mics], &far[size_t(f) * frame * speakers],
                                    &out[size_t(f - from) * frame * mics]);
        return out;
    }
};

// Takes two calls: with a null block the needed size is stored and the result is 0; with a buffer
// the block is written and the result is 1. EXPECT lets the function go on after a failure, so the
// max keeps a negative size from turning into a huge allocation.
std::vector<unsigned char> save(const SpeexEchoCancellerState* st) {
    int size = 0;
    EXPECT_EQ(speex_echo_snapshot_save(st, nullptr, &size), 0);
    std::vector<unsigned char> block(size_t(std::max(size, 0)));
    EXPECT_EQ(speex_echo_snapshot_save(st, block.data(), &size), 1);
    return block;
}

int32_t readI32(const std::vector<unsigned char>& b, size_t at) {
    int32_t v;
    std::memcpy(&v, &b[at], 4);  // little-endian test host
    return v;
}
void writeI32(std::vector<unsigned char>& b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); }
// Gives the int32 with the same bits, so integer and float fields can share one damage table and
// one writer, NaN and infinity included.
int32_t bitsOf(float f) {
    int32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

// The slot begins null and replaces whatever `out` held, so a refused block also releases the
// earlier canceller and leaves `out` empty.
int restore(EchoPtr& out, const std::vector<unsigned char>& block, unsigned size) {
    SpeexEchoCancellerState* slot = nullptr;
    const int r = speex_echo_snapshot_restore(&slot, block.data(), &size);
    out.reset(slot);
    return r;
}

}  // namespace

TEST(EchoSnapshot, SizeQueryAndSave) {
    // Worked for the first row, with N = 160, W = 2N = 320, M = 5 and one channel each way: 228 +
    // 3972 bytes up to the end of the FFT block, 4 * 9297 for the float arrays and 960 for the
    // playback ring make 42348.
    struct Case {
        int frame, mics, speakers, size;
    } cases[] = {
        {160, 1, 1, 42348},
        {960, 1, 1, 251948},
        // 228 + (24N+132) + 4*(5CW + SW + CN + 7(N+1) + (M+1)SW + 2CMSW + 3W + M + S + 4C) + 6SN
        {240, 2, 2, 228 + (24 * 240 + 132) +
                        4 * (5 * 2 * 480 + 2 * 480 + 2 * 240 + 7 * 241 + 6 * 2 * 480 + 2 * 2 * 5 * 2 * 480 + 3 * 480 + 5 + 2 + 8) +
                        6 * 2 * 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame << " " << c.mics << "x" << c.speakers);
        EchoPtr st = makeCanceller(c.frame, c.mics, c.speakers, 16000);
        ASSERT_TRUE(st);
        int size = -1;
        EXPECT_EQ(speex_echo_snapshot_save(st.get(), nullptr, &size), 0);
        EXPECT_EQ(size, c.size);
        // 4 * frame + 1 is the shortest filter length that needs five blocks, 641 for a frame of
        // 160. The size computed for this header must agree with the size query.
        const EchoSnapshotHeader h{c.frame, c.frame * 4 + 1, c.mics, c.speakers, 1};
        EXPECT_EQ(speex_echo_snapshot_size(st.get(), &h), c.size);

        std::vector<unsigned char> block(size_t(c.size) + 1, 0xAB);
        int small = c.size - 1;
        EXPECT_EQ(speex_echo_snapshot_save(st.get(), block.data(), &small), 0);
        EXPECT_EQ(block, std::vector<unsigned char>(size_t(c.size) + 1, 0xAB));  // nothing written
        int exact = c.size;
        EXPECT_EQ(speex_echo_snapshot_save(st.get(), block.data(), &exact), 1);
        EXPECT_EQ(exact, c.size);
        EXPECT_EQ(block.back(), 0xAB);  // not one byte beyond
        // Header.
        EXPECT_EQ(readI32(block, 0), c.frame);
        EXPECT_EQ(readI32(block, 4), c.frame * 4 + 1);
        EXPECT_EQ(readI32(block, 8), c.mics);
        EXPECT_EQ(readI32(block, 12), c.speakers);
        EXPECT_EQ(readI32(block, 16), 1);
    }
    int size = 7;
    EXPECT_EQ(speex_echo_snapshot_save(nullptr, nullptr, &size), 0);
    EXPECT_EQ(size, 7);
    EchoPtr st = makeCanceller(160, 1, 1, 16000);
    EXPECT_EQ(speex_echo_snapshot_save(st.get(), nullptr, nullptr), 0);
}

// The block is a format: the record's fields and arrays stand at their
// documented offsets (one microphone, one speaker).
TEST(EchoSnapshot, LayoutOfFieldsAndArrays) {
    const int N = 160, M = 5;
    EchoPtr st = makeCanceller(N, 1, 1, 16000);
    // Eighty frames bring the filter to the adapted state asserted below, so fields and weights
    // have left their starting values and a wrong offset is not hidden by equal zeros.
    Scene scene(N, 1, 1, 80);
    scene.run(st.get(), 0, 80);
    ASSERT_EQ(st->isAdapted, 1);
    const std::vector<unsigned char> b = save(st.get());
    auto f32 = [&](size_t at) {
        float v;
        std::memcpy(&v, &b[at], 4);
        return v;
    };
    // Image: field i at 20 + 4(i-1).
    EXPECT_EQ(readI32(b, 20 + 4 * 3), st->frameCount);
    // The factor is the field number minus one: 20 + 4 * 9 = 56 is field 10. The 52 fields end at
    // 20 + 208 = 228, where the FFT block begins.
    EXPECT_EQ(readI32(b, 20 + 4 * 9), 16000);
    EXPECT_EQ(f32(20 + 4 * 14), st->leak);
    EXPECT_EQ(f32(20 + 4 * 26), st->diffMeanFast);
    EXPECT_EQ(f32(20 + 4 * 39), st->leakDenominator);
    EXPECT_EQ(f32(20 + 4 * 47), st->notchRadius);
    EXPECT_EQ(readI32(b, 20 + 4 * 50), 2 * N);
    // FFT block.
    EXPECT_EQ(readI32(b, 228), 2 * N);
    EXPECT_EQ(readI32(b, 228 + 4 + 12 * 2 * N), 2 * N);  // factor list entry 0
    // The offsets are formulas in N and M, independent of the code under test, so a shifted array
    // fails under its own name. The first is 228 + (24N + 132) = 24N + 360, or 4200 for N = 160.
    struct Array {
        const char* name;
        size_t offset;
        const float* data;
        int count;
    } arrays[] = {
        {"errorBuffer", 24 * N + 360, st->errorBuffer, 2 * N},
        {"echoHistory", 52 * N + 360, st->echoHistory, 2 * N},
        {"errorPower", 64 * N + 364, st->errorPower, N + 1},
        {"farSpectra", 80 * N + 380, st->farSpectra, (M + 1) * 2 * N},
        {"backgroundWeights", 8 * N * M + 104 * N + 380, st->backgroundWeights, M * 2 * N},
        {"foregroundWeights", 16 * N * M + 104 * N + 380, st->foregroundWeights, M * 2 * N},
        {"stepScale", 24 * N * M + 116 * N + 384, st->stepScale, N + 1},
        {"blockShare", 24 * N * M + 128 * N + 388, st->blockShare, M},
        {"notchState", 24 * N * M + 136 * N + 4 * M + 400, st->notchState, 2},
    };
    for (const Array& a : arrays) {
        SCOPED_TRACE(a.name);
        for (int i = 0; i < a.count; ++i) ASSERT_EQ(f32(a.offset + 4 * i), a.data[i]) << i;
    }
    // notchState ends 8 bytes after its offset and 6N bytes of ring follow: 19200 + 21760 + 428 +
    // 960 = 42348, the size in the first test's table.
    EXPECT_EQ(b.size(), size_t(24 * N * M + 136 * N + 4 * M + 408 + 6 * N));  // the playback ring closes it
}

// A restored canceller gives, frame for frame, the very output (and state)
// the saved one gives.
TEST(EchoSnapshot, RestoredCancellerContinuesBitForBit) {
    // The rows vary frame size, rate and channel counts. The 960 row is saved before adaptation
    // and the others after it, so both states go through a restore.
    struct Case {
        int frame, mics, speakers, rate;
        bool adapts;  // the scene makes the filter count as adapted before the save
    } cases[] = {{160, 1, 1, 16000, true}, {960, 1, 1, 24000, false}, {240, 2, 2, 24000, true}, {160, 1, 2, 16000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame << " " << c.mics << "x" << c.speakers);
        EchoPtr a = makeCanceller(c.frame, c.mics, c.speakers, c.rate);
        ASSERT_TRUE(a);
        Scene scene(c.frame, c.mics, c.speakers, 120);
        scene.run(a.get(), 0, 80);
        EXPECT_EQ(a->isAdapted, c.adapts ? 1 : 0);
        EXPECT_GT(a->frameCount, 0);
        const std::vector<unsigned char> block = save(a.get());

        EchoPtr b;
        ASSERT_EQ(restore(b, block, unsigned(block.size())), 1);
        ASSERT_TRUE(b);
        // Saving again must give the same bytes, which catches a lost field even if the 40 frames
        // that follow do not depend on it.
        EXPECT_EQ(save(b.get()), block);  // restored state is the saved state

        // Both continue with frames 80 to 119 and are compared without a tolerance. The filter
        // adapts on its own output, so even a small difference in state could grow later.
        const std::vector<int16_t> outA = scene.run(a.get(), 80, 120);
        const std::vector<int16_t> outB = scene.run(b.get(), 80, 120);
        EXPECT_EQ(outA, outB);
        std::vector<float> ra(size_t(c.frame) + 1), rb(size_t(c.frame) + 1);
        speex_echo_residual(a.get(), ra.data());
        speex_echo_residual(b.get(), rb.data());
        EXPECT_EQ(ra, rb);
        EXPECT_EQ(save(a.get()), save(b.get()));
    }
}

// A writer that has no foreground set stores the flag 0 and leaves the
// foreground block out; such a block restores with zero foreground weights.
TEST(EchoSnapshot, BlockWithoutForegroundRestoresZeroForeground) {
    const int N = 160, M = 5;
    EchoPtr a = makeCanceller(N, 1, 1, 16000);
    Scene scene(N, 1, 1, 60);
    scene.run(a.get(), 0, 60);
    std::vector<unsigned char> block = save(a.get());
    writeI32(block, 16, 0);
    // For N = 160 the foreground block starts at 29820 and takes 4 * 5 * 320 = 6400 bytes. They
    // have to be cut out along with clearing the flag, since the size expected for the header no
    // longer includes them.
    const size_t fg = 16 * N * M + 104 * N + 380;
    block.erase(block.begin() + fg, block.begin() + fg + 4 * M * 2 * N);
    EchoPtr b;
    ASSERT_EQ(restore(b, block, unsigned(block.size())), 1);
    for (int i = 0; i < M * 2 * N; ++i) {
        ASSERT_EQ(b->foregroundWeights[i], 0.0f) << i;
        ASSERT_EQ(b->backgroundWeights[i], a->backgroundWeights[i]) << i;
    }
    EXPECT_EQ(b->stepScale[7], a->stepScale[7]);  // later arrays not shifted
    EXPECT_EQ(b->notchState[1], a->notchState[1]);
    // The same smaller block with the flag 1 does not match its size.
    writeI32(block, 16, 1);
    // Flag 1 calls for 42348 bytes, but 35948 are passed.
    EXPECT_EQ(restore(b, block, unsigned(block.size())), 0);
}

TEST(EchoSnapshot, DamagedBlocksAreRefused) {
    const int N = 160, W = 2 * N;
    EchoPtr a = makeCanceller(N, 1, 1, 16000);
    Scene scene(N, 1, 1, 40);
    scene.run(a.get(), 0, 40);
    const std::vector<unsigned char> good = save(a.get());
    const unsigned S = unsigned(good.size());
    // After the length word come W floats of scratch, 2W twiddle floats and the factor list. With
    // W = 320 the twiddles start at 1512 and the factors at 4072.
    const size_t factors = 228 + 4 + 12 * W;
    const size_t twiddles = 228 + 4 + 4 * W;

    // Each row makes one change to a sound block, so a wrong result points at one check. Where
    // slotKept is true, the size is too small for the header or a header value is out of range by
    // itself, and the caller's pointer stays. The other refusals leave null in the slot. A
    // negative sizeChange lowers the size passed but does not shorten the buffer.
    struct Case {
        const char* name;
        size_t at;         // int32 to overwrite (or npos)
        int32_t value;
        long sizeChange;   // added to the size passed (block grows when positive)
        bool slotKept;     // refused before the slot is touched
    } cases[] = {
        {"size + 1", std::string::npos, 0, +1, false},
        {"size - 1", std::string::npos, 0, -1, false},
        {"size 19", std::string::npos, 0, 19 - long(S), true},
        {"size 0", std::string::npos, 0, -long(S), true},
        {"frame size 0", 0, 0, 0, true},
        {"filter length 0", 4, 0, 0, true},
        {"no microphone", 8, 0, 0, true},
        {"no speaker", 12, 0, 0, true},
        {"negative frame size", 0, -160, 0, true},
        {"frame size 1", 0, 1, 0, true},
        {"foreground flag 2", 16, 2, 0, true},
        {"other frame size", 0, 162, 0, false},
        {"two microphones", 8, 2, 0, false},
        {"huge shape", 0, 1 << 30, 0, false},
        {"huge speaker count", 12, 0x7fffffff, 0, false},
        {"other filter length", 4, 5 * N + 1, 0, false},
        {"FFT length", 228, W + 2, 0, false},
        {"factor count", factors + 4, 5, 0, false},  // 320 = 4*4*4*5
        {"factor", factors + 8, 2, 0, false},
        {"twiddle", twiddles + 4 * 10, 0x3f000001, 0, false},
        {"frame count negative", 20 + 4 * 3, -1, 0, false},
        {"frame count at the top", 20 + 4 * 3, 0x7fffffff, 0, false},
        {"adapted flag 2", 20 + 4 * 4, 2, 0, false},
        {"clipped beyond a frame", 20 + 4 * 5, N + 1, 0, false},
        {"divergence 50", 20 + 4 * 6, 50, 0, false},
        {"divergence negative", 20 + 4 * 6, -3, 0, false},
        {"sample rate 0", 20 + 4 * 9, 0, 0, false},
        {"ring position beyond the ring", 20 + 4 * 50, 3 * N + 1, 0, false},
        {"ring flag 7", 20 + 4 * 51, 7, 0, false},
        // Float fields (image offset 20 + 4 * (number - 1)) and arrays.
        {"notch radius NaN", 20 + 4 * 47, bitsOf(NAN), 0, false},
        {"notch radius 1.5", 20 + 4 * 47, bitsOf(1.5f), 0, false},
        {"emphasis NaN", 20 + 4 * 46, bitsOf(NAN), 0, false},
        {"emphasis 50", 20 + 4 * 46, bitsOf(50.0f), 0, false},
        {"emphasis 1.0", 20 + 4 * 46, bitsOf(1.0f), 0, false},
        {"emphasis 0.9 + one step", 20 + 4 * 46, bitsOf(std::nextafter(0.9f, 1.0f)), 0, false},
        {"notch radius 1.0", 20 + 4 * 47, bitsOf(1.0f), 0, false},
        {"notch radius of 24 kHz in a 16 kHz image", 20 + 4 * 47, bitsOf(0.992f), 0, false},
        {"notch radius 0", 20 + 4 * 47, bitsOf(0.0f), 0, false},
        {"smoothing negative", 20 + 4 * 10, bitsOf(-0.01f), 0, false},
        {"correlation rate infinite", 20 + 4 * 11, bitsOf(INFINITY), 0, false},
        {"correlation rate max 0", 20 + 4 * 12, bitsOf(0.0f), 0, false},
        {"adaptation sum NaN", 20 + 4 * 13, bitsOf(NAN), 0, false},
        {"leak 2", 20 + 4 * 14, bitsOf(2.0f), 0, false},
        {"difference mean infinite", 20 + 4 * 26, bitsOf(-INFINITY), 0, false},
        {"difference variance negative", 20 + 4 * 29, bitsOf(-1.0f), 0, false},
        {"leak numerator above the denominator", 20 + 4 * 38, bitsOf(1e9f), 0, false},
        {"leak denominator 0.5", 20 + 4 * 39, bitsOf(0.5f), 0, false},
        {"error buffer NaN", 24 * N + 360 + 4 * 7, bitsOf(NAN), 0, false},
        {"far spectrum infinite", 80 * N + 380 + 4 * 3, bitsOf(INFINITY), 0, false},
        {"background weight NaN", 8 * N * 5 + 104 * N + 380, bitsOf(NAN), 0, false},
        {"window changed", 24 * N * 5 + 120 * N + 388 + 4 * 9, bitsOf(0.5f), 0, false},
        {"block share huge", 24 * N * 5 + 128 * N + 388, bitsOf(1e30f), 0, false},
        {"notch state NaN", 24 * N * 5 + 136 * N + 4 * 5 + 400, bitsOf(NAN), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> block = good;
        if (c.at != std::string::npos) writeI32(block, c.at, c.value);
        if (c.sizeChange > 0) block.resize(block.size() + size_t(c.sizeChange), 0);
        unsigned size = unsigned(long(S) + c.sizeChange);
        // held remains the owner whatever happens to slot. It destroys the canceller at the end of
        // the pass, so restore may put null in the slot but must not destroy the old canceller
        // itself.
        EchoPtr held = makeCanceller(N, 1, 1, 16000);
        SpeexEchoCancellerState* slot = held.get();
        EXPECT_EQ(speex_echo_snapshot_restore(&slot, block.data(), &size), 0);
        EXPECT_EQ(slot, c.slotKept ? held.get() : nullptr);
    }

    // Every count at the top: the size the header implies passes 64 bits.
    {
        std::vector<unsigned char> block = good;
        // With C and S near 2^31, W near 2^32 and M at least 1, the term 4 * 2CMSW alone is about
        // 2^97. A sum that wrapped around could pass for a small size, so this must be refused as
        // well.
        for (size_t at : {0, 4, 8, 12}) writeI32(block, at, 0x7fffffff);
        unsigned size = S;
        EchoPtr held = makeCanceller(N, 1, 1, 16000);
        SpeexEchoCancellerState* slot = held.get();
        EXPECT_EQ(speex_echo_snapshot_restore(&slot, block.data(), &size), 0);
        EXPECT_EQ(slot, nullptr);
    }

    // The notch radius follows the image's sample rate: a 24 kHz image with
    // the 24 kHz radius is a sound one.
    {
        std::vector<unsigned char> block = good;
        // Rate and radius change together; the table above refuses 0.992 while the rate still says
        // 16000.
        writeI32(block, 20 + 4 * 9, 24000);
        writeI32(block, 20 + 4 * 47, bitsOf(0.992f));
        EchoPtr restored;
        EXPECT_EQ(restore(restored, block, S), 1);
    }

    // Null arguments.
    SpeexEchoCancellerState* slot = nullptr;
    unsigned size = S;
    EXPECT_EQ(speex_echo_snapshot_restore(nullptr, good.data(), &size), 0);
    EXPECT_EQ(speex_echo_snapshot_restore(&slot, nullptr, &size), 0);
    EXPECT_EQ(speex_echo_snapshot_restore(&slot, good.data(), nullptr), 0);
    EXPECT_EQ(slot, nullptr);

    // The fields a reader ignores (array references) may hold anything, and
    // the FFT scratch is scratch.
    std::vector<unsigned char> block = good;
    writeI32(block, 20 + 4 * 15, 0x12345678);
    writeI32(block, 20 + 4 * 42, -1);
    // This is a NaN pattern in the first scratch float. If the transform read it before writing
    // there, it would spread and the outputs compared below would differ.
    writeI32(block, 228 + 4, 0x7fc00000);
    EchoPtr b, c;
    ASSERT_EQ(restore(b, block, S), 1);
    ASSERT_EQ(restore(c, good, S), 1);
    EXPECT_EQ(scene.run(b.get(), 0, 5), scene.run(c.get(), 0, 5));
}

// Random damage: flipped bytes and wrong sizes are refused or give a
// canceller that runs; flips in the factor list are always refused.
TEST(EchoSnapshot, RandomByteDamageNeverCrashes) {
    const int N = 160, W = 2 * N;
    EchoPtr a = makeCanceller(N, 1, 1, 16000);
    Scene scene(N, 1, 1, 50);
    scene.run(a.get(), 0, 45);
    const std::vector<unsigned char> good = save(a.get());
    const size_t factors = 228 + 4 + 12 * W;
    std::mt19937 rng(20270101);
    int accepted = 0, refused = 0;
    for (int iter = 0; iter < 1500; ++iter) {
        std::vector<unsigned char> block = good;
        unsigned size = unsigned(block.size());
        // Kinds 0 to 3 flip one to four bytes. Kind 4, 300 of the 1500 rounds, shifts the size by
        // -32 to 31 bytes, with 0 replaced by 1 so that the size is off each time.
        const int kind = iter % 5;
        bool factorHit = false;
        if (kind == 4) {
            // A size that is off, with the bytes to back it.
            const long delta = long(rng() % 64) - 32;
            size = unsigned(long(size) + (delta == 0 ? 1 : delta));
            // A larger size is backed by zero bytes, so the refusal has to come from the size
            // itself and not from a read past the buffer.
            block.resize(std::max<size_t>(block.size(), size), 0);
        } else {
            const int flips = 1 + kind;
            for (int k = 0; k < flips; ++k) {
                // Half of the flips aim at the header, image and FFT block.
                const size_t at = rng() % 2 ? rng() % (factors + 128) : rng() % block.size();
                // The mask runs from 1 to 255, since 0 would leave the byte as it was.
                const unsigned char mask = static_cast<unsigned char>(1 + rng() % 255);
                block[at] ^= mask;
                if (at >= factors && at < factors + 128) factorHit = true;
            }
        }
        SpeexEchoCancellerState* slot = nullptr;
        const int r = speex_echo_snapshot_restore(&slot, block.data(), &size);
        EchoPtr b(slot);
        if (factorHit) {
            EXPECT_EQ(r, 0) << "iteration " << iter;
        }
        // A flip in the scratch, in an ignored field or in the low bits of a weight can leave an
        // acceptable block. The canceller then has to process frames 45 to 49, the ones right
        // after the saved point.
        if (r) {
            ++accepted;
            ASSERT_TRUE(b);
            scene.run(b.get(), 45, 50);  // runs (the sanitizers watch it)
        } else {
            ++refused;
            EXPECT_FALSE(b);
        }
    }
    // The two floors keep the test from passing with one outcome alone. The 300 rounds with a
    // wrong size are expected to be refused anyway, so a count above 300 means that some flips
    // were refused too.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 300);
}
