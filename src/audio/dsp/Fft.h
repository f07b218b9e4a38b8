// Single-precision real FFT of one length per table.
//
// A table carries the length, the factorisation, the twiddle factors and a
// scratch area, so a transform allocates nothing. The forward transform
// scales by 1/n, the inverse does not: inverse(forward(x)) == x.
//
// Spectrum layout (half-complex): entry 0 = R0; entries 2k-1, 2k = R_k, I_k
// for k = 1 .. (n-1)/2; for even n the last entry is R_{n/2}. After
// fft_forward, R_k + i*I_k = (1/n) * sum_j x_j * exp(-2*pi*i*j*k/n).
//
// A table is not read-only (every transform writes its scratch): one caller
// at a time.
#pragma once

#include <cstdint>

namespace KivVoice {

// The passes at the end of a factor list that the transforms run side by
// side in the vector lanes (defined with the transforms).
struct FftLaneTail;

struct FftTable {
    int32_t size;        // n
    float* workArea;     // 3n floats: [0, n) scratch, [n, 3n) twiddle region
    int32_t* factors;    // 32 ints: n, factor count, factors..., zeros
    // Chosen from the factors when the table is made (null: none); not part
    // of the saved table, whose factors must be the table's own.
    const FftLaneTail* laneTail;
};

enum : int {
    kFftFactorSlots = 32,
};

// Table lifecycle. fft_table_create returns null for n < 1 or when memory
// runs out; fft_table_destroy accepts null.
FftTable* fft_table_create(int n);
void fft_table_destroy(FftTable* table);

// Transforms of n floats. `in` and `out` should be different arrays; the same
// array works but writes a warning line to stderr.
void fft_forward(FftTable* table, const float* in, float* out);
void fft_inverse(FftTable* table, const float* in, float* out);

// Serialised table: little-endian int32 n, 3n float32 work area, 32 int32
// factors: 12n + 132 bytes. A null `out` only returns the size; a null table
// gives 0.
int fft_table_save(const FftTable* table, unsigned char* out);
// Overwrites the table in *slot from a saved block. On failure the table in
// the slot is destroyed and the slot set to null. Returns 1 on success.
int fft_table_restore(FftTable** slot, const unsigned char* block, int* used);
// Copies a saved block of the same length into `table`; 0 when it does not
// fit this table.
int realfft_table_copy(FftTable* table, const unsigned char* block, int* used);

// The transform engine behind the table.
void realfft_factorize(int n, float* twiddles, int32_t* factors);
void realfft_forward(int n, float* data, float* scratch, const float* twiddles, const int32_t* factors);
void realfft_backward(int n, float* data, float* scratch, const float* twiddles, const int32_t* factors);

// Radix passes. A forward pass combines, for each of l1 outputs, p half-complex
// spectra of length ido (input block k + l1*j, j < p) into one half-complex
// spectrum of length p*ido (output block k); a backward pass undoes it
// without the 1/p. `wa` points at the factor's twiddles: block j-1 (ido
// floats each) holds cos/sin pairs of the angle m*j*l1*2*pi/n, m >= 1.
void realfft_forward_pass2(int ido, int l1, const float* in, float* out, const float* wa);
void realfft_forward_pass3(int ido, int l1, const float* in, float* out, const float* wa);
void realfft_forward_pass4(int ido, int l1, const float* in, float* out, const float* wa);
void realfft_forward_pass5(int ido, int l1, const float* in, float* out, const float* wa);
void realfft_forward_pass_any(int ido, int p, int l1, const float* in, float* out, const float* wa);
void realfft_backward_pass2(int ido, int l1, const float* in, float* out, const float* wa);
void realfft_backward_pass3(int ido, int l1, const float* in, float* out, const float* wa);
void realfft_backward_pass4(int ido, int l1, const float* in, float* out, const float* wa);
void realfft_backward_pass5(int ido, int l1, const float* in, float* out, const float* wa);
void realfft_backward_pass_any(int ido, int p, int l1, const float* in, float* out, const float* wa);

}  // namespace KivVoice
