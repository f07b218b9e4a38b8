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

#include "audio/dsp/Fft.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace KivVoice {

namespace {

const float kTwoPi = 6.28318530717958647692f;

// Half-complex access inside one block: frequency K >= 1 lives at 2K-1, 2K.
inline float& re(float* block, int k) { return block[2 * k - 1]; }
inline float& im(float* block, int k) { return block[2 * k]; }
inline float re(const float* block, int k) { return block[2 * k - 1]; }
inline float im(const float* block, int k) { return block[2 * k]; }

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

float* forwardPasses(int n, float* first, float* second, const float* twiddles, const int32_t* factors);
float* backwardPasses(int n, float* first, float* second, const float* twiddles, const int32_t* factors);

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
    // With an odd number of passes the scaled input starts in the scratch, so
    // that the last pass writes `out` and nothing is copied at the end.
    float* start = (table->factors[1] % 2 == 1 && in != out) ? scratch : out;
    for (int i = 0; i < n; ++i) {
        start[i] = in[i] * scale;
    }
    float* result = forwardPasses(n, start, start == out ? scratch : out, twiddles, table->factors);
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
    // As forward: start where the last pass ends in `out`.
    float* start = (table->factors[1] % 2 == 1 && in != out) ? scratch : out;
    if (start != in) {
        std::memcpy(start, in, static_cast<size_t>(n) * sizeof(float));
    }
    float* result = backwardPasses(n, start, start == out ? scratch : out, twiddles, table->factors);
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

// The drivers proper: the passes alternate between `first` and `second`,
// starting from `first`; the result is the buffer the last pass wrote.
float* forwardPasses(int n, float* first, float* second, const float* twiddles, const int32_t* factors) {
    const int count = factors[1];
    float* in = first;
    float* out = second;
    int l2 = n;
    int offset = n - 1;
    for (int f = count - 1; f >= 0; --f) {
        const int p = factors[2 + f];
        const int l1 = l2 / p;
        const int ido = n / l2;
        offset -= (p - 1) * ido;
        const float* wa = twiddles + offset;
        if (p == 4) {
            realfft_forward_pass4(ido, l1, in, out, wa);
        } else if (p == 2) {
            realfft_forward_pass2(ido, l1, in, out, wa);
        } else if (p == 3) {
            realfft_forward_pass3(ido, l1, in, out, wa);
        } else if (p == 5) {
            realfft_forward_pass5(ido, l1, in, out, wa);
        } else {
            realfft_forward_pass_any(ido, p, l1, in, out, wa);
        }
        float* t = in;
        in = out;
        out = t;
        l2 = l1;
    }
    return in;
}

float* backwardPasses(int n, float* first, float* second, const float* twiddles, const int32_t* factors) {
    const int count = factors[1];
    float* in = first;
    float* out = second;
    int l1 = 1;
    int offset = 0;
    for (int f = 0; f < count; ++f) {
        const int p = factors[2 + f];
        const int l2 = l1 * p;
        const int ido = n / l2;
        const float* wa = twiddles + offset;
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
        float* t = in;
        in = out;
        out = t;
        offset += (p - 1) * ido;
        l1 = l2;
    }
    return in;
}

}  // namespace

void realfft_forward(int n, float* data, float* scratch, const float* twiddles, const int32_t* factors) {
    float* result = forwardPasses(n, data, scratch, twiddles, factors);
    if (result != data) {
        std::memcpy(data, result, static_cast<size_t>(n) * sizeof(float));
    }
}

void realfft_backward(int n, float* data, float* scratch, const float* twiddles, const int32_t* factors) {
    float* result = backwardPasses(n, data, scratch, twiddles, factors);
    if (result != data) {
        std::memcpy(data, result, static_cast<size_t>(n) * sizeof(float));
    }
}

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
        for (int m = 1; 2 * m < ido; ++m) {
            const float c = wa[2 * (m - 1)];
            const float s = wa[2 * (m - 1) + 1];
            const float t1r = c * re(y1, m) + s * im(y1, m);
            const float t1i = c * im(y1, m) - s * re(y1, m);
            const float t0r = re(y0, m);
            const float t0i = im(y0, m);
            re(x, m) = t0r + t1r;
            im(x, m) = t0i + t1i;
            re(x, ido - m) = t0r - t1r;
            im(x, ido - m) = t1i - t0i;
        }
        if (ido % 2 == 0) {
            x[ido - 1] = y0[ido - 1];
            x[ido] = -y1[ido - 1];
        }
    }
}

void realfft_forward_pass4(int ido, int l1, const float* in, float* out, const float* wa) {
    const float hsqt2 = 0.70710677f;
    const int L = 4 * ido;
    const float* wa1 = wa;
    const float* wa2 = wa + ido;
    const float* wa3 = wa + 2 * ido;
    for (int k = 0; k < l1; ++k) {
        const float* y0 = in + k * ido;
        const float* y1 = in + (k + l1) * ido;
        const float* y2 = in + (k + 2 * l1) * ido;
        const float* y3 = in + (k + 3 * l1) * ido;
        float* x = out + k * L;
        {
            const float a = y0[0] + y2[0];
            const float b = y0[0] - y2[0];
            const float c = y1[0] + y3[0];
            const float d = y1[0] - y3[0];
            x[0] = a + c;
            x[2 * ido - 1] = b;
            x[2 * ido] = -d;
            x[L - 1] = a - c;
        }
        for (int m = 1; 2 * m < ido; ++m) {
            const int w = 2 * (m - 1);
            const float t0r = re(y0, m);
            const float t0i = im(y0, m);
            const float t1r = wa1[w] * re(y1, m) + wa1[w + 1] * im(y1, m);
            const float t1i = wa1[w] * im(y1, m) - wa1[w + 1] * re(y1, m);
            const float t2r = wa2[w] * re(y2, m) + wa2[w + 1] * im(y2, m);
            const float t2i = wa2[w] * im(y2, m) - wa2[w + 1] * re(y2, m);
            const float t3r = wa3[w] * re(y3, m) + wa3[w + 1] * im(y3, m);
            const float t3i = wa3[w] * im(y3, m) - wa3[w + 1] * re(y3, m);
            const float ar = t0r + t2r, ai = t0i + t2i;
            const float br = t0r - t2r, bi = t0i - t2i;
            const float cr = t1r + t3r, ci = t1i + t3i;
            const float dr = t1r - t3r, di = t1i - t3i;
            // X0 = a + c, X1 = b - i*d, X2 = a - c, X3 = b + i*d
            re(x, m) = ar + cr;
            im(x, m) = ai + ci;
            re(x, m + ido) = br + di;
            im(x, m + ido) = bi - dr;
            re(x, 2 * ido - m) = ar - cr;
            im(x, 2 * ido - m) = ci - ai;
            re(x, ido - m) = br - di;
            im(x, ido - m) = -(bi + dr);
        }
        if (ido % 2 == 0) {
            // Nyquist entries of the sub-spectra: real, twiddled by w_8^j.
            const float v0 = y0[ido - 1];
            const float v1 = y1[ido - 1];
            const float v2 = y2[ido - 1];
            const float v3 = y3[ido - 1];
            const float dif = hsqt2 * (v1 - v3);
            const float sum = hsqt2 * (v1 + v3);
            x[ido - 1] = v0 + dif;
            x[ido] = -(v2 + sum);
            x[3 * ido - 1] = v0 - dif;
            x[3 * ido] = v2 - sum;
        }
    }
}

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

// (c - i*s) * (yr + i*yi): a forward twiddle.
inline void twiddleForward(const float* w, const float* y, int m, float& tr, float& ti) {
    const float c = w[2 * (m - 1)], s = w[2 * (m - 1) + 1];
    tr = c * re(y, m) + s * im(y, m);
    ti = c * im(y, m) - s * re(y, m);
}

// (c + i*s) * (tr + i*ti) into y: a backward twiddle.
inline void twiddleBackward(const float* w, float* y, int m, float tr, float ti) {
    const float c = w[2 * (m - 1)], s = w[2 * (m - 1) + 1];
    re(y, m) = c * tr - s * ti;
    im(y, m) = c * ti + s * tr;
}
}  // namespace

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
        const float* y0 = in + k * ido;
        const float* y1 = in + (k + l1) * ido;
        const float* y2 = in + (k + 2 * l1) * ido;
        float* x = out + k * L;
        {
            const float a = y1[0] + y2[0];
            x[0] = y0[0] + a;
            re(x, ido) = y0[0] + kCos3 * a;
            im(x, ido) = -(kSin3 * (y1[0] - y2[0]));
        }
        for (int m = 1; 2 * m < ido; ++m) {
            float t1r, t1i, t2r, t2i;
            twiddleForward(wa1, y1, m, t1r, t1i);
            twiddleForward(wa2, y2, m, t2r, t2i);
            const float t0r = re(y0, m), t0i = im(y0, m);
            const float ar = t1r + t2r, ai = t1i + t2i;
            const float sr = kSin3 * (t1r - t2r), si = kSin3 * (t1i - t2i);
            const float cr = t0r + kCos3 * ar, ci = t0i + kCos3 * ai;
            re(x, m) = t0r + ar;
            im(x, m) = t0i + ai;
            re(x, m + ido) = cr + si;
            im(x, m + ido) = ci - sr;
            re(x, ido - m) = cr - si;
            im(x, ido - m) = -(ci + sr);
        }
    }
}

void realfft_forward_pass5(int ido, int l1, const float* in, float* out, const float* wa) {
    const int L = 5 * ido;
    const float* wa1 = wa;
    const float* wa2 = wa + ido;
    const float* wa3 = wa + 2 * ido;
    const float* wa4 = wa + 3 * ido;
    if (ido == 1) {
        for (int k = 0; k < l1; ++k) {
            const float y0 = in[k], y1 = in[k + l1], y2 = in[k + 2 * l1], y3 = in[k + 3 * l1], y4 = in[k + 4 * l1];
            const float a1 = y1 + y4, b1 = y1 - y4, a2 = y2 + y3, b2 = y2 - y3;
            float* x = out + 5 * k;
            x[0] = y0 + a1 + a2;
            x[1] = y0 + kCos5a * a1 + kCos5b * a2;
            x[2] = -(kSin5a * b1 + kSin5b * b2);
            x[3] = y0 + kCos5b * a1 + kCos5a * a2;
            x[4] = -(kSin5b * b1 - kSin5a * b2);
        }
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
            const float a1 = y1[0] + y4[0], b1 = y1[0] - y4[0], a2 = y2[0] + y3[0], b2 = y2[0] - y3[0];
            x[0] = y0[0] + a1 + a2;
            re(x, ido) = y0[0] + kCos5a * a1 + kCos5b * a2;
            im(x, ido) = -(kSin5a * b1 + kSin5b * b2);
            re(x, 2 * ido) = y0[0] + kCos5b * a1 + kCos5a * a2;
            im(x, 2 * ido) = -(kSin5b * b1 - kSin5a * b2);
        }
        for (int m = 1; 2 * m < ido; ++m) {
            float t1r, t1i, t2r, t2i, t3r, t3i, t4r, t4i;
            twiddleForward(wa1, y1, m, t1r, t1i);
            twiddleForward(wa2, y2, m, t2r, t2i);
            twiddleForward(wa3, y3, m, t3r, t3i);
            twiddleForward(wa4, y4, m, t4r, t4i);
            const float t0r = re(y0, m), t0i = im(y0, m);
            const float a1r = t1r + t4r, a1i = t1i + t4i, b1r = t1r - t4r, b1i = t1i - t4i;
            const float a2r = t2r + t3r, a2i = t2i + t3i, b2r = t2r - t3r, b2i = t2i - t3i;
            const float c1r = t0r + kCos5a * a1r + kCos5b * a2r, c1i = t0i + kCos5a * a1i + kCos5b * a2i;
            const float c2r = t0r + kCos5b * a1r + kCos5a * a2r, c2i = t0i + kCos5b * a1i + kCos5a * a2i;
            const float s1r = kSin5a * b1r + kSin5b * b2r, s1i = kSin5a * b1i + kSin5b * b2i;
            const float s2r = kSin5b * b1r - kSin5a * b2r, s2i = kSin5b * b1i - kSin5a * b2i;
            re(x, m) = t0r + a1r + a2r;
            im(x, m) = t0i + a1i + a2i;
            re(x, m + ido) = c1r + s1i;
            im(x, m + ido) = c1i - s1r;
            re(x, m + 2 * ido) = c2r + s2i;
            im(x, m + 2 * ido) = c2i - s2r;
            re(x, ido - m) = c1r - s1i;
            im(x, ido - m) = -(c1i + s1r);
            re(x, 2 * ido - m) = c2r - s2i;
            im(x, 2 * ido - m) = -(c2i + s2r);
        }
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
        for (int m = 1; 2 * m < ido; ++m) {
            const float c = wa[2 * (m - 1)];
            const float s = wa[2 * (m - 1) + 1];
            const float x0r = re(x, m), x0i = im(x, m);
            const float x1r = re(x, ido - m), x1i = -im(x, ido - m);
            re(y0, m) = x0r + x1r;
            im(y0, m) = x0i + x1i;
            const float tr = x0r - x1r;
            const float ti = x0i - x1i;
            re(y1, m) = c * tr - s * ti;
            im(y1, m) = c * ti + s * tr;
        }
        if (ido % 2 == 0) {
            y0[ido - 1] = 2.0f * x[ido - 1];
            y1[ido - 1] = -2.0f * x[ido];
        }
    }
}

void realfft_backward_pass3(int ido, int l1, const float* in, float* out, const float* wa) {
    const float taur = -0.5f;
    const float taui = 0.8660254f;
    const int L = 3 * ido;
    const float* wa1 = wa;
    const float* wa2 = wa + ido;
    for (int k = 0; k < l1; ++k) {
        const float* x = in + k * L;
        float* y0 = out + k * ido;
        float* y1 = out + (k + l1) * ido;
        float* y2 = out + (k + 2 * l1) * ido;
        {
            const float r0 = x[0];
            const float pr = 2.0f * re(x, ido);
            const float pi = 2.0f * im(x, ido);
            const float c = r0 + taur * pr;
            y0[0] = r0 + pr;
            y1[0] = c - taui * pi;
            y2[0] = c + taui * pi;
        }
        for (int m = 1; 2 * m < ido; ++m) {
            const int w = 2 * (m - 1);
            const float x0r = re(x, m), x0i = im(x, m);
            const float x1r = re(x, m + ido), x1i = im(x, m + ido);
            const float x2r = re(x, ido - m), x2i = -im(x, ido - m);
            const float ur = x1r + x2r, ui = x1i + x2i;
            const float vr = x1r - x2r, vi = x1i - x2i;
            re(y0, m) = x0r + ur;
            im(y0, m) = x0i + ui;
            const float cr = x0r + taur * ur;
            const float ci = x0i + taur * ui;
            // T1 = C + i*taui*V, T2 = C - i*taui*V
            const float t1r = cr - taui * vi, t1i = ci + taui * vr;
            const float t2r = cr + taui * vi, t2i = ci - taui * vr;
            re(y1, m) = wa1[w] * t1r - wa1[w + 1] * t1i;
            im(y1, m) = wa1[w] * t1i + wa1[w + 1] * t1r;
            re(y2, m) = wa2[w] * t2r - wa2[w + 1] * t2i;
            im(y2, m) = wa2[w] * t2i + wa2[w + 1] * t2r;
        }
    }
}

void realfft_backward_pass4(int ido, int l1, const float* in, float* out, const float* wa) {
    const float sqrt2 = 1.4142135f;
    const int L = 4 * ido;
    const float* wa1 = wa;
    const float* wa2 = wa + ido;
    const float* wa3 = wa + 2 * ido;
    for (int k = 0; k < l1; ++k) {
        const float* x = in + k * L;
        float* y0 = out + k * ido;
        float* y1 = out + (k + l1) * ido;
        float* y2 = out + (k + 2 * l1) * ido;
        float* y3 = out + (k + 3 * l1) * ido;
        {
            const float a = x[0] + x[L - 1];
            const float b = x[0] - x[L - 1];
            const float p2 = 2.0f * x[2 * ido - 1];
            const float r2 = 2.0f * x[2 * ido];
            y0[0] = a + p2;
            y2[0] = a - p2;
            y1[0] = b - r2;
            y3[0] = b + r2;
        }
        for (int m = 1; 2 * m < ido; ++m) {
            const int w = 2 * (m - 1);
            const float x0r = re(x, m), x0i = im(x, m);
            const float x1r = re(x, m + ido), x1i = im(x, m + ido);
            const float x2r = re(x, 2 * ido - m), x2i = -im(x, 2 * ido - m);
            const float x3r = re(x, ido - m), x3i = -im(x, ido - m);
            const float ar = x0r + x2r, ai = x0i + x2i;
            const float br = x0r - x2r, bi = x0i - x2i;
            const float cr = x1r + x3r, ci = x1i + x3i;
            const float dr = x1r - x3r, di = x1i - x3i;
            // T0 = a + c, T1 = b + i*d, T2 = a - c, T3 = b - i*d
            re(y0, m) = ar + cr;
            im(y0, m) = ai + ci;
            const float t1r = br - di, t1i = bi + dr;
            const float t2r = ar - cr, t2i = ai - ci;
            const float t3r = br + di, t3i = bi - dr;
            re(y1, m) = wa1[w] * t1r - wa1[w + 1] * t1i;
            im(y1, m) = wa1[w] * t1i + wa1[w + 1] * t1r;
            re(y2, m) = wa2[w] * t2r - wa2[w + 1] * t2i;
            im(y2, m) = wa2[w] * t2i + wa2[w + 1] * t2r;
            re(y3, m) = wa3[w] * t3r - wa3[w + 1] * t3i;
            im(y3, m) = wa3[w] * t3i + wa3[w + 1] * t3r;
        }
        if (ido % 2 == 0) {
            const float u0 = x[ido - 1], v0 = x[ido];
            const float u1 = x[3 * ido - 1], v1 = x[3 * ido];
            const float du = u0 - u1;
            const float sv = v0 + v1;
            y0[ido - 1] = 2.0f * (u0 + u1);
            y2[ido - 1] = 2.0f * (v1 - v0);
            y1[ido - 1] = sqrt2 * (du - sv);
            y3[ido - 1] = -sqrt2 * (du + sv);
        }
    }
}

void realfft_backward_pass5(int ido, int l1, const float* in, float* out, const float* wa) {
    const int L = 5 * ido;
    const float* wa1 = wa;
    const float* wa2 = wa + ido;
    const float* wa3 = wa + 2 * ido;
    const float* wa4 = wa + 3 * ido;
    if (ido == 1) {
        for (int k = 0; k < l1; ++k) {
            const float* x = in + 5 * k;
            const float r0 = x[0], r1 = 2.0f * x[1], i1 = 2.0f * x[2], r2 = 2.0f * x[3], i2 = 2.0f * x[4];
            const float c1 = r0 + kCos5a * r1 + kCos5b * r2, c2 = r0 + kCos5b * r1 + kCos5a * r2;
            const float s1 = kSin5a * i1 + kSin5b * i2, s2 = kSin5b * i1 - kSin5a * i2;
            out[k] = r0 + r1 + r2;
            out[k + l1] = c1 - s1;
            out[k + 4 * l1] = c1 + s1;
            out[k + 2 * l1] = c2 - s2;
            out[k + 3 * l1] = c2 + s2;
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
            const float r0 = x[0];
            const float r1 = 2.0f * re(x, ido), i1 = 2.0f * im(x, ido);
            const float r2 = 2.0f * re(x, 2 * ido), i2 = 2.0f * im(x, 2 * ido);
            const float c1 = r0 + kCos5a * r1 + kCos5b * r2, c2 = r0 + kCos5b * r1 + kCos5a * r2;
            const float s1 = kSin5a * i1 + kSin5b * i2, s2 = kSin5b * i1 - kSin5a * i2;
            y0[0] = r0 + r1 + r2;
            y1[0] = c1 - s1;
            y4[0] = c1 + s1;
            y2[0] = c2 - s2;
            y3[0] = c2 + s2;
        }
        for (int m = 1; 2 * m < ido; ++m) {
            const float x0r = re(x, m), x0i = im(x, m);
            const float x1r = re(x, m + ido), x1i = im(x, m + ido);
            const float x2r = re(x, m + 2 * ido), x2i = im(x, m + 2 * ido);
            const float x4r = re(x, ido - m), x4i = -im(x, ido - m);
            const float x3r = re(x, 2 * ido - m), x3i = -im(x, 2 * ido - m);
            const float a1r = x1r + x4r, a1i = x1i + x4i, b1r = x1r - x4r, b1i = x1i - x4i;
            const float a2r = x2r + x3r, a2i = x2i + x3i, b2r = x2r - x3r, b2i = x2i - x3i;
            const float c1r = x0r + kCos5a * a1r + kCos5b * a2r, c1i = x0i + kCos5a * a1i + kCos5b * a2i;
            const float c2r = x0r + kCos5b * a1r + kCos5a * a2r, c2i = x0i + kCos5b * a1i + kCos5a * a2i;
            const float s1r = kSin5a * b1r + kSin5b * b2r, s1i = kSin5a * b1i + kSin5b * b2i;
            const float s2r = kSin5b * b1r - kSin5a * b2r, s2i = kSin5b * b1i - kSin5a * b2i;
            re(y0, m) = x0r + a1r + a2r;
            im(y0, m) = x0i + a1i + a2i;
            // T_q = C_q + i*S_q, T_(p-q) = C_q - i*S_q
            twiddleBackward(wa1, y1, m, c1r - s1i, c1i + s1r);
            twiddleBackward(wa4, y4, m, c1r + s1i, c1i - s1r);
            twiddleBackward(wa2, y2, m, c2r - s2i, c2i + s2r);
            twiddleBackward(wa3, y3, m, c2r + s2i, c2i - s2r);
        }
    }
}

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
