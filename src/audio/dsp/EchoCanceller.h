// Acoustic echo canceller: a multidelay block frequency-domain adaptive filter
// with a background weight set that adapts every frame and a foreground set
// that produces the output. Two-path statistics decide when the background is
// adopted and when it falls back; the per-bin step follows the estimated echo
// leak; a divergence watch resets the state when the filter misbehaves.
//
// A frame has N samples per channel; microphone and speaker channels are
// interleaved sample by sample. Plain functions over a state record; one
// caller at a time (the record's FFT table has a scratch area).
//
// The record is laid out field by field (52 fields, each 4 bytes in a saved
// image) so that a snapshot can carry it: keep the order.
#pragma once

#include <cstdint>

#include "audio/dsp/Fft.h"

namespace KivVoice {

// The pre-emphasis coefficient of every canceller, and the pole radius of
// the DC notch it runs at a sample rate (set with ECHO_SET_SAMPLING_RATE).
const float kEchoEmphasis = 0.9f;
float speex_echo_notch_radius(int sampleRate);

// Control requests of speex_echo_ctl.
enum : int {
    ECHO_SET_SAMPLING_RATE = 24,  // int sample rate in Hz, > 0
};

struct SpeexEchoCancellerState {
    int32_t frameSize;            // 1  N
    int32_t windowSize;           // 2  W = 2N
    int32_t blockCount;           // 3  M
    int32_t frameCount;           // 4
    int32_t isAdapted;            // 5
    int32_t clippedSamples;       // 6
    int32_t divergence;           // 7
    int32_t micCount;             // 8
    int32_t speakerCount;         // 9
    int32_t sampleRate;           // 10
    float spectrumSmoothing;      // 11
    float correlationRate;        // 12
    float correlationRateMax;     // 13
    float adaptationSum;          // 14
    float leak;                   // 15
    float* errorBuffer;           // 16 Nmic*W
    float* farBuffer;             // 17 Nspk*W
    float* farSpectra;            // 18 (M+1)*Nspk*W, block j speaker k at (j*Nspk+k)*W
    float* micFrame;              // 19 Nmic*N
    float* echoBuffer;            // 20 Nmic*W
    float* echoHistory;           // 21 Nmic*W (first W used)
    float* echoSpectrum;          // 22 Nmic*W
    float* errorSpectrum;         // 23 Nmic*W
    float* gradient;              // 24 W
    float* backgroundWeights;     // 25 Nmic*M*Nspk*W, (c,j,k) at ((c*M+j)*Nspk+k)*W
    float* foregroundWeights;     // 26 same layout
    float diffMeanFast;           // 27
    float diffMeanSlow;           // 28
    float diffVarFast;            // 29
    float diffVarSlow;            // 30
    float* farPower;              // 31 N+1
    float* stepScale;             // 32 N+1
    float* weightScratch;         // 33 W
    float* errorPower;            // 34 N+1
    float* echoPower;             // 35 N+1
    float* farPowerFrame;         // 36 N+1
    float* errorPowerSmooth;      // 37 N+1
    float* echoPowerSmooth;       // 38 N+1
    float leakNumerator;          // 39
    float leakDenominator;        // 40
    float* window;                // 41 W
    float* blockShare;            // 42 M
    FftTable* fftTable;           // 43 length W
    float* farEmphasisMemory;     // 44 Nspk
    float* micEmphasisMemory;     // 45 Nmic
    float* outEmphasisMemory;     // 46 Nmic
    float emphasis;               // 47
    float notchRadius;            // 48
    float* notchState;            // 49 2*Nmic
    int16_t* playbackRing;        // 50 3*Nspk*N
    int32_t playbackRingPos;      // 51
    int32_t playbackRingStarted;  // 52
    // Not part of the record image: the allocation that farSpectra slides
    // down over, one block of Nspk*W floats per frame, so that aging the
    // spectra moves nothing; only when it reaches the start are the newest M
    // blocks moved back up once (every farSpectraSlack frames).
    float* farSpectraStore;       // (M+1+slack)*Nspk*W
    int32_t farSpectraSlack;      // blocks of the store below farSpectra
};

// Makes a canceller for frames of N samples and a filter of filterLength
// samples (M = ceil(filterLength / N) blocks). Null for N < 2, a filter
// length below 1, channel counts below 1, sizes that do not fit, or when
// memory runs out. The sample rate starts at 8000 Hz.
SpeexEchoCancellerState* speex_echo_create(int frameSize, int filterLength, int micCount, int speakerCount);
// Frees everything; null is accepted.
void speex_echo_destroy(SpeexEchoCancellerState* state);
// Control entry: 0 on success, -1 for a null state or value, an unknown
// request or a sample rate that is not positive.
int speex_echo_ctl(SpeexEchoCancellerState* state, int request, void* value);
// Cancels one frame: mic Nmic*N, far Nspk*N, out Nmic*N samples, interleaved;
// `out` must not alias the inputs.
void speex_echo_cancel_frame(SpeexEchoCancellerState* state, const int16_t* mic, const int16_t* far, int16_t* out);
// Residual-echo power per bin (N+1 values) for the last frame.
void speex_echo_residual(SpeexEchoCancellerState* state, float* residual);
// Returns the adaptive state to its start.
void speex_echo_reset(SpeexEchoCancellerState* state);

}  // namespace KivVoice
