// Mixed-radix real FFT (decimation in time, half-complex blocks between the
// passes).
//
// Stage view. With n = p_1 * p_2 * ... * p_f (factor list order), a stage for
// factor p works on blocks of length ido = p_{k+1} * ... * p_f. Forward, input
// block (k + l1*j) holds the half-complex spectrum Y_j of the samples j, j+p,
// j+2p, ... of the sequence that output block k stands for; the output block
// holds the spectrum X of length L = p*ido:
//
//   X[m + ido*q] = sum_j w_p^(j*q) * T_j[m],   T_j[m] = w_L^(j*m) * Y_j[m],
//
// with w_N = exp(-2*pi*i/N). Only the frequencies 0 .. L/2 are stored; the
// others are the complex conjugates of L - K. The backward stage computes
// T'_j = sum_q w_p^(-j*q) X[m + ido*q] and Y'_j = w_L^(-j*m) T'_j, the
// inverse without the factor 1/p. The forward driver runs the factors from
// the last to the first, the backward driver from the first to the last.
//
// Factor order (4s first, a single 2 moved to the front, then odd primes)
// means an odd factor always meets an odd ido; the 2 and 4 passes handle
// even ido (the real Nyquist entry of each block) as well.
//
// Short blocks leave the vector lanes of one block mostly idle, so with SSE2
// the passes of a factor-list tail that ends in 5 (blocks of 80 and less, see
// laneTail) run four k side by side instead, one k per lane, each pass handing
// its blocks to the next in registers. Every lane does the operations of the
// one-block code in the same order: both paths, and the portable build, give
// the same bits.

#include "audio/dsp/Fft.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// SSE2 is the baseline of both x86 targets; KIV_FFT_SCALAR forces the portable
// lanes (the tests build both).
#if !defined(KIV_FFT_SCALAR) && (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#define KIV_FFT_SSE2 1
#include <emmintrin.h>
#else
#define KIV_FFT_SSE2 0
#endif

namespace KivVoice {

namespace {

const float kTwoPi = 6.28318530717958647692f;

// Half-complex access inside one block: frequency K >= 1 lives at 2K-1, 2K.
// (Blocks of floats, or of four-lane values holding four blocks side by side.)
template <typename S>
inline S& re(S* block, int k) { return block[2 * k - 1]; }
template <typename S>
inline S& im(S* block, int k) { return block[2 * k]; }
template <typename S>
inline S re(const S* block, int k) { return block[2 * k - 1]; }
template <typename S>
inline S im(const S* block, int k) { return block[2 * k]; }

// cos/sin(2*pi*t/p) for the odd-radix passes; a table on the stack for the
// radices that occur in practice, computed per use beyond that.
class RadixTrig {
public:
    explicit RadixTrig(int p) : p_(p), step_(kTwoPi / static_cast<float>(p)) {
        if (p_ <= kTableMax) {
            for (int t = 0; t < p_; ++t) {
                const float a = static_cast<float>(t) * step_;
                cos_[t] = std::cos(a);
                sin_[t] = std::sin(a);
            }
        }
    }
    // t is reduced modulo p.
    void get(int t, float& c, float& s) const {
        t %= p_;
        if (p_ <= kTableMax) {
            c = cos_[t];
            s = sin_[t];
        } else {
            const float a = static_cast<float>(t) * step_;
            c = std::cos(a);
            s = std::sin(a);
        }
    }

private:
    static const int kTableMax = 128;
    int p_;
    float step_;
    float cos_[kTableMax];
    float sin_[kTableMax];
};

void writeI32(unsigned char* p, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u >> 16);
    p[3] = static_cast<unsigned char>(u >> 24);
}

int32_t readI32(const unsigned char* p) {
    const uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(u);
}

void writeF32(unsigned char* p, float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    writeI32(p, static_cast<int32_t>(u));
}

float readF32(const unsigned char* p) {
    const uint32_t u = static_cast<uint32_t>(readI32(p));
    float v;
    std::memcpy(&v, &u, 4);
    return v;
}

void warnInPlace() { std::fprintf(stderr, "warning: %s\n", "FFT should not be done in-place"); }

void forwardPass5Real(int l1, const float* in, float* out, float scale);

}  // namespace

// A tail of the factor list whose passes run as one, in both directions (see
// laneTail).
struct FftLaneTail {
    int count;
    int product;  // of the factors
    int32_t factors[4];
    // The backward passes of the factors, in list order.
    void (*backward)(int l1, const float* in, float* out, const float* wa);
    // The forward passes of the same factors (in the opposite order); the
    // first reads `in` scaled by `scale`.
    void (*forward)(int l1, const float* in, float scale, float* out, const float* wa);
};

namespace {

const FftLaneTail* laneTail(int n, const int32_t* factors);
// `tail`: laneTail(n, factors), which a table holds.
float* forwardPasses(int n, const float* source, float sourceScale, float* first, float* second, const float* twiddles,
                     const int32_t* factors, const FftLaneTail* tail);
float* backwardPasses(int n, const float* source, float* first, float* second, const float* twiddles,
                      const int32_t* factors, const FftLaneTail* tail);

// With `count` passes writing `first`, `second`, `first`, ... in turn, the
// pair that makes the last pass write `target`.
inline void landIn(int count, float* target, float* other, float*& first, float*& second) {
    first = count % 2 == 1 ? target : other;
    second = count % 2 == 1 ? other : target;
}

}  // namespace

// ---------------------------------------------------------------------------
// Table

FftTable* fft_table_create(int n) {
    if (n < 1) {
        return nullptr;
    }
    FftTable* table = static_cast<FftTable*>(std::calloc(1, sizeof(FftTable)));
    if (!table) {
        return nullptr;
    }
    table->workArea = static_cast<float*>(std::calloc(3 * static_cast<size_t>(n), sizeof(float)));
    table->factors = static_cast<int32_t*>(std::calloc(kFftFactorSlots, sizeof(int32_t)));
    if (!table->workArea || !table->factors) {
        fft_table_destroy(table);
        return nullptr;
    }
    table->size = n;
    if (n != 1) {
        realfft_factorize(n, table->workArea + n, table->factors);
        table->laneTail = laneTail(n, table->factors);
    }
    return table;
}

void fft_table_destroy(FftTable* table) {
    if (!table) {
        return;
    }
    std::free(table->workArea);
    std::free(table->factors);
    std::free(table);
}

void fft_forward(FftTable* table, const float* in, float* out) {
    const int n = table->size;
    if (in == out) {
        warnInPlace();
    }
    const float scale = static_cast<float>(1.0 / n);
    if (n == 1) {
        out[0] = in[0] * scale;
        return;
    }
    float* scratch = table->workArea;
    const float* twiddles = table->workArea + n;
    const int count = table->factors[1];
    const FftLaneTail* tail = table->laneTail;
    const int passes = tail ? count - tail->count + 1 : count;
    float* first;
    float* second;
    float* result;
    if (in != out && table->factors[1 + count] == 5) {
        // The first pass (radix 5, one-sample blocks) scales as it reads the
        // input, and the passes are laid so that the last one writes `out`.
        landIn(passes, out, scratch, first, second);
        result = forwardPasses(n, in, scale, first, second, twiddles, table->factors, tail);
    } else {
        // Scaled where the first pass reads it: in place, or in the buffer
        // that makes the last pass write `out`.
        float* start = in == out ? out : (passes % 2 == 1 ? scratch : out);
        for (int i = 0; i < n; ++i) {
            start[i] = in[i] * scale;
        }
        first = start == out ? scratch : out;
        second = start;
        result = forwardPasses(n, start, 1.0f, first, second, twiddles, table->factors, tail);
    }
    if (result != out) {
        std::memcpy(out, result, static_cast<size_t>(n) * sizeof(float));
    }
}

void fft_inverse(FftTable* table, const float* in, float* out) {
    const int n = table->size;
    if (in == out) {
        warnInPlace();
    }
    if (n == 1) {
        out[0] = in[0];
        return;
    }
    float* scratch = table->workArea;
    const float* twiddles = table->workArea + n;
    // The first pass reads the input where it is; in place it writes the
    // scratch first.
    const FftLaneTail* tail = table->laneTail;
    float* first;
    float* second;
    if (in == out) {
        first = scratch;
        second = out;
    } else {
        const int count = table->factors[1];
        landIn(tail ? count - tail->count + 1 : count, out, scratch, first, second);
    }
    float* result = backwardPasses(n, in, first, second, twiddles, table->factors, tail);
    if (result != out) {
        std::memcpy(out, result, static_cast<size_t>(n) * sizeof(float));
    }
}

int fft_table_save(const FftTable* table, unsigned char* out) {
    if (!table) {
        return 0;
    }
    const int n = table->size;
    const int bytes = 12 * n + 132;
    if (out) {
        unsigned char* p = out;
        writeI32(p, n);
        p += 4;
        for (int i = 0; i < 3 * n; ++i, p += 4) {
            writeF32(p, table->workArea[i]);
        }
        for (int i = 0; i < kFftFactorSlots; ++i, p += 4) {
            writeI32(p, table->factors[i]);
        }
    }
    return bytes;
}

int realfft_table_copy(FftTable* table, const unsigned char* block, int* used) {
    if (!table || !block) {
        return 0;
    }
    const int n = table->size;
    if (readI32(block) != n) {
        return 0;
    }
    // The factor list drives every index of the transforms: a block whose
    // list is not this length's own factorisation is refused rather than
    // trusted.
    const unsigned char* factorBytes = block + 4 + 12 * static_cast<size_t>(n);
    for (int i = 0; i < kFftFactorSlots; ++i) {
        if (readI32(factorBytes + 4 * i) != table->factors[i]) {
            return 0;
        }
    }
    const unsigned char* p = block + 4;
    for (int i = 0; i < 3 * n; ++i, p += 4) {
        table->workArea[i] = readF32(p);
    }
    for (int i = 0; i < kFftFactorSlots; ++i, p += 4) {
        table->factors[i] = readI32(p);
    }
    if (used) {
        *used = 12 * n + 132;
    }
    return 1;
}

int fft_table_restore(FftTable** slot, const unsigned char* block, int* used) {
    if (!slot) {
        return 0;
    }
    if (realfft_table_copy(*slot, block, used)) {
        return 1;
    }
    fft_table_destroy(*slot);
    *slot = nullptr;
    return 0;
}

// ---------------------------------------------------------------------------
// Factorisation and twiddles

void realfft_factorize(int n, float* twiddles, int32_t* factors) {
    int remainder = n;
    int count = 0;
    int trial = 0;
    int divisor = 4;
    while (remainder != 1) {
        if (remainder % divisor != 0) {
            ++trial;
            if (trial == 1) {
                divisor = 2;
            } else if (trial == 2) {
                divisor = 3;
            } else if (trial == 3) {
                divisor = 5;
            } else {
                divisor += 2;
            }
            continue;
        }
        remainder /= divisor;
        if (count >= kFftFactorSlots - 2) {
            break;  // cannot happen: 2^30 is the longest list an int allows
        }
        if (divisor == 2 && count > 0) {
            for (int i = count; i > 0; --i) {
                factors[2 + i] = factors[1 + i];
            }
            factors[2] = 2;
        } else {
            factors[2 + count] = divisor;
        }
        ++count;
    }
    factors[0] = n;
    factors[1] = count;

    const float h = kTwoPi / static_cast<float>(n);
    int pos = 0;
    int l1 = 1;
    for (int f = 0; f + 1 < count; ++f) {
        const int p = factors[2 + f];
        const int l2 = l1 * p;
        const int ido = n / l2;
        for (int j = 1; j < p; ++j) {
            const int ld = j * l1;
            const float argld = static_cast<float>(ld) * h;
            float* w = twiddles + pos;
            for (int m = 1; 2 * m < ido; ++m) {
                const float arg = static_cast<float>(m) * argld;
                w[2 * (m - 1)] = std::cos(arg);
                w[2 * (m - 1) + 1] = std::sin(arg);
            }
            pos += ido;
        }
        l1 = l2;
    }
}

// ---------------------------------------------------------------------------
// Drivers

namespace {

// The drivers proper: the first pass reads `source` and writes `first`; then
// the passes alternate between `first` and `second`. The result is the
// buffer the last pass wrote. Forward, the source is scaled by `sourceScale`
// as it is read, which only a radix-5 first pass does (alone or leading the
// lane tail); any other first pass needs a source already scaled,
// sourceScale 1.
float* forwardPasses(int n, const float* source, float sourceScale, float* first, float* second, const float* twiddles,
                     const int32_t* factors, const FftLaneTail* tail) {
    const int count = factors[1];
    const float* in = source;
    float* out = first;
    float* other = second;
    int l2 = n;
    int offset = n - 1;
    for (int f = count - 1; f >= 0; --f) {
        const int p = factors[2 + f];
        const int l1 = l2 / p;
        const int ido = n / l2;
        offset -= (p - 1) * ido;
        const float* wa = twiddles + offset;
        if (tail && f == count - 1) {
            // The first tail->count passes as one; l1 and wa of the last.
            int chainL1 = l1;
            for (int g = f - 1; g >= count - tail->count; --g) {
                const int q = factors[2 + g];
                offset -= (q - 1) * (n / chainL1);
                chainL1 /= q;
            }
            tail->forward(chainL1, in, sourceScale, out, twiddles + offset);
            f = count - tail->count;
            l2 = chainL1;
            in = out;
            out = other;
            other = const_cast<float*>(in);
            continue;
        }
        if (p == 4) {
            realfft_forward_pass4(ido, l1, in, out, wa);
        } else if (p == 2) {
            realfft_forward_pass2(ido, l1, in, out, wa);
        } else if (p == 3) {
            realfft_forward_pass3(ido, l1, in, out, wa);
        } else if (p == 5 && ido == 1) {
            forwardPass5Real(l1, in, out, f == count - 1 ? sourceScale : 1.0f);
        } else if (p == 5) {
            realfft_forward_pass5(ido, l1, in, out, wa);
        } else {
            realfft_forward_pass_any(ido, p, l1, in, out, wa);
        }
        in = out;
        out = other;
        other = const_cast<float*>(in);
        l2 = l1;
    }
    return const_cast<float*>(in);
}

float* backwardPasses(int n, const float* source, float* first, float* second, const float* twiddles,
                      const int32_t* factors, const FftLaneTail* tail) {
    const int count = factors[1];
    const float* in = source;
    float* out = first;
    float* other = second;
    int l1 = 1;
    int offset = 0;
    for (int f = 0; f < count; ++f) {
        const int p = factors[2 + f];
        const int l2 = l1 * p;
        const int ido = n / l2;
        const float* wa = twiddles + offset;
        if (tail && f == count - tail->count) {
            tail->backward(l1, in, out, wa);
            return out;
        }
        if (p == 4) {
            realfft_backward_pass4(ido, l1, in, out, wa);
        } else if (p == 2) {
            realfft_backward_pass2(ido, l1, in, out, wa);
        } else if (p == 3) {
            realfft_backward_pass3(ido, l1, in, out, wa);
        } else if (p == 5) {
            realfft_backward_pass5(ido, l1, in, out, wa);
        } else {
            realfft_backward_pass_any(ido, p, l1, in, out, wa);
        }
        in = out;
        out = other;
        other = const_cast<float*>(in);
        offset += (p - 1) * ido;
        l1 = l2;
    }
    return const_cast<float*>(in);
}

}  // namespace

// The engine without a table chooses the lane tail on every call.
void realfft_forward(int n, float* data, float* scratch, const float* twiddles, const int32_t* factors) {
    float* result = forwardPasses(n, data, 1.0f, scratch, data, twiddles, factors, laneTail(n, factors));
    if (result != data) {
        std::memcpy(data, result, static_cast<size_t>(n) * sizeof(float));
    }
}

void realfft_backward(int n, float* data, float* scratch, const float* twiddles, const int32_t* factors) {
    float* result = backwardPasses(n, data, scratch, data, twiddles, factors, laneTail(n, factors));
    if (result != data) {
        std::memcpy(data, result, static_cast<size_t>(n) * sizeof(float));
    }
}

// ---------------------------------------------------------------------------
// Butterfly lanes
//
// The passes for 2, 3, 4 and 5 write their inner loop (the frequencies m of a
// block) once, over a complex "lane" type: C1 holds one complex value, C2 two
// neighbouring ones (m and m + 1) in one SSE2 register. Both do the same IEEE
// operations in the same order, so the vector path gives the same bits as
// the portable one. load/store address re(block, m); loadRev/storeRev address
// re(block, K) of a frequency K that falls as m rises (the conjugate half), so
// the second lane of C2 sits one pair lower in memory.

namespace {

// One complex value of scalar type S: float (C1), or F4 below, four
// independent values of four blocks side by side, which take the very same
// operations as C1 lane by lane.
template <typename S>
struct Cx {
    S r, i;
    static Cx load(const S* p) { return {p[0], p[1]}; }
    static Cx loadRev(const S* p) { return {p[0], p[1]}; }
    void store(S* p) const {
        p[0] = r;
        p[1] = i;
    }
    void storeRev(S* p) const { store(p); }
};
typedef Cx<float> C1;

template <typename S>
inline Cx<S> operator+(Cx<S> a, Cx<S> b) { return {a.r + b.r, a.i + b.i}; }
template <typename S>
inline Cx<S> operator-(Cx<S> a, Cx<S> b) { return {a.r - b.r, a.i - b.i}; }
template <typename S>
inline Cx<S> operator*(float k, Cx<S> a) { return {k * a.r, k * a.i}; }
template <typename S>
inline Cx<S> conj(Cx<S> a) { return {a.r, -a.i}; }
template <typename S>
inline Cx<S> mulI(Cx<S> a) { return {-a.i, a.r}; }
template <typename S>
inline Cx<S> mulNegI(Cx<S> a) { return {a.i, -a.r}; }
// (c - i*s) * y and (c + i*s) * t with (c, s) the pair at w.
template <typename S>
inline Cx<S> twiddleF(const float* w, Cx<S> y) { return {w[0] * y.r + w[1] * y.i, w[0] * y.i - w[1] * y.r}; }
template <typename S>
inline Cx<S> twiddleB(const float* w, Cx<S> t) { return {w[0] * t.r - w[1] * t.i, w[0] * t.i + w[1] * t.r}; }

#if KIV_FFT_SSE2
struct C2 {
    __m128 v;
    static const int kLanes = 2;
    static C2 load(const float* p) { return {_mm_loadu_ps(p)}; }
    static C2 loadRev(const float* p) {
        const __m128 t = _mm_loadu_ps(p - 2);
        return {_mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 0, 3, 2))};
    }
    void store(float* p) const { _mm_storeu_ps(p, v); }
    void storeRev(float* p) const { _mm_storeu_ps(p - 2, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2))); }
};

inline __m128 signMask(bool realLanes, bool imagLanes) {
    const float r = realLanes ? -0.0f : 0.0f;
    const float i = imagLanes ? -0.0f : 0.0f;
    return _mm_setr_ps(r, i, r, i);
}
inline __m128 swapParts(__m128 a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1)); }

inline C2 operator+(C2 a, C2 b) { return {_mm_add_ps(a.v, b.v)}; }
inline C2 operator-(C2 a, C2 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline C2 operator*(float k, C2 a) { return {_mm_mul_ps(_mm_set1_ps(k), a.v)}; }
inline C2 conj(C2 a) { return {_mm_xor_ps(a.v, signMask(false, true))}; }
inline C2 mulI(C2 a) { return {_mm_xor_ps(swapParts(a.v), signMask(true, false))}; }
inline C2 mulNegI(C2 a) { return {_mm_xor_ps(swapParts(a.v), signMask(false, true))}; }
// c*y + s*swap(y) with the sign of one part of the second term flipped:
// the imaginary part gives (c - i*s)*y, the real part (c + i*s)*y.
inline C2 twiddle(const float* w, C2 y, __m128 sign) {
    const __m128 p = _mm_loadu_ps(w);
    const __m128 c = _mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 s = _mm_shuffle_ps(p, p, _MM_SHUFFLE(3, 3, 1, 1));
    return {_mm_add_ps(_mm_mul_ps(c, y.v), _mm_xor_ps(_mm_mul_ps(s, swapParts(y.v)), sign))};
}
inline C2 twiddleF(const float* w, C2 y) { return twiddle(w, y, signMask(false, true)); }
inline C2 twiddleB(const float* w, C2 t) { return twiddle(w, t, signMask(true, false)); }
#endif

#if KIV_FFT_SSE2
// Four independent real values (four butterflies side by side).
struct F4 {
    __m128 v;
    static F4 load(const float* p) { return {_mm_loadu_ps(p)}; }
    void store(float* p) const { _mm_storeu_ps(p, v); }
};
inline F4 operator+(F4 a, F4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline F4 operator-(F4 a, F4 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline F4 operator*(float k, F4 a) { return {_mm_mul_ps(_mm_set1_ps(k), a.v)}; }
inline F4 operator-(F4 a) { return {_mm_xor_ps(a.v, _mm_set1_ps(-0.0f))}; }

// x[j] lane t goes to out[5t + j].
inline void storeInterleaved5(const F4* x, float* out) {
    __m128 r0 = x[0].v, r1 = x[1].v, r2 = x[2].v, r3 = x[3].v;
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    alignas(16) float last[4];
    _mm_store_ps(last, x[4].v);
    _mm_storeu_ps(out, r0);
    out[4] = last[0];
    _mm_storeu_ps(out + 5, r1);
    out[9] = last[1];
    _mm_storeu_ps(out + 10, r2);
    out[14] = last[2];
    _mm_storeu_ps(out + 15, r3);
    out[19] = last[3];
}

// The inverse: in[5t + j] goes to lane t of x[j].
inline void loadInterleaved5(const float* in, F4* x) {
    __m128 r0 = _mm_loadu_ps(in), r1 = _mm_loadu_ps(in + 5), r2 = _mm_loadu_ps(in + 10), r3 = _mm_loadu_ps(in + 15);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    x[0].v = r0;
    x[1].v = r1;
    x[2].v = r2;
    x[3].v = r3;
    x[4].v = _mm_setr_ps(in[4], in[9], in[14], in[19]);
}

// Four rows of `count` >= 4 floats, `stride` apart from `rows`, to lanes:
// lane t of x[i] = rows[t * stride + i]. A short last group of columns is
// taken as the last four columns, overlapping the group before.
inline void loadColumns(const float* rows, int stride, int count, F4* x) {
    for (int i = 0; i < count; i += 4) {
        const int c = i + 4 <= count ? i : count - 4;
        __m128 r0 = _mm_loadu_ps(rows + c), r1 = _mm_loadu_ps(rows + stride + c);
        __m128 r2 = _mm_loadu_ps(rows + 2 * stride + c), r3 = _mm_loadu_ps(rows + 3 * stride + c);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        x[c].v = r0;
        x[c + 1].v = r1;
        x[c + 2].v = r2;
        x[c + 3].v = r3;
    }
}

// The inverse of loadColumns (overlapping columns are written twice with the
// same values).
inline void storeColumns(const F4* x, int count, float* rows, int stride) {
    for (int i = 0; i < count; i += 4) {
        const int c = i + 4 <= count ? i : count - 4;
        __m128 r0 = x[c].v, r1 = x[c + 1].v, r2 = x[c + 2].v, r3 = x[c + 3].v;
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(rows + c, r0);
        _mm_storeu_ps(rows + stride + c, r1);
        _mm_storeu_ps(rows + 2 * stride + c, r2);
        _mm_storeu_ps(rows + 3 * stride + c, r3);
    }
}

#endif

// Runs body(lane, m) for m = 1 .. (ido-1)/2, two frequencies at a time where
// the vector lane is built in.
template <typename Body>
inline void forEachFrequency(int ido, Body body) {
    int m = 1;
#if KIV_FFT_SSE2
    for (; 2 * (m + 1) < ido; m += 2) {
        body(C2(), m);
    }
#endif
    for (; 2 * m < ido; ++m) {
        body(C1(), m);
    }
}

// The same over a block of floats (vector lanes across frequencies) or of
// F4 (four blocks, one frequency at a time).
template <typename Body>
inline void eachFrequency(const float*, int ido, Body body) {
    forEachFrequency(ido, body);
}
#if KIV_FFT_SSE2
template <typename Body>
inline void eachFrequency(const F4*, int ido, Body body) {
    for (int m = 1; 2 * m < ido; ++m) {
        body(Cx<F4>(), m);
    }
}
#endif

// Pointers into a half-complex block and into a factor's twiddles.
template <typename S>
inline S* at(S* block, int k) { return block + 2 * k - 1; }
inline const float* tw(const float* wa, int m) { return wa + 2 * (m - 1); }

}  // namespace

// Radix 3 and 5. With T_j = w_L^(j*m) * Y_j[m] and the pair sums and
// differences a_q = T_q + T_(p-q), b_q = T_q - T_(p-q):
//   X_q = T_0 + sum_r cos(2*pi*q*r/p) * a_r - i * sum_r sin(2*pi*q*r/p) * b_r,
// X_(p-q) the same with +i; X_(p-q) is stored as its conjugate.
namespace {
const float kCos3 = -0.5f;
const float kSin3 = 0.8660254f;
const float kCos5a = 0x1.3c6ef2p-2f;   // cos(2*pi/5)
const float kSin5a = 0x1.e6f0e2p-1f;   // sin(2*pi/5)
const float kCos5b = -0x1.9e377cp-1f;  // cos(4*pi/5)
const float kSin5b = 0x1.2cf22ep-1f;   // sin(4*pi/5)

// The five-point butterfly on t0 .. t4 (real values, or complex lanes):
// sum = t0 + ... + t4, and with a_q = t_q + t_(5-q), b_q = t_q - t_(5-q) the
// cosine parts c_q = t0 + cos(2*pi*q/5)*a_1 + cos(4*pi*q/5)*a_2 and sine
// parts s_q = sin(2*pi*q/5)*b_1 + sin(4*pi*q/5)*b_2 for q = 1, 2.
template <typename T>
struct Radix5 {
    T sum, c1, c2, s1, s2;
};
template <typename T>
inline Radix5<T> radix5(T t0, T t1, T t2, T t3, T t4) {
    const T a1 = t1 + t4, b1 = t1 - t4, a2 = t2 + t3, b2 = t2 - t3;
    return {t0 + a1 + a2, t0 + kCos5a * a1 + kCos5b * a2, t0 + kCos5b * a1 + kCos5a * a2, kSin5a * b1 + kSin5b * b2,
            kSin5b * b1 - kSin5a * b2};
}

}  // namespace

// ---------------------------------------------------------------------------
// Forward passes

void realfft_forward_pass2(int ido, int l1, const float* in, float* out, const float* wa) {
    const int L = 2 * ido;
    for (int k = 0; k < l1; ++k) {
        const float* y0 = in + k * ido;
        const float* y1 = in + (k + l1) * ido;
        float* x = out + k * L;
        x[0] = y0[0] + y1[0];
        x[L - 1] = y0[0] - y1[0];
        forEachFrequency(ido, [&](auto lane, int m) {
            typedef decltype(lane) C;
            const C t0 = C::load(at(y0, m));
            const C t1 = twiddleF(tw(wa, m), C::load(at(y1, m)));
            (t0 + t1).store(at(x, m));
            conj(t0 - t1).storeRev(at(x, ido - m));
        });
        if (ido % 2 == 0) {
            x[ido - 1] = y0[ido - 1];
            x[ido] = -y1[ido - 1];
        }
    }
}

namespace {
// One block of the radix-4 and radix-3 forward passes: y0 .. the input
// blocks (ido entries), x the output block, over floats or over F4.
template <typename S>
inline void forwardBlock4(int ido, const S* y0, const S* y1, const S* y2, const S* y3, S* x, const float* wa1,
                          const float* wa2, const float* wa3) {
    const float hsqt2 = 0.70710677f;
    const int L = 4 * ido;
    {
        const S a = y0[0] + y2[0];
        const S b = y0[0] - y2[0];
        const S c = y1[0] + y3[0];
        const S d = y1[0] - y3[0];
        x[0] = a + c;
        x[2 * ido - 1] = b;
        x[2 * ido] = -d;
        x[L - 1] = a - c;
    }
    eachFrequency(x, ido, [&](auto lane, int m) {
        typedef decltype(lane) C;
        const C t0 = C::load(at(y0, m));
        const C t1 = twiddleF(tw(wa1, m), C::load(at(y1, m)));
        const C t2 = twiddleF(tw(wa2, m), C::load(at(y2, m)));
        const C t3 = twiddleF(tw(wa3, m), C::load(at(y3, m)));
        const C a = t0 + t2, b = t0 - t2, c = t1 + t3, d = t1 - t3;
        // X0 = a + c, X1 = b - i*d, X2 = a - c, X3 = b + i*d
        (a + c).store(at(x, m));
        (b + mulNegI(d)).store(at(x, m + ido));
        conj(a - c).storeRev(at(x, 2 * ido - m));
        conj(b + mulI(d)).storeRev(at(x, ido - m));
    });
    if (ido % 2 == 0) {
        // Nyquist entries of the sub-spectra: real, twiddled by w_8^j.
        const S v0 = y0[ido - 1];
        const S v1 = y1[ido - 1];
        const S v2 = y2[ido - 1];
        const S v3 = y3[ido - 1];
        const S dif = hsqt2 * (v1 - v3);
        const S sum = hsqt2 * (v1 + v3);
        x[ido - 1] = v0 + dif;
        x[ido] = -(v2 + sum);
        x[3 * ido - 1] = v0 - dif;
        x[3 * ido] = v2 - sum;
    }
}

// ido > 1.
template <typename S>
inline void forwardBlock3(int ido, const S* y0, const S* y1, const S* y2, S* x, const float* wa1, const float* wa2) {
    {
        const S a = y1[0] + y2[0];
        x[0] = y0[0] + a;
        re(x, ido) = y0[0] + kCos3 * a;
        im(x, ido) = -(kSin3 * (y1[0] - y2[0]));
    }
    eachFrequency(x, ido, [&](auto lane, int m) {
        typedef decltype(lane) C;
        const C t0 = C::load(at(y0, m));
        const C t1 = twiddleF(tw(wa1, m), C::load(at(y1, m)));
        const C t2 = twiddleF(tw(wa2, m), C::load(at(y2, m)));
        const C a = t1 + t2;
        const C sn = kSin3 * (t1 - t2);
        const C c = t0 + kCos3 * a;
        (t0 + a).store(at(x, m));
        (c + mulNegI(sn)).store(at(x, m + ido));
        conj(c + mulI(sn)).storeRev(at(x, ido - m));
    });
}
}  // namespace

void realfft_forward_pass4(int ido, int l1, const float* in, float* out, const float* wa) {
    const int L = 4 * ido;
    for (int k = 0; k < l1; ++k) {
        forwardBlock4(ido, in + k * ido, in + (k + l1) * ido, in + (k + 2 * l1) * ido, in + (k + 3 * l1) * ido,
                      out + k * L, wa, wa + ido, wa + 2 * ido);
    }
}


void realfft_forward_pass3(int ido, int l1, const float* in, float* out, const float* wa) {
    const int L = 3 * ido;
    const float* wa1 = wa;
    const float* wa2 = wa + ido;
    if (ido == 1) {
        for (int k = 0; k < l1; ++k) {
            const float y0 = in[k], y1 = in[k + l1], y2 = in[k + 2 * l1];
            const float a = y1 + y2;
            float* x = out + 3 * k;
            x[0] = y0 + a;
            x[1] = y0 + kCos3 * a;
            x[2] = -(kSin3 * (y1 - y2));
        }
        return;
    }
    for (int k = 0; k < l1; ++k) {
        forwardBlock3(ido, in + k * ido, in + (k + l1) * ido, in + (k + 2 * l1) * ido, out + k * L, wa1, wa2);
    }
}

namespace {
// The radix-5 forward butterfly on five samples (or lanes of them): x gets
// their half-complex spectrum.
template <typename S>
inline void forwardButterfly5Real(S y0, S y1, S y2, S y3, S y4, S* x) {
    const Radix5<S> r = radix5(y0, y1, y2, y3, y4);
    x[0] = r.sum;
    x[1] = r.c1;
    x[2] = -r.s1;
    x[3] = r.c2;
    x[4] = -r.s2;
}

// The radix-5 pass on one-sample blocks (always the first forward pass),
// each input multiplied by `scale` as it is read (the forward transform's 1/n;
// exactly the products a separate scaling loop would store).
void forwardPass5Real(int l1, const float* in, float* out, float scale) {
    // Real inputs and outputs of five points each; across k the inputs
    // are contiguous, so the vector path takes four k at a time and
    // transposes the outputs.
    auto butterfly = [](auto y0, auto y1, auto y2, auto y3, auto y4, auto* x) {
        forwardButterfly5Real(y0, y1, y2, y3, y4, x);
    };
    int k = 0;
#if KIV_FFT_SSE2
    for (; k + 4 <= l1; k += 4) {
        F4 x[5];
        butterfly(scale * F4::load(in + k), scale * F4::load(in + k + l1), scale * F4::load(in + k + 2 * l1),
                  scale * F4::load(in + k + 3 * l1), scale * F4::load(in + k + 4 * l1), x);
        storeInterleaved5(x, out + 5 * k);
    }
#endif
    for (; k < l1; ++k) {
        butterfly(scale * in[k], scale * in[k + l1], scale * in[k + 2 * l1], scale * in[k + 3 * l1], scale * in[k + 4 * l1],
                  out + 5 * k);
    }
}
}  // namespace

void realfft_forward_pass5(int ido, int l1, const float* in, float* out, const float* wa) {
    const int L = 5 * ido;
    const float* wa1 = wa;
    const float* wa2 = wa + ido;
    const float* wa3 = wa + 2 * ido;
    const float* wa4 = wa + 3 * ido;
    if (ido == 1) {
        forwardPass5Real(l1, in, out, 1.0f);
        return;
    }
    for (int k = 0; k < l1; ++k) {
        const float* y0 = in + k * ido;
        const float* y1 = in + (k + l1) * ido;
        const float* y2 = in + (k + 2 * l1) * ido;
        const float* y3 = in + (k + 3 * l1) * ido;
        const float* y4 = in + (k + 4 * l1) * ido;
        float* x = out + k * L;
        {
            const Radix5<float> r = radix5(y0[0], y1[0], y2[0], y3[0], y4[0]);
            x[0] = r.sum;
            re(x, ido) = r.c1;
            im(x, ido) = -r.s1;
            re(x, 2 * ido) = r.c2;
            im(x, 2 * ido) = -r.s2;
        }
        forEachFrequency(ido, [&](auto lane, int m) {
            typedef decltype(lane) C;
            const Radix5<C> r = radix5(C::load(at(y0, m)), twiddleF(tw(wa1, m), C::load(at(y1, m))),
                                       twiddleF(tw(wa2, m), C::load(at(y2, m))),
                                       twiddleF(tw(wa3, m), C::load(at(y3, m))),
                                       twiddleF(tw(wa4, m), C::load(at(y4, m))));
            r.sum.store(at(x, m));
            (r.c1 + mulNegI(r.s1)).store(at(x, m + ido));
            (r.c2 + mulNegI(r.s2)).store(at(x, m + 2 * ido));
            conj(r.c1 + mulI(r.s1)).storeRev(at(x, ido - m));
            conj(r.c2 + mulI(r.s2)).storeRev(at(x, 2 * ido - m));
        });
    }
}

void realfft_forward_pass_any(int ido, int p, int l1, const float* in, float* out, const float* wa) {
    const RadixTrig trig(p);
    const int L = p * ido;
    const int half = (p - 1) / 2;
    for (int k = 0; k < l1; ++k) {
        float* x = out + k * L;
        const float* y0 = in + k * ido;
        // m = 0: real inputs.
        {
            float sum = y0[0];
            for (int q = 1; q <= half; ++q) {
                re(x, ido * q) = y0[0];
                im(x, ido * q) = 0.0f;
            }
            for (int j = 1; j <= half; ++j) {
                const float a = in[(k + j * l1) * ido];
                const float b = in[(k + (p - j) * l1) * ido];
                const float sa = a + b;
                const float sb = a - b;
                sum += sa;
                for (int q = 1; q <= half; ++q) {
                    float c, s;
                    trig.get(j * q, c, s);
                    re(x, ido * q) += c * sa;
                    im(x, ido * q) -= s * sb;
                }
            }
            x[0] = sum;
        }
        for (int m = 1; 2 * m < ido; ++m) {
            const int w = 2 * (m - 1);
            const float t0r = re(y0, m);
            const float t0i = im(y0, m);
            // X_q accumulates C_q (cosine part) at frequency m + ido*q and
            // S_q (sine part) at the conjugate slot of X_{p-q}.
            for (int q = 1; q <= half; ++q) {
                re(x, m + ido * q) = t0r;
                im(x, m + ido * q) = t0i;
                re(x, ido - m + ido * (q - 1)) = 0.0f;
                im(x, ido - m + ido * (q - 1)) = 0.0f;
            }
            float sumr = t0r;
            float sumi = t0i;
            for (int j = 1; j <= half; ++j) {
                const float* ya = in + (k + j * l1) * ido;
                const float* yb = in + (k + (p - j) * l1) * ido;
                const float* wa_ = wa + (j - 1) * ido;
                const float* wb_ = wa + (p - j - 1) * ido;
                const float tar = wa_[w] * re(ya, m) + wa_[w + 1] * im(ya, m);
                const float tai = wa_[w] * im(ya, m) - wa_[w + 1] * re(ya, m);
                const float tbr = wb_[w] * re(yb, m) + wb_[w + 1] * im(yb, m);
                const float tbi = wb_[w] * im(yb, m) - wb_[w + 1] * re(yb, m);
                const float ar = tar + tbr, ai = tai + tbi;
                const float br = tar - tbr, bi = tai - tbi;
                sumr += ar;
                sumi += ai;
                for (int q = 1; q <= half; ++q) {
                    float c, s;
                    trig.get(j * q, c, s);
                    re(x, m + ido * q) += c * ar;
                    im(x, m + ido * q) += c * ai;
                    re(x, ido - m + ido * (q - 1)) += s * br;
                    im(x, ido - m + ido * (q - 1)) += s * bi;
                }
            }
            re(x, m) = sumr;
            im(x, m) = sumi;
            for (int q = 1; q <= half; ++q) {
                const float cr = re(x, m + ido * q);
                const float ci = im(x, m + ido * q);
                const float sr = re(x, ido - m + ido * (q - 1));
                const float si = im(x, ido - m + ido * (q - 1));
                // X_q = C - i*S; the slot below holds conj(X_{p-q}) = conj(C + i*S).
                re(x, m + ido * q) = cr + si;
                im(x, m + ido * q) = ci - sr;
                re(x, ido - m + ido * (q - 1)) = cr - si;
                im(x, ido - m + ido * (q - 1)) = -(ci + sr);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Backward passes

void realfft_backward_pass2(int ido, int l1, const float* in, float* out, const float* wa) {
    const int L = 2 * ido;
    for (int k = 0; k < l1; ++k) {
        const float* x = in + k * L;
        float* y0 = out + k * ido;
        float* y1 = out + (k + l1) * ido;
        y0[0] = x[0] + x[L - 1];
        y1[0] = x[0] - x[L - 1];
        forEachFrequency(ido, [&](auto lane, int m) {
            typedef decltype(lane) C;
            const C x0 = C::load(at(x, m));
            const C x1 = conj(C::loadRev(at(x, ido - m)));
            (x0 + x1).store(at(y0, m));
            twiddleB(tw(wa, m), x0 - x1).store(at(y1, m));
        });
        if (ido % 2 == 0) {
            y0[ido - 1] = 2.0f * x[ido - 1];
            y1[ido - 1] = -2.0f * x[ido];
        }
    }
}

namespace {
// The radix-5 backward butterfly on a one-sample block (real outputs): x is
// the half-complex spectrum of five points, y the five samples.
template <typename S>
inline void backwardButterfly5Real(const S* x, S* y) {
    const S r0 = x[0], r1 = 2.0f * x[1], i1 = 2.0f * x[2], r2 = 2.0f * x[3], i2 = 2.0f * x[4];
    const S c1 = r0 + kCos5a * r1 + kCos5b * r2, c2 = r0 + kCos5b * r1 + kCos5a * r2;
    const S s1 = kSin5a * i1 + kSin5b * i2, s2 = kSin5b * i1 - kSin5a * i2;
    y[0] = r0 + r1 + r2;
    y[1] = c1 - s1;
    y[4] = c1 + s1;
    y[2] = c2 - s2;
    y[3] = c2 + s2;
}
}  // namespace

namespace {
// One block of the radix-3 and radix-4 backward passes: x is the input block
// (3*ido or 4*ido entries), y0 .. the output blocks, over floats or over F4.
template <typename S>
inline void backwardBlock3(int ido, const S* x, S* y0, S* y1, S* y2, const float* wa1, const float* wa2) {
    const float taur = -0.5f;
    const float taui = 0.8660254f;
    {
        const S r0 = x[0];
        const S pr = 2.0f * re(x, ido);
        const S pi = 2.0f * im(x, ido);
        const S c = r0 + taur * pr;
        y0[0] = r0 + pr;
        y1[0] = c - taui * pi;
        y2[0] = c + taui * pi;
    }
    eachFrequency(x, ido, [&](auto lane, int m) {
        typedef decltype(lane) C;
        const C x0 = C::load(at(x, m));
        const C x1 = C::load(at(x, m + ido));
        const C x2 = conj(C::loadRev(at(x, ido - m)));
        const C u = x1 + x2;
        const C v = taui * (x1 - x2);
        const C c = x0 + taur * u;
        (x0 + u).store(at(y0, m));
        // T1 = C + i*taui*V, T2 = C - i*taui*V
        twiddleB(tw(wa1, m), c + mulI(v)).store(at(y1, m));
        twiddleB(tw(wa2, m), c + mulNegI(v)).store(at(y2, m));
    });
}

template <typename S>
inline void backwardBlock4(int ido, const S* x, S* y0, S* y1, S* y2, S* y3, const float* wa1, const float* wa2,
                    const float* wa3) {
    const float sqrt2 = 1.4142135f;
    const int L = 4 * ido;
    {
        const S a = x[0] + x[L - 1];
        const S b = x[0] - x[L - 1];
        const S p2 = 2.0f * x[2 * ido - 1];
        const S r2 = 2.0f * x[2 * ido];
        y0[0] = a + p2;
        y2[0] = a - p2;
        y1[0] = b - r2;
        y3[0] = b + r2;
    }
    eachFrequency(x, ido, [&](auto lane, int m) {
        typedef decltype(lane) C;
        const C x0 = C::load(at(x, m));
        const C x1 = C::load(at(x, m + ido));
        const C x2 = conj(C::loadRev(at(x, 2 * ido - m)));
        const C x3 = conj(C::loadRev(at(x, ido - m)));
        const C a = x0 + x2, b = x0 - x2, c = x1 + x3, d = x1 - x3;
        // T0 = a + c, T1 = b + i*d, T2 = a - c, T3 = b - i*d
        (a + c).store(at(y0, m));
        twiddleB(tw(wa1, m), b + mulI(d)).store(at(y1, m));
        twiddleB(tw(wa2, m), a - c).store(at(y2, m));
        twiddleB(tw(wa3, m), b + mulNegI(d)).store(at(y3, m));
    });
    if (ido % 2 == 0) {
        const S u0 = x[ido - 1], v0 = x[ido];
        const S u1 = x[3 * ido - 1], v1 = x[3 * ido];
        const S du = u0 - u1;
        const S sv = v0 + v1;
        y0[ido - 1] = 2.0f * (u0 + u1);
        y2[ido - 1] = 2.0f * (v1 - v0);
        y1[ido - 1] = sqrt2 * (du - sv);
        y3[ido - 1] = -sqrt2 * (du + sv);
    }
}
}  // namespace

void realfft_backward_pass3(int ido, int l1, const float* in, float* out, const float* wa) {
    const int L = 3 * ido;
    const float* wa1 = wa;
    const float* wa2 = wa + ido;
    for (int k = 0; k < l1; ++k) {
        backwardBlock3(ido, in + k * L, out + k * ido, out + (k + l1) * ido, out + (k + 2 * l1) * ido, wa1, wa2);
    }
}

void realfft_backward_pass4(int ido, int l1, const float* in, float* out, const float* wa) {
    const int L = 4 * ido;
    const float* wa1 = wa;
    const float* wa2 = wa + ido;
    const float* wa3 = wa + 2 * ido;
    for (int k = 0; k < l1; ++k) {
        backwardBlock4(ido, in + k * L, out + k * ido, out + (k + l1) * ido, out + (k + 2 * l1) * ido,
                       out + (k + 3 * l1) * ido, wa1, wa2, wa3);
    }
}

void realfft_backward_pass5(int ido, int l1, const float* in, float* out, const float* wa) {
    const int L = 5 * ido;
    const float* wa1 = wa;
    const float* wa2 = wa + ido;
    const float* wa3 = wa + 2 * ido;
    const float* wa4 = wa + 3 * ido;
    if (ido == 1) {
        // The mirror of the forward case: four k at a time, inputs transposed.
        int k = 0;
#if KIV_FFT_SSE2
        for (; k + 4 <= l1; k += 4) {
            F4 x[5], y[5];
            loadInterleaved5(in + 5 * k, x);
            backwardButterfly5Real(x, y);
            for (int j = 0; j < 5; ++j) y[j].store(out + k + j * l1);
        }
#endif
        for (; k < l1; ++k) {
            float y[5];
            backwardButterfly5Real(in + 5 * k, y);
            for (int j = 0; j < 5; ++j) out[k + j * l1] = y[j];
        }
        return;
    }
    for (int k = 0; k < l1; ++k) {
        const float* x = in + k * L;
        float* y0 = out + k * ido;
        float* y1 = out + (k + l1) * ido;
        float* y2 = out + (k + 2 * l1) * ido;
        float* y3 = out + (k + 3 * l1) * ido;
        float* y4 = out + (k + 4 * l1) * ido;
        {
            // m = 0: the one-sample butterfly on the real parts.
            const float spectrum[5] = {x[0], re(x, ido), im(x, ido), re(x, 2 * ido), im(x, 2 * ido)};
            float samples[5];
            backwardButterfly5Real(spectrum, samples);
            y0[0] = samples[0];
            y1[0] = samples[1];
            y2[0] = samples[2];
            y3[0] = samples[3];
            y4[0] = samples[4];
        }
        forEachFrequency(ido, [&](auto lane, int m) {
            typedef decltype(lane) C;
            const Radix5<C> r = radix5(C::load(at(x, m)), C::load(at(x, m + ido)), C::load(at(x, m + 2 * ido)),
                                       conj(C::loadRev(at(x, 2 * ido - m))), conj(C::loadRev(at(x, ido - m))));
            r.sum.store(at(y0, m));
            // T_q = C_q + i*S_q, T_(p-q) = C_q - i*S_q
            twiddleB(tw(wa1, m), r.c1 + mulI(r.s1)).store(at(y1, m));
            twiddleB(tw(wa4, m), r.c1 + mulNegI(r.s1)).store(at(y4, m));
            twiddleB(tw(wa2, m), r.c2 + mulI(r.s2)).store(at(y2, m));
            twiddleB(tw(wa3, m), r.c2 + mulNegI(r.s2)).store(at(y3, m));
        });
    }
}

namespace {
#if KIV_FFT_SSE2
template <int P, typename S>
inline void backwardBlock(int ido, const S* x, S* y, const float* wa) {
    if (P == 3) {
        backwardBlock3(ido, x, y, y + ido, y + 2 * ido, wa, wa + ido);
    } else {
        backwardBlock4(ido, x, y, y + ido, y + 2 * ido, y + 3 * ido, wa, wa + ido, wa + 2 * ido);
    }
}

// The last backward passes run four k side by side in the vector lanes, one
// k per lane: the radix-5 pass on single samples and the radix-3 and radix-4
// passes before it, down to blocks of 45 to 80 (the factors Ps, the last
// pass's last). Each pass leaves its output blocks in the very lane layout
// the next one takes (the blocks k + j*l1 of four neighbouring k are again
// neighbours), so only the first input goes through a transpose and the
// samples are stored straight away: the same operations as the separate
// passes, fewer trips through memory and all four lanes busy on the short
// blocks.
template <int... Ps>
struct LaneChain;

template <>
struct LaneChain<5> {
    // x: the lanes of the one-sample spectra k .. k+3; l1 is this pass's.
    static void run(const F4* x, int k, int l1, float* out, const float*) {
        F4 samples[5];
        backwardButterfly5Real(x, samples);
        for (int q = 0; q < 5; ++q) {
            samples[q].store(out + k + q * l1);
        }
    }
};

template <int P, int... Rest>
struct LaneChain<P, Rest...> {
    static const int kIdo = (Rest * ...);
    static void run(const F4* x, int k, int l1, float* out, const float* wa) {
        F4 y[P * kIdo];
        backwardBlock<P>(kIdo, x, y, wa);
        for (int j = 0; j < P; ++j) {
            LaneChain<Rest...>::run(y + j * kIdo, k + j * l1, P * l1, out, wa + (P - 1) * kIdo);
        }
    }
};

// l1 is the first chained pass's (a multiple of 4), wa its twiddles.
template <int... Ps>
void backwardLanePasses(int l1, const float* in, float* out, const float* wa) {
    const int L = (Ps * ...);
    for (int k = 0; k < l1; k += 4) {
        F4 x[L];
        loadColumns(in + k * L, L, L, x);
        LaneChain<Ps...>::run(x, k, l1, out, wa);
    }
}

// The forward passes of the same tails, the other way round: the radix-5
// pass reads the samples of four neighbouring k straight into lanes, each
// pass hands its output blocks in lanes to the next, and only the last
// output goes through a transpose.
template <int... Ps>
struct ForwardLaneChain;

template <>
struct ForwardLaneChain<5> {
    // x gets the lanes of the spectra k .. k+3 (five entries); l1 is this
    // pass's.
    static void run(int k, int l1, const float* in, float scale, F4* x, const float*) {
        forwardButterfly5Real(scale * F4::load(in + k), scale * F4::load(in + k + l1), scale * F4::load(in + k + 2 * l1),
                              scale * F4::load(in + k + 3 * l1), scale * F4::load(in + k + 4 * l1), x);
    }
};

template <int P, int... Rest>
struct ForwardLaneChain<P, Rest...> {
    static const int kIdo = (Rest * ...);
    static void run(int k, int l1, const float* in, float scale, F4* x, const float* wa) {
        F4 y[P * kIdo];
        for (int j = 0; j < P; ++j) {
            ForwardLaneChain<Rest...>::run(k + j * l1, P * l1, in, scale, y + j * kIdo, wa + (P - 1) * kIdo);
        }
        if (P == 3) {
            forwardBlock3(kIdo, y, y + kIdo, y + 2 * kIdo, x, wa, wa + kIdo);
        } else {
            forwardBlock4(kIdo, y, y + kIdo, y + 2 * kIdo, y + 3 * kIdo, x, wa, wa + kIdo, wa + 2 * kIdo);
        }
    }
};

// l1 and wa are the last chained pass's (l1 a multiple of 4).
template <int... Ps>
void forwardLanePasses(int l1, const float* in, float scale, float* out, const float* wa) {
    const int L = (Ps * ...);
    for (int k = 0; k < l1; k += 4) {
        F4 x[L];
        ForwardLaneChain<Ps...>::run(k, l1, in, scale, x, wa);
        storeColumns(x, L, out + k * L, L);
    }
}
#endif

// The factor-list tails run in the lanes, longest first.
const FftLaneTail kLaneTails[] = {
#if KIV_FFT_SSE2
    {4, 320, {4, 4, 4, 5}, backwardLanePasses<4, 4, 4, 5>, forwardLanePasses<4, 4, 4, 5>},
    {4, 240, {4, 4, 3, 5}, backwardLanePasses<4, 4, 3, 5>, forwardLanePasses<4, 4, 3, 5>},
    {4, 180, {4, 3, 3, 5}, backwardLanePasses<4, 3, 3, 5>, forwardLanePasses<4, 3, 3, 5>},
    {3, 80, {4, 4, 5}, backwardLanePasses<4, 4, 5>, forwardLanePasses<4, 4, 5>},
    {3, 60, {4, 3, 5}, backwardLanePasses<4, 3, 5>, forwardLanePasses<4, 3, 5>},
    {3, 45, {3, 3, 5}, backwardLanePasses<3, 3, 5>, forwardLanePasses<3, 3, 5>},
    {2, 20, {4, 5}, backwardLanePasses<4, 5>, forwardLanePasses<4, 5>},
    {2, 15, {3, 5}, backwardLanePasses<3, 5>, forwardLanePasses<3, 5>},
#endif
    {0, 1, {0}, nullptr, nullptr},
};

// The tail of n's factor list that both drivers run in the lanes (four
// blocks at a time, so the l1 of its first factor in list order, n over the
// tail's product, must be a multiple of 4), or null. A table chooses once,
// when it is made.
const FftLaneTail* laneTail(int n, const int32_t* factors) {
    const int count = factors[1];
    if (count < 2 || factors[1 + count] != 5) {
        return nullptr;
    }
    for (const FftLaneTail& tail : kLaneTails) {
        if (tail.count == 0 || tail.count > count || (n / tail.product) % 4 != 0) {
            continue;
        }
        bool match = true;
        for (int i = 0; i < tail.count - 1; ++i) {
            match = match && factors[2 + count - tail.count + i] == tail.factors[i];
        }
        if (match) {
            return &tail;
        }
    }
    return nullptr;
}
}  // namespace

void realfft_backward_pass_any(int ido, int p, int l1, const float* in, float* out, const float* wa) {
    const RadixTrig trig(p);
    const int L = p * ido;
    const int half = (p - 1) / 2;
    for (int k = 0; k < l1; ++k) {
        const float* x = in + k * L;
        // m = 0: real outputs.
        {
            const float r0 = x[0];
            float sum = r0;
            for (int q = 1; q <= half; ++q) {
                sum += 2.0f * re(x, ido * q);
            }
            out[k * ido] = sum;
            for (int j = 1; j <= half; ++j) {
                float cr = 0.0f;
                float si = 0.0f;
                for (int q = 1; q <= half; ++q) {
                    float c, s;
                    trig.get(j * q, c, s);
                    cr += c * re(x, ido * q);
                    si += s * im(x, ido * q);
                }
                out[(k + j * l1) * ido] = r0 + 2.0f * (cr - si);
                out[(k + (p - j) * l1) * ido] = r0 + 2.0f * (cr + si);
            }
        }
        for (int m = 1; 2 * m < ido; ++m) {
            const int w = 2 * (m - 1);
            const float x0r = re(x, m), x0i = im(x, m);
            float sumr = x0r;
            float sumi = x0i;
            for (int q = 1; q <= half; ++q) {
                sumr += re(x, m + ido * q) + re(x, ido - m + ido * (q - 1));
                sumi += im(x, m + ido * q) - im(x, ido - m + ido * (q - 1));
            }
            float* y0 = out + k * ido;
            re(y0, m) = sumr;
            im(y0, m) = sumi;
            for (int j = 1; j <= half; ++j) {
                // T_j = X0 + CU + i*SV, T_{p-j} = X0 + CU - i*SV
                float cur = 0.0f, cui = 0.0f, svr = 0.0f, svi = 0.0f;
                for (int q = 1; q <= half; ++q) {
                    const float xar = re(x, m + ido * q), xai = im(x, m + ido * q);
                    const float xbr = re(x, ido - m + ido * (q - 1)), xbi = -im(x, ido - m + ido * (q - 1));
                    float c, s;
                    trig.get(j * q, c, s);
                    cur += c * (xar + xbr);
                    cui += c * (xai + xbi);
                    svr += s * (xar - xbr);
                    svi += s * (xai - xbi);
                }
                const float tar = x0r + cur - svi, tai = x0i + cui + svr;
                const float tbr = x0r + cur + svi, tbi = x0i + cui - svr;
                const float* wj = wa + (j - 1) * ido;
                const float* wk = wa + (p - j - 1) * ido;
                float* ya = out + (k + j * l1) * ido;
                float* yb = out + (k + (p - j) * l1) * ido;
                re(ya, m) = wj[w] * tar - wj[w + 1] * tai;
                im(ya, m) = wj[w] * tai + wj[w + 1] * tar;
                re(yb, m) = wk[w] * tbr - wk[w + 1] * tbi;
                im(yb, m) = wk[w] * tbi + wk[w + 1] * tbr;
            }
        }
    }
}

}  // namespace KivVoice
