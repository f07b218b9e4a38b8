// The real FFT as the module had it before its radix-3/5 passes and vector
// lanes: scalar radix-2 and radix-4 passes, the backward radix-3 pass, and the
// general odd pass (still the module's, for factors above 5) for every other
// factor. Kept only so that the speed bench can time the transform against
// it in the same run; it uses the module's tables (the layout never changed).
#include "dsp/echo/FftBaseline.h"

#include <cstring>

namespace kivbench {
namespace fft_baseline {

using KivVoice::realfft_backward_pass_any;
using KivVoice::realfft_forward_pass_any;

namespace {

// A packed spectrum holds the real bin 0, then the real and imaginary parts of bins 1, 2 and so
// on, and for an even length the real middle bin last. Bin 3 thus lies at indices 5 and 6. k must
// be at least 1, since re(block, 0) would read block[-1].
inline float& re(float* block, int k) { return block[2 * k - 1]; }
inline float& im(float* block, int k) { return block[2 * k]; }
inline float re(const float* block, int k) { return block[2 * k - 1]; }
inline float im(const float* block, int k) { return block[2 * k]; }

// cos/sin(2*pi*t/p) for the odd-radix passes; a table on the stack for the

void realfft_forward_pass2(int ido, int l1, const float* in, float* out, const float* wa);
void realfft_forward_pass4(int ido, int l1, const float* in, float* out, const float* wa);
void realfft_backward_pass2(int ido, int l1, const float* in, float* out, const float* wa);
void realfft_backward_pass3(int ido, int l1, const float* in, float* out, const float* wa);
void realfft_backward_pass4(int ido, int l1, const float* in, float* out, const float* wa);

// Joins short spectra into longer ones, taking the factors from last to first; their product must
// be n, so that l2 is divided down to 1. ido is the length of the spectra a pass reads. For n = 8
// with factors 4 and 2, the radix-2 pass runs first with l1 = 4 and ido = 1, then the radix-4 pass
// with l1 = 1 and ido = 2.
void realfft_forward(int n, float* data, float* scratch, const float* twiddles, const int32_t* factors) {
    const int count = factors[1];
    float* in = data;
    float* out = scratch;
    int l2 = n;
    // The twiddles lie in factor order, (p - 1) * ido floats per factor and n - 1 in all, so this
    // walk starts at the end and steps back before each pass. For n = 8 with factors 4 and 2 the
    // offset goes from 7 to 6 for the 2, then to 0 for the 4.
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
        } else {
            realfft_forward_pass_any(ido, p, l1, in, out, wa);
        }
        // A pass writes its results to other positions than it reads from, so it needs two
        // buffers. After the swap, in points at the newest result.
        float* t = in;
        in = out;
        out = t;
        l2 = l1;
    }
    // An odd number of passes leaves the result in scratch, an even number leaves it in data
    // already.
    if (in != data) {
        std::memcpy(data, in, static_cast<size_t>(n) * sizeof(float));
    }
}

// Splits the spectrum back into n real values, undoing the forward passes in reverse order, so
// factors and twiddles are walked from the front. Nothing is divided out here: a forward and a
// backward run together multiply the data by n.
void realfft_backward(int n, float* data, float* scratch, const float* twiddles, const int32_t* factors) {
    const int count = factors[1];
    float* in = data;
    float* out = scratch;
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
        } else {
            realfft_backward_pass_any(ido, p, l1, in, out, wa);
        }
        float* t = in;
        in = out;
        out = t;
        offset += (p - 1) * ido;
        l1 = l2;
    }
    if (in != data) {
        std::memcpy(data, in, static_cast<size_t>(n) * sizeof(float));
    }
}


// Joins two spectra of length ido, stored l1 blocks apart, into one of length 2 * ido. With ido =
// 1 only the first two sums are made: 3 and 1 become 4 and 2.
void realfft_forward_pass2(int ido, int l1, const float* in, float* out, const float* wa) {
    const int L = 2 * ido;
    for (int k = 0; k < l1; ++k) {
        const float* y0 = in + k * ido;
        const float* y1 = in + (k + l1) * ido;
        float* x = out + k * L;
        x[0] = y0[0] + y1[0];
        x[L - 1] = y0[0] - y1[0];
        // Bins strictly below the middle; an odd ido is covered completely, an even one leaves its
        // middle bin to the step after the loop. ido = 5 runs m = 1 and 2, ido = 4 only m = 1.
        for (int m = 1; 2 * m < ido; ++m) {
            const float c = wa[2 * (m - 1)];
            const float s = wa[2 * (m - 1) + 1];
            // Multiplies by the conjugate twiddle c - i*s; the backward pass multiplies by c +
            // i*s.
            const float t1r = c * re(y1, m) + s * im(y1, m);
            const float t1i = c * im(y1, m) - s * re(y1, m);
            const float t0r = re(y0, m);
            const float t0i = im(y0, m);
            re(x, m) = t0r + t1r;
            im(x, m) = t0i + t1i;
            // The difference belongs to bin m + ido, which lies past the half that is stored. It
            // goes to its mirror bin ido - m as the conjugate, hence t1i - t0i.
            re(x, ido - m) = t0r - t1r;
            im(x, ido - m) = t1i - t0i;
        }
        if (ido % 2 == 0) {
            // At the middle bin the twiddle is -i and both inputs are real, so y0 becomes the real
            // part and -y1 the imaginary part.
            x[ido - 1] = y0[ido - 1];
            x[ido] = -y1[ido - 1];
        }
    }
}

// Joins four spectra, with three twiddle tables of ido floats in a row. For ido = 1 the values 1,
// 2, 3, 4 give a = 4, b = -2, c = 6, d = -2 and the output 10, -2, 2, -2, that is bin 0, bin 1 as
// -2 + 2i, and bin 2.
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
            // X2 and X3 belong to bins m + 2 * ido and m + 3 * ido, past the stored half, so their
            // conjugates go to the mirror bins. With ido = 5 and m = 1, bins 11 and 16 of 20 are
            // stored as 9 and 4.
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


// Undoes the forward radix-2 pass but for a factor of 2: 4 and 2 come back as 6 and 2, twice 3 and
// 1.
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
            // The upper bin was stored as the conjugate at its mirror place, so its imaginary part
            // is negated on reading.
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

// Splits one spectrum into three. There is no step for a middle bin, so ido must be odd: ido is
// the product of the factors after this one, and no even factor may follow a 3 in the list.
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
            // Bins ido and 2 * ido are conjugates and only the first is stored; doubling it counts
            // both.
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

// Undoes the forward radix-4 pass but for a factor of 4: with ido = 1, the spectrum 10, -2, 2, -2
// gives a = 8, b = 12, p2 = -4, r2 = 4 and so 4, 8, 12, 16.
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
            // Bins ido / 2 and 3 * ido / 2 hold what the forward pass made of four real middle
            // entries. Their sums and differences separate the four again, each times 4 like the
            // rest of the pass.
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


}  // namespace

// The scale of 1 / n is applied here and not in inverse, so that the two in turn give back the
// input. The work area holds n floats of scratch followed by the twiddles; calls on the same table
// overwrite the same scratch and must not overlap in time.
void forward(KivVoice::FftTable* table, const float* in, float* out) {
    const int n = table->size;
    const float scale = static_cast<float>(1.0 / n);
    for (int i = 0; i < n; ++i) out[i] = in[i] * scale;
    if (n != 1) realfft_forward(n, out, table->workArea, table->workArea + n, table->factors);
}

// Copies first because the passes overwrite their data buffer, which keeps in unchanged. For n = 1
// the copy is already the result.
void inverse(KivVoice::FftTable* table, const float* in, float* out) {
    const int n = table->size;
    std::memcpy(out, in, static_cast<size_t>(n) * sizeof(float));
    if (n != 1) realfft_backward(n, out, table->workArea, table->workArea + n, table->factors);
}

}  // namespace fft_baseline
}  // namespace kivbench
