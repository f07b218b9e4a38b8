#include "audio/dsp/EchoSnapshot.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace KivVoice {

namespace {

typedef SpeexEchoCancellerState State;

constexpr int64_t kImageOffset = kEchoSnapshotHeaderBytes;
constexpr int64_t kFftOffset = kEchoSnapshotHeaderBytes + kEchoSnapshotImageBytes;  // 228

// Twiddles are a function of the length alone; a saved table may differ from
// a fresh one only by the rounding of the platform's sine and cosine.
constexpr float kTwiddleTolerance = 1e-6f;

void writeU32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t readU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void writeI32(unsigned char* p, int32_t v) { writeU32(p, static_cast<uint32_t>(v)); }
int32_t readI32(const unsigned char* p) { return static_cast<int32_t>(readU32(p)); }

void writeF32(unsigned char* p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    writeU32(p, bits);
}

float readF32(const unsigned char* p) {
    const uint32_t bits = readU32(p);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

// The array section, in snapshot order.
struct ArrayRef {
    float* floats;      // or
    int16_t* samples;   // for the playback ring
    int64_t count;
};

std::vector<ArrayRef> arraysOf(State* st, bool withForeground) {
    const int64_t N = st->frameSize;
    const int64_t W = st->windowSize;
    const int64_t M = st->blockCount;
    const int64_t C = st->micCount;
    const int64_t S = st->speakerCount;
    std::vector<ArrayRef> a = {
        {st->errorBuffer, nullptr, C * W},
        {st->farBuffer, nullptr, S * W},
        {st->micFrame, nullptr, C * N},
        {st->echoBuffer, nullptr, C * W},
        {st->echoHistory, nullptr, C * W},
        {st->echoPower, nullptr, N + 1},
        {st->errorPower, nullptr, N + 1},
        {st->farPowerFrame, nullptr, N + 1},
        {st->echoPowerSmooth, nullptr, N + 1},
        {st->errorPowerSmooth, nullptr, N + 1},
        {st->farSpectra, nullptr, (M + 1) * S * W},
        {st->echoSpectrum, nullptr, C * W},
        {st->errorSpectrum, nullptr, C * W},
        {st->backgroundWeights, nullptr, C * M * S * W},
    };
    if (withForeground) a.push_back({st->foregroundWeights, nullptr, C * M * S * W});
    const std::vector<ArrayRef> rest = {
        {st->gradient, nullptr, W},
        {st->farPower, nullptr, N + 1},
        {st->stepScale, nullptr, N + 1},
        {st->window, nullptr, W},
        {st->blockShare, nullptr, M},
        {st->weightScratch, nullptr, W},
        {st->farEmphasisMemory, nullptr, S},
        {st->micEmphasisMemory, nullptr, C},
        {st->outEmphasisMemory, nullptr, C},
        {st->notchState, nullptr, 2 * C},
        {nullptr, st->playbackRing, 3 * S * N},
    };
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
}

// Sums and products of non-negative sizes in 64 bits; a step that leaves the
// range marks the result as too large (the header fields are untrusted, so
// the products can pass any fixed width).
class SizeSum {
public:
    int64_t mul(int64_t a, int64_t b) {
        int64_t r = 0;
        if (__builtin_mul_overflow(a, b, &r)) tooLarge_ = true;
        return r;
    }
    template <class... Rest>
    int64_t mul(int64_t a, int64_t b, Rest... rest) {
        return mul(mul(a, b), rest...);
    }
    int64_t add(int64_t a) { return a; }
    template <class... Rest>
    int64_t add(int64_t a, int64_t b, Rest... rest) {
        int64_t r = 0;
        if (__builtin_add_overflow(a, b, &r)) tooLarge_ = true;
        return add(r, rest...);
    }
    bool tooLarge() const { return tooLarge_; }

private:
    bool tooLarge_ = false;
};

// Snapshot size in bytes (every argument non-negative); -1 when it does not
// fit an int.
int64_t snapshotBytes(int64_t N, int64_t M, int64_t C, int64_t S, int64_t f, int64_t fftBytes) {
    SizeSum z;
    const int64_t n = N, m = M, c = C, s = S, w = z.mul(2, N);
    const int64_t floats = z.add(z.mul(5, c, w), z.mul(s, w), z.mul(c, n), z.mul(7, z.add(n, 1)),
                                 z.mul(z.add(m, 1), s, w), z.mul(z.add(1, f), c, m, s, w), z.mul(3, w), m, s,
                                 z.mul(4, c));
    const int64_t bytes = z.add(int64_t(kFftOffset), fftBytes, z.mul(4, floats), z.mul(6, s, n));
    return z.tooLarge() || bytes > INT_MAX ? -1 : bytes;
}

EchoSnapshotHeader headerOf(const State* st) {
    const int64_t N = st->frameSize;
    const int64_t M = st->blockCount;
    return EchoSnapshotHeader{st->frameSize, static_cast<int32_t>(N * (M - 1) + 1), st->micCount, st->speakerCount,
                              st->foregroundWeights ? 1 : 0};
}

// Image word of field number i (1-based, record order).
inline unsigned char* field(unsigned char* block, int i) { return block + kImageOffset + 4 * (i - 1); }
inline const unsigned char* field(const unsigned char* block, int i) { return block + kImageOffset + 4 * (i - 1); }

// The integer fields of a saved image hold what a working canceller can
// hold; anything else is a damaged or foreign block.
bool imageIsSound(const unsigned char* block, int64_t N, int64_t C, int64_t S) {
    const int64_t frameCount = readI32(field(block, 4));
    const int64_t isAdapted = readI32(field(block, 5));
    const int64_t clipped = readI32(field(block, 6));
    const int64_t divergence = readI32(field(block, 7));
    const int64_t sampleRate = readI32(field(block, 10));
    const int64_t ringPos = readI32(field(block, 51));
    const int64_t ringStarted = readI32(field(block, 52));
    return frameCount >= 0 && frameCount < INT_MAX &&        // counted up every frame
           (isAdapted == 0 || isAdapted == 1) &&
           clipped >= 0 && clipped <= C * N &&                // counted over one frame
           divergence >= 0 && divergence < 50 &&              // 50 resets the canceller
           sampleRate > 0 &&
           ringPos >= 0 && ringPos <= 3 * S * N &&
           (ringStarted == 0 || ringStarted == 1);
}

bool within(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

// The float fields: finite and in the ranges a working canceller reaches. A
// reset keeps the rates, the emphasis and the notch radius, so one bad value
// there would silence every later frame.
bool floatsAreSound(const unsigned char* block, int64_t N) {
    const float maxRate = 2.0f * static_cast<float>(N);  // 2N / sample rate, the rate at least 1 Hz
    const float leakNumerator = readF32(field(block, 39));
    const float leakDenominator = readF32(field(block, 40));
    return within(readF32(field(block, 11)), 0.0f, maxRate) && readF32(field(block, 11)) > 0.0f &&  // spectrumSmoothing
           within(readF32(field(block, 12)), 0.0f, maxRate) && readF32(field(block, 12)) > 0.0f &&  // correlationRate
           within(readF32(field(block, 13)), 0.0f, maxRate) && readF32(field(block, 13)) > 0.0f &&  // correlationRateMax
           within(readF32(field(block, 14)), 0.0f, FLT_MAX) &&                                        // adaptationSum
           within(readF32(field(block, 15)), 0.0f, 1.0f) &&                                           // leak
           within(readF32(field(block, 27)), -FLT_MAX, FLT_MAX) &&                                    // diffMeanFast
           within(readF32(field(block, 28)), -FLT_MAX, FLT_MAX) &&                                    // diffMeanSlow
           within(readF32(field(block, 29)), 0.0f, FLT_MAX) &&                                        // diffVarFast
           within(readF32(field(block, 30)), 0.0f, FLT_MAX) &&                                        // diffVarSlow
           within(leakDenominator, 1.0f, FLT_MAX) &&
           within(leakNumerator, 0.0f, leakDenominator) &&
           // Emphasis and notch radius are constants of the canceller (the radius
           // one of the image's sample rate): at 1.0 it would cancel nothing, or
           // amplify the microphone, for good.
           readF32(field(block, 47)) == kEchoEmphasis &&
           readF32(field(block, 48)) == speex_echo_notch_radius(readI32(field(block, 10)));
}

// Every saved array value must be finite; the window is a constant of the
// shape, so it must be that of a fresh canceller, and the block shares are
// fractions of one.
bool matches(const float* saved, const std::vector<float>& own) {
    for (size_t i = 0; i < own.size(); ++i)
        if (!(std::fabs(saved[i] - own[i]) <= kTwiddleTolerance)) return false;
    return true;
}

bool arraysAreSound(const State* st, const std::vector<ArrayRef>& arrays, const std::vector<float>& window) {
    for (const ArrayRef& a : arrays) {
        if (!a.floats) continue;
        for (int64_t i = 0; i < a.count; ++i)
            if (!std::isfinite(a.floats[i])) return false;
    }
    for (int64_t j = 0; j < st->blockCount; ++j)
        if (!within(st->blockShare[j], 0.0f, 1.0f)) return false;
    return matches(st->window, window);
}

// The saved factor list must be the length's own and the twiddles those of
// the length; the scratch area may hold anything.
bool fftBlockMatches(const unsigned char* fft, const FftTable* table) {
    const int64_t n = table->size;
    const unsigned char* factors = fft + 4 + 12 * n;
    for (int i = 0; i < kFftFactorSlots; ++i)
        if (readI32(factors + 4 * i) != table->factors[i]) return false;
    for (int64_t i = n; i < 3 * n; ++i) {
        const float saved = readF32(fft + 4 + 4 * i);
        if (!(std::fabs(saved - table->workArea[i]) <= kTwiddleTolerance)) return false;
    }
    return true;
}

}  // namespace

int speex_echo_snapshot_size(const SpeexEchoCancellerState* st, const EchoSnapshotHeader* header) {
    if (!st || !header || header->frameSize <= 0 || header->filterLength <= 0) return 0;
    const int64_t N = header->frameSize;
    const int64_t M = (static_cast<int64_t>(header->filterLength) + N - 1) / N;
    const int64_t fftBytes = st->fftTable ? fft_table_save(st->fftTable, nullptr) : 0;
    const int64_t bytes = snapshotBytes(N, M, st->micCount, st->speakerCount, header->foreground ? 1 : 0, fftBytes);
    return bytes < 0 ? 0 : static_cast<int>(bytes);
}

int speex_echo_snapshot_save(const SpeexEchoCancellerState* st, unsigned char* buffer, int* size) {
    if (!st || !size) return 0;
    const EchoSnapshotHeader h = headerOf(st);
    const int bytes = speex_echo_snapshot_size(st, &h);
    if (!buffer) {
        *size = bytes;
        return 0;
    }
    if (bytes == 0 || *size < bytes) return 0;

    std::memset(buffer, 0, kFftOffset);  // array references are written as 0
    writeI32(buffer + 0, h.frameSize);
    writeI32(buffer + 4, h.filterLength);
    writeI32(buffer + 8, h.micCount);
    writeI32(buffer + 12, h.speakerCount);
    writeI32(buffer + 16, h.foreground);

    writeI32(field(buffer, 1), st->frameSize);
    writeI32(field(buffer, 2), st->windowSize);
    writeI32(field(buffer, 3), st->blockCount);
    writeI32(field(buffer, 4), st->frameCount);
    writeI32(field(buffer, 5), st->isAdapted);
    writeI32(field(buffer, 6), st->clippedSamples);
    writeI32(field(buffer, 7), st->divergence);
    writeI32(field(buffer, 8), st->micCount);
    writeI32(field(buffer, 9), st->speakerCount);
    writeI32(field(buffer, 10), st->sampleRate);
    writeF32(field(buffer, 11), st->spectrumSmoothing);
    writeF32(field(buffer, 12), st->correlationRate);
    writeF32(field(buffer, 13), st->correlationRateMax);
    writeF32(field(buffer, 14), st->adaptationSum);
    writeF32(field(buffer, 15), st->leak);
    writeF32(field(buffer, 27), st->diffMeanFast);
    writeF32(field(buffer, 28), st->diffMeanSlow);
    writeF32(field(buffer, 29), st->diffVarFast);
    writeF32(field(buffer, 30), st->diffVarSlow);
    writeF32(field(buffer, 39), st->leakNumerator);
    writeF32(field(buffer, 40), st->leakDenominator);
    writeF32(field(buffer, 47), st->emphasis);
    writeF32(field(buffer, 48), st->notchRadius);
    writeI32(field(buffer, 51), st->playbackRingPos);
    writeI32(field(buffer, 52), st->playbackRingStarted);

    unsigned char* p = buffer + kFftOffset;
    if (st->fftTable) p += fft_table_save(st->fftTable, p);
    for (const ArrayRef& a : arraysOf(const_cast<State*>(st), h.foreground == 1)) {
        if (a.floats) {
            for (int64_t i = 0; i < a.count; ++i, p += 4) writeF32(p, a.floats[i]);
        } else {
            for (int64_t i = 0; i < a.count; ++i, p += 2) {
                const uint16_t v = static_cast<uint16_t>(a.samples[i]);
                p[0] = static_cast<unsigned char>(v);
                p[1] = static_cast<unsigned char>(v >> 8);
            }
        }
    }
    return 1;
}

int speex_echo_snapshot_restore(SpeexEchoCancellerState** slot, const unsigned char* block, const unsigned* size) {
    if (!slot || !size || !block || *size < static_cast<unsigned>(kEchoSnapshotHeaderBytes)) return 0;
    const EchoSnapshotHeader h{readI32(block), readI32(block + 4), readI32(block + 8), readI32(block + 12),
                               readI32(block + 16)};
    if (h.frameSize == 0 || h.filterLength == 0 || h.micCount == 0 || h.speakerCount == 0) return 0;
    // Shapes no canceller can have.
    if (h.frameSize < 2 || h.filterLength < 1 || h.micCount < 1 || h.speakerCount < 1 ||
        (h.foreground != 0 && h.foreground != 1))
        return 0;

    // From here a failure leaves the slot null.
    *slot = nullptr;
    const int64_t N = h.frameSize;
    const int64_t W = 2 * N;
    const int64_t M = (static_cast<int64_t>(h.filterLength) + N - 1) / N;
    const int64_t C = h.micCount;
    const int64_t S = h.speakerCount;
    // The block's size is checked before anything is allocated; once it
    // matches, every read below stays inside the block.
    const int64_t expected = snapshotBytes(N, M, C, S, h.foreground, 12 * W + 132);
    if (expected < 0 || expected != static_cast<int64_t>(*size)) return 0;
    const unsigned char* fft = block + kFftOffset;
    if (readI32(fft) != W) return 0;
    if (!imageIsSound(block, N, C, S) || !floatsAreSound(block, N)) return 0;

    State* st = speex_echo_create(h.frameSize, h.filterLength, h.micCount, h.speakerCount);
    if (!st) return 0;
    if (speex_echo_snapshot_size(st, &h) != expected || !fftBlockMatches(fft, st->fftTable)) {
        speex_echo_destroy(st);
        return 0;
    }

    st->frameCount = readI32(field(block, 4));
    st->isAdapted = readI32(field(block, 5));
    st->clippedSamples = readI32(field(block, 6));
    st->divergence = readI32(field(block, 7));
    st->sampleRate = readI32(field(block, 10));
    st->spectrumSmoothing = readF32(field(block, 11));
    st->correlationRate = readF32(field(block, 12));
    st->correlationRateMax = readF32(field(block, 13));
    st->adaptationSum = readF32(field(block, 14));
    st->leak = readF32(field(block, 15));
    st->diffMeanFast = readF32(field(block, 27));
    st->diffMeanSlow = readF32(field(block, 28));
    st->diffVarFast = readF32(field(block, 29));
    st->diffVarSlow = readF32(field(block, 30));
    st->leakNumerator = readF32(field(block, 39));
    st->leakDenominator = readF32(field(block, 40));
    st->emphasis = readF32(field(block, 47));
    st->notchRadius = readF32(field(block, 48));
    st->playbackRingPos = readI32(field(block, 51));
    st->playbackRingStarted = readI32(field(block, 52));
    st->blockCount = static_cast<int32_t>(M);

    int used = 0;
    if (!fft_table_restore(&st->fftTable, fft, &used)) {
        speex_echo_destroy(st);
        return 0;
    }
    // The fresh canceller's window, to compare the saved one with.
    const std::vector<float> window(st->window, st->window + W);
    const unsigned char* p = fft + used;
    const std::vector<ArrayRef> arrays = arraysOf(st, h.foreground == 1);
    for (const ArrayRef& a : arrays) {
        if (a.floats) {
            for (int64_t i = 0; i < a.count; ++i, p += 4) a.floats[i] = readF32(p);
        } else {
            for (int64_t i = 0; i < a.count; ++i, p += 2)
                a.samples[i] = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
        }
    }
    if (!arraysAreSound(st, arrays, window)) {
        speex_echo_destroy(st);
        return 0;
    }
    *slot = st;
    return 1;
}

}  // namespace KivVoice
