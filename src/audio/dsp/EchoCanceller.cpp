#include "audio/dsp/EchoCanceller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace KivVoice {

namespace {

typedef SpeexEchoCancellerState State;

// Energy of n samples, summed over neighbouring pairs (an odd n leaves the
// last sample out).
inline float energy(const float* x, int n) {
    float sum = 0.0f;
    for (int i = 0; i + 1 < n; i += 2) {
        sum += x[i] * x[i] + x[i + 1] * x[i + 1];
    }
    return sum;
}

inline float innerProduct(const float* x, const float* y, int n) {
    float sum = 0.0f;
    for (int i = 0; i + 1 < n; i += 2) {
        sum += x[i] * y[i] + x[i + 1] * y[i + 1];
    }
    return sum;
}

// acc += a * b, bin by bin, half-complex spectra of length W.
inline void accumulateProduct(const float* a, const float* b, float* acc, int W) {
    acc[0] += a[0] * b[0];
    for (int i = 1; i + 1 < W; i += 2) {
        acc[i] += a[i] * b[i] - a[i + 1] * b[i + 1];
        acc[i + 1] += a[i + 1] * b[i] + a[i] * b[i + 1];
    }
    acc[W - 1] += a[W - 1] * b[W - 1];
}

// acc += power spectrum of a half-complex spectrum of length W = 2N.
inline void accumulatePower(const float* spec, float* acc, int N) {
    acc[0] += spec[0] * spec[0];
    for (int b = 1; b < N; ++b) {
        acc[b] += spec[2 * b - 1] * spec[2 * b - 1] + spec[2 * b] * spec[2 * b];
    }
    acc[N] += spec[2 * N - 1] * spec[2 * N - 1];
}

inline int16_t toPcm(float t) {
    if (t < -32767.5f) return -32768;
    if (t > 32766.5f) return 32767;
    if (!(t == t)) return 0;  // NaN: the divergence watch silences the frame anyway
    return static_cast<int16_t>(std::floor(t + 0.5f));
}

void setRates(State* st, int rate) {
    st->sampleRate = rate;
    const float r = static_cast<float>(rate);
    const float N = static_cast<float>(st->frameSize);
    st->spectrumSmoothing = N / r;
    st->correlationRate = 2.0f * N / r;
    st->correlationRateMax = 0.5f * N / r;
    st->notchRadius = speex_echo_notch_radius(rate);
}

// Filters microphone c with a weight set into `out` (echoSpectrum of c).
void filterMic(const State* st, const float* weights, int c, float* out) {
    const int W = st->windowSize;
    const int M = st->blockCount;
    const int S = st->speakerCount;
    std::memset(out, 0, static_cast<size_t>(W) * sizeof(float));
    for (int j = 0; j < M; ++j) {
        for (int k = 0; k < S; ++k) {
            const float* x = st->farSpectra + static_cast<size_t>(j * S + k) * W;
            const float* w = weights + (static_cast<size_t>(c * M + j) * S + k) * W;
            accumulateProduct(x, w, out, W);
        }
    }
}

template <typename T>
bool allocArray(T*& p, size_t count) {
    p = static_cast<T*>(std::calloc(count, sizeof(T)));
    return p != nullptr;
}

const char kResetMessage[] =
    "The echo canceller started acting funny and got slapped (reset). It swears it will behave now.";

// Blocks of slack below the far-end spectra: the newest M blocks move once
// every that many frames.
inline int64_t farSpectraSlackFor(int64_t M) { return 2 * (M + 1); }

}  // namespace

SpeexEchoCancellerState* speex_echo_create(int frameSize, int filterLength, int micCount, int speakerCount) {
    if (frameSize < 2 || filterLength < 1 || micCount < 1 || speakerCount < 1) {
        return nullptr;
    }
    const int64_t N = frameSize;
    const int64_t W = 2 * N;
    const int64_t M = (static_cast<int64_t>(filterLength) + N - 1) / N;
    const int64_t C = micCount;
    const int64_t S = speakerCount;
    // Every array length (and every index computed from it in int) must fit.
    const int64_t largest = std::max<int64_t>(C * M * S * W, (M + 1 + farSpectraSlackFor(M)) * S * W);
    if (W > std::numeric_limits<int32_t>::max() / 8 || largest > std::numeric_limits<int32_t>::max() / 4) {
        return nullptr;
    }

    State* st = static_cast<State*>(std::calloc(1, sizeof(State)));
    if (!st) {
        return nullptr;
    }
    st->frameSize = frameSize;
    st->windowSize = static_cast<int32_t>(W);
    st->blockCount = static_cast<int32_t>(M);
    st->micCount = micCount;
    st->speakerCount = speakerCount;

    bool ok = true;
    ok &= allocArray(st->errorBuffer, C * W);
    ok &= allocArray(st->farBuffer, S * W);
    ok &= allocArray(st->farSpectraStore, (M + 1 + farSpectraSlackFor(M)) * S * W);
    st->farSpectraSlack = static_cast<int32_t>(farSpectraSlackFor(M));
    if (st->farSpectraStore) st->farSpectra = st->farSpectraStore + farSpectraSlackFor(M) * S * W;
    ok &= allocArray(st->micFrame, C * N);
    ok &= allocArray(st->echoBuffer, C * W);
    ok &= allocArray(st->echoHistory, C * W);
    ok &= allocArray(st->echoSpectrum, C * W);
    ok &= allocArray(st->errorSpectrum, C * W);
    ok &= allocArray(st->gradient, W);
    ok &= allocArray(st->backgroundWeights, C * M * S * W);
    ok &= allocArray(st->foregroundWeights, C * M * S * W);
    ok &= allocArray(st->farPower, N + 1);
    ok &= allocArray(st->stepScale, N + 1);
    ok &= allocArray(st->weightScratch, W);
    ok &= allocArray(st->errorPower, N + 1);
    ok &= allocArray(st->echoPower, N + 1);
    ok &= allocArray(st->farPowerFrame, N + 1);
    ok &= allocArray(st->errorPowerSmooth, N + 1);
    ok &= allocArray(st->echoPowerSmooth, N + 1);
    ok &= allocArray(st->window, W);
    ok &= allocArray(st->blockShare, M);
    ok &= allocArray(st->farEmphasisMemory, S);
    ok &= allocArray(st->micEmphasisMemory, C);
    ok &= allocArray(st->outEmphasisMemory, C);
    ok &= allocArray(st->notchState, 2 * C);
    ok &= allocArray(st->playbackRing, 3 * S * N);
    st->fftTable = fft_table_create(static_cast<int>(W));
    if (!ok || !st->fftTable) {
        speex_echo_destroy(st);
        return nullptr;
    }

    setRates(st, 8000);

    for (int64_t i = 0; i < W; ++i) {
        st->window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(W)));
    }
    for (int64_t b = 0; b <= N; ++b) {
        st->stepScale[b] = 1.0f;
    }

    const float decay = std::exp(-2.4f / static_cast<float>(M));
    st->blockShare[0] = 0.7f;
    for (int64_t j = 1; j < M; ++j) {
        st->blockShare[j] = st->blockShare[j - 1] * decay;
    }
    float total = 0.0f;
    for (int64_t j = 0; j < M; ++j) {
        total += st->blockShare[j];
    }
    for (int64_t j = 0; j < M; ++j) {
        st->blockShare[j] = 0.8f * st->blockShare[j] / total;
    }

    st->emphasis = kEchoEmphasis;
    st->leakNumerator = 1.0f;
    st->leakDenominator = 1.0f;
    st->playbackRingPos = static_cast<int32_t>(2 * N);
    return st;
}

void speex_echo_destroy(SpeexEchoCancellerState* st) {
    if (!st) {
        return;
    }
    std::free(st->errorBuffer);
    std::free(st->farBuffer);
    std::free(st->farSpectraStore);
    std::free(st->micFrame);
    std::free(st->echoBuffer);
    std::free(st->echoHistory);
    std::free(st->echoSpectrum);
    std::free(st->errorSpectrum);
    std::free(st->gradient);
    std::free(st->backgroundWeights);
    std::free(st->foregroundWeights);
    std::free(st->farPower);
    std::free(st->stepScale);
    std::free(st->weightScratch);
    std::free(st->errorPower);
    std::free(st->echoPower);
    std::free(st->farPowerFrame);
    std::free(st->errorPowerSmooth);
    std::free(st->echoPowerSmooth);
    std::free(st->window);
    std::free(st->blockShare);
    fft_table_destroy(st->fftTable);
    std::free(st->farEmphasisMemory);
    std::free(st->micEmphasisMemory);
    std::free(st->outEmphasisMemory);
    std::free(st->notchState);
    std::free(st->playbackRing);
    std::free(st);
}

float speex_echo_notch_radius(int sampleRate) {
    if (sampleRate < 12000) return 0.9f;
    if (sampleRate < 24000) return 0.982f;
    return 0.992f;
}

int speex_echo_ctl(SpeexEchoCancellerState* st, int request, void* value) {
    if (!st || !value) {
        return -1;
    }
    switch (request) {
    case ECHO_SET_SAMPLING_RATE: {
        const int rate = *static_cast<const int*>(value);
        if (rate <= 0) {
            std::fprintf(stderr, "warning: %s\n", "Echo canceller sample rate must be positive");
            return -1;
        }
        setRates(st, rate);
        return 0;
    }
    default:
        std::fprintf(stderr, "warning: %s\n", "Unknown echo canceller request");
        return -1;
    }
}

void speex_echo_reset(SpeexEchoCancellerState* st) {
    if (!st) {
        return;
    }
    const size_t N = static_cast<size_t>(st->frameSize);
    const size_t W = static_cast<size_t>(st->windowSize);
    const size_t M = static_cast<size_t>(st->blockCount);
    const size_t C = static_cast<size_t>(st->micCount);
    const size_t S = static_cast<size_t>(st->speakerCount);
    st->frameCount = 0;
    st->divergence = 0;
    // Every pair's weights and every speaker's spectra (the same as the
    // first block run for one microphone and one speaker).
    std::memset(st->backgroundWeights, 0, C * M * S * W * sizeof(float));
    std::memset(st->foregroundWeights, 0, C * M * S * W * sizeof(float));
    std::memset(st->farSpectra, 0, (M + 1) * S * W * sizeof(float));
    std::memset(st->farPower, 0, (N + 1) * sizeof(float));
    std::memset(st->errorPowerSmooth, 0, (N + 1) * sizeof(float));
    std::memset(st->echoPowerSmooth, 0, (N + 1) * sizeof(float));
    for (size_t b = 0; b <= N; ++b) {
        st->stepScale[b] = 1.0f;
    }
    std::memset(st->echoHistory, 0, N * sizeof(float));
    std::memset(st->errorSpectrum, 0, C * W * sizeof(float));
    std::memset(st->farBuffer, 0, S * W * sizeof(float));
    std::memset(st->notchState, 0, 2 * C * sizeof(float));
    std::memset(st->micEmphasisMemory, 0, C * sizeof(float));
    std::memset(st->outEmphasisMemory, 0, C * sizeof(float));
    std::memset(st->farEmphasisMemory, 0, S * sizeof(float));
    st->clippedSamples = 0;
    st->isAdapted = 0;
    st->adaptationSum = 0.0f;
    st->leakNumerator = 1.0f;
    st->leakDenominator = 1.0f;
    st->diffMeanFast = 0.0f;
    st->diffMeanSlow = 0.0f;
    st->diffVarFast = 0.0f;
    st->diffVarSlow = 0.0f;
    std::memset(st->playbackRing, 0, 3 * S * N * sizeof(int16_t));
    st->playbackRingStarted = 0;
    st->playbackRingPos = static_cast<int32_t>(2 * N);
}

namespace {

// Energies of one frame, each summed over the channels.
struct FrameEnergies {
    float farNew = 0.0f;         // of the far end's new half-windows
    float far = 0.0f;            // Ex
    float foreground = 0.0f;     // Ef: residual of the foreground
    float background = 0.0f;     // Eb: residual of the background
    float difference = 0.0f;     // Ed: of the foreground's minus the background's echo estimate
    float echo = 0.0f;           // Ey: of the echo estimate
    float mic = 0.0f;            // Em: of the conditioned microphone frames
    float errorEcho = 0.0f;      // Xey: inner product of the residual and the echo estimate
};

// Microphone: DC notch, then pre-emphasis, into micFrame.
inline void notchAndEmphasise(State* st, const int16_t* mic) {
    const int N = st->frameSize;
    const int C = st->micCount;
    const float r = st->notchRadius;
    const float g = r * r + 0.7f * (1.0f - r) * (1.0f - r);
    for (int c = 0; c < C; ++c) {
        float& m0 = st->notchState[2 * c];
        float& m1 = st->notchState[2 * c + 1];
        float* frame = st->micFrame + static_cast<size_t>(c) * N;
        for (int i = 0; i < N; ++i) {
            const float v = static_cast<float>(mic[i * C + c]);
            const float u = m0 + v;
            const float n = r * u;
            m0 = m1 + 2.0f * (r * u - v);
            m1 = v - g * u;
            frame[i] = n - st->emphasis * st->micEmphasisMemory[c];
            st->micEmphasisMemory[c] = n;
        }
    }
}

// Far end: shift the half-windows, pre-emphasise the new half.
inline void emphasiseFarEnd(State* st, const int16_t* far) {
    const int N = st->frameSize;
    const int W = st->windowSize;
    const int S = st->speakerCount;
    for (int k = 0; k < S; ++k) {
        float* buf = st->farBuffer + static_cast<size_t>(k) * W;
        std::memmove(buf, buf + N, static_cast<size_t>(N) * sizeof(float));
        for (int i = 0; i < N; ++i) {
            const float v = static_cast<float>(far[i * S + k]);
            buf[N + i] = v - st->emphasis * st->farEmphasisMemory[k];
            st->farEmphasisMemory[k] = v;
        }
    }
}

// Block j of the far-end spectra becomes block j + 1 by moving the window one
// block down its store; the newest block is the transform of the far end.
inline void ageFarSpectra(State* st) {
    const int W = st->windowSize;
    const int S = st->speakerCount;
    const size_t group = static_cast<size_t>(S) * W;
    if (st->farSpectraSlack == 0) {
        const int32_t slack = static_cast<int32_t>(farSpectraSlackFor(st->blockCount));
        float* top = st->farSpectraStore + static_cast<size_t>(slack) * group;
        std::memmove(top + group, st->farSpectra, static_cast<size_t>(st->blockCount) * group * sizeof(float));
        st->farSpectra = top;
        st->farSpectraSlack = slack;
    } else {
        st->farSpectra -= group;
        --st->farSpectraSlack;
    }
    for (int k = 0; k < S; ++k) {
        fft_forward(st->fftTable, st->farBuffer + static_cast<size_t>(k) * W, st->farSpectra + static_cast<size_t>(k) * W);
    }
}

inline float newFarEnergy(const State* st) {
    const int N = st->frameSize;
    float sum = 0.0f;
    for (int k = 0; k < st->speakerCount; ++k) {
        sum += energy(st->farBuffer + static_cast<size_t>(k) * st->windowSize + N, N);
    }
    return sum;
}

// The foreground's echo estimate goes to the second half of errorBuffer, the
// microphone less that estimate to its first half.
inline void foregroundResidual(State* st, FrameEnergies& e) {
    const int N = st->frameSize;
    const int W = st->windowSize;
    for (int c = 0; c < st->micCount; ++c) {
        float* spec = st->echoSpectrum + static_cast<size_t>(c) * W;
        float* err = st->errorBuffer + static_cast<size_t>(c) * W;
        const float* frame = st->micFrame + static_cast<size_t>(c) * N;
        filterMic(st, st->foregroundWeights, c, spec);
        fft_inverse(st->fftTable, spec, err);
        for (int i = 0; i < N; ++i) {
            err[i] = frame[i] - err[N + i];
        }
        e.foreground += energy(err, N);
    }
}

// Each block's share of the step from the norm of its background weights
// over every microphone-speaker pair.
inline void updateBlockShares(State* st) {
    const int W = st->windowSize;
    const int M = st->blockCount;
    const int S = st->speakerCount;
    float top = 1.0f;
    for (int j = 0; j < M; ++j) {
        float sum = 1.0f;
        for (int c = 0; c < st->micCount; ++c) {
            for (int k = 0; k < S; ++k) {
                const float* w = st->backgroundWeights + (static_cast<size_t>(c * M + j) * S + k) * W;
                for (int i = 0; i < W; ++i) {
                    sum += w[i] * w[i];
                }
            }
        }
        st->blockShare[j] = std::sqrt(sum);
        if (st->blockShare[j] > top) {
            top = st->blockShare[j];
        }
    }
    float total = 1.0f;
    for (int j = 0; j < M; ++j) {
        st->blockShare[j] += 0.1f * top;
        total += st->blockShare[j];
    }
    for (int j = 0; j < M; ++j) {
        st->blockShare[j] = 0.99f * st->blockShare[j] / total;
    }
}

// A frame of which at least three quarters of the samples were clipped
// teaches the background nothing.
inline bool backgroundMayLearn(const State* st) {
    return 0.75f * static_cast<float>(st->frameSize) * static_cast<float>(st->speakerCount) >
           static_cast<float>(st->clippedSamples);
}

// Gradient step of the background weights: the previous frame's error against
// the far-end blocks as they stood then.
inline void backgroundStep(State* st) {
    const int N = st->frameSize;
    const int W = st->windowSize;
    const int M = st->blockCount;
    const int S = st->speakerCount;
    float* grad = st->gradient;
    for (int c = 0; c < st->micCount; ++c) {
        const float* E = st->errorSpectrum + static_cast<size_t>(c) * W;
        for (int k = 0; k < S; ++k) {
            for (int j = M - 1; j >= 0; --j) {
                const float p = st->blockShare[j];
                const float* X = st->farSpectra + static_cast<size_t>((j + 1) * S + k) * W;
                grad[0] = p * st->stepScale[0] * X[0] * E[0];
                for (int b = 1; b < N; ++b) {
                    const float h = p * st->stepScale[b];
                    grad[2 * b - 1] = h * (X[2 * b - 1] * E[2 * b - 1] + X[2 * b] * E[2 * b]);
                    grad[2 * b] = h * (X[2 * b - 1] * E[2 * b] - X[2 * b] * E[2 * b - 1]);
                }
                grad[W - 1] = p * st->stepScale[N] * X[W - 1] * E[W - 1];
                float* w = st->backgroundWeights + (static_cast<size_t>(c * M + j) * S + k) * W;
                for (int i = 0; i < W; ++i) {
                    w[i] += grad[i];
                }
            }
        }
    }
}

// Keeps the background weights causal: block 0 every frame and one more
// block in turn lose the second half of their impulse response.
inline void constrainWeights(State* st) {
    const int N = st->frameSize;
    const int W = st->windowSize;
    const int M = st->blockCount;
    const int S = st->speakerCount;
    const int turn = M > 1 ? 1 + st->frameCount % (M - 1) : 0;
    for (int c = 0; c < st->micCount; ++c) {
        for (int k = 0; k < S; ++k) {
            for (int j = 0; j < M; ++j) {
                if (j != 0 && j != turn) {
                    continue;
                }
                float* w = st->backgroundWeights + (static_cast<size_t>(c * M + j) * S + k) * W;
                fft_inverse(st->fftTable, w, st->weightScratch);
                std::memset(st->weightScratch + N, 0, static_cast<size_t>(N) * sizeof(float));
                fft_forward(st->fftTable, st->weightScratch, w);
            }
        }
    }
}

inline void clearFramePowers(State* st) {
    const size_t bins = static_cast<size_t>(st->frameSize) + 1;
    st->clippedSamples = 0;
    std::memset(st->errorPower, 0, bins * sizeof(float));
    std::memset(st->echoPower, 0, bins * sizeof(float));
    std::memset(st->farPowerFrame, 0, bins * sizeof(float));
}

// The background's echo estimate goes to echoBuffer; the difference of the
// two estimates and the background's residual are measured in the first half
// of errorBuffer, which keeps the residual.
inline void backgroundResidual(State* st, FrameEnergies& e) {
    const int N = st->frameSize;
    const int W = st->windowSize;
    for (int c = 0; c < st->micCount; ++c) {
        float* spec = st->echoSpectrum + static_cast<size_t>(c) * W;
        float* echo = st->echoBuffer + static_cast<size_t>(c) * W;
        float* err = st->errorBuffer + static_cast<size_t>(c) * W;
        const float* frame = st->micFrame + static_cast<size_t>(c) * N;
        filterMic(st, st->backgroundWeights, c, spec);
        fft_inverse(st->fftTable, spec, echo);
        for (int i = 0; i < N; ++i) {
            err[i] = err[N + i] - echo[N + i];
        }
        e.difference += 10.0f + energy(err, N);
        for (int i = 0; i < N; ++i) {
            err[i] = frame[i] - echo[N + i];
        }
        e.background += energy(err, N);
    }
}

// Fast and slow averages of how much more the foreground leaves than the
// background, and their variance bounds; returns this frame's difference.
inline float updateTwoPathStatistics(State* st, const FrameEnergies& e) {
    const float d = e.foreground - e.background;
    st->diffMeanFast = 0.6f * st->diffMeanFast + 0.4f * d;
    st->diffMeanSlow = 0.85f * st->diffMeanSlow + 0.15f * d;
    st->diffVarFast = 0.36f * st->diffVarFast + (0.4f * e.foreground) * (0.4f * e.difference);
    st->diffVarSlow = 0.7225f * st->diffVarSlow + (0.15f * e.foreground) * (0.15f * e.difference);
    return d;
}

inline void clearTwoPathStatistics(State* st) {
    st->diffMeanFast = st->diffMeanSlow = st->diffVarFast = st->diffVarSlow = 0.0f;
}

// The background becomes the foreground when it has done clearly better for a
// while (the output's echo estimate cross-fades to it); it falls back to the
// foreground when it has done clearly worse.
inline void adoptOrFallBack(State* st, FrameEnergies& e, float d) {
    const int N = st->frameSize;
    const int W = st->windowSize;
    const float Ef = e.foreground;
    const float Ed = e.difference;
    const float mf = st->diffMeanFast;
    const float ms = st->diffMeanSlow;
    const size_t weightCount = static_cast<size_t>(st->micCount) * st->blockCount * st->speakerCount * W;
    if (mf > 4000.0f && ms > 4000.0f &&
        (d * std::fabs(d) > Ef * Ed || mf * std::fabs(mf) > 0.5f * st->diffVarFast ||
         ms * std::fabs(ms) > 0.25f * st->diffVarSlow)) {
        clearTwoPathStatistics(st);
        std::memcpy(st->foregroundWeights, st->backgroundWeights, weightCount * sizeof(float));
        for (int c = 0; c < st->micCount; ++c) {
            float* echo = st->echoBuffer + static_cast<size_t>(c) * W;
            float* err = st->errorBuffer + static_cast<size_t>(c) * W;
            for (int i = 0; i < N; ++i) {
                err[N + i] = st->window[i] * echo[N + i] + st->window[N + i] * err[N + i];
            }
        }
    } else if (-d * std::fabs(d) > 4.0f * Ef * Ed || -mf * std::fabs(mf) > 4.0f * st->diffVarFast ||
               -ms * std::fabs(ms) > 4.0f * st->diffVarSlow) {
        std::memcpy(st->backgroundWeights, st->foregroundWeights, weightCount * sizeof(float));
        for (int c = 0; c < st->micCount; ++c) {
            float* echo = st->echoBuffer + static_cast<size_t>(c) * W;
            float* err = st->errorBuffer + static_cast<size_t>(c) * W;
            const float* frame = st->micFrame + static_cast<size_t>(c) * N;
            for (int i = 0; i < N; ++i) {
                echo[N + i] = err[N + i];
                err[i] = frame[i] - echo[N + i];
            }
        }
        e.background = Ef;
        clearTwoPathStatistics(st);
    }
}

// The output is the de-emphasised foreground residual (clipped input samples
// counted on the way); the background's residual and echo estimate become
// the spectra and powers the next frame adapts with.
inline void writeOutputAndSpectra(State* st, const int16_t* mic, int16_t* out, FrameEnergies& e) {
    const int N = st->frameSize;
    const int W = st->windowSize;
    const int C = st->micCount;
    for (int c = 0; c < C; ++c) {
        float* err = st->errorBuffer + static_cast<size_t>(c) * W;
        float* echo = st->echoBuffer + static_cast<size_t>(c) * W;
        const float* frame = st->micFrame + static_cast<size_t>(c) * N;
        for (int i = 0; i < N; ++i) {
            const float t = frame[i] - err[N + i] + st->emphasis * st->outEmphasisMemory[c];
            const int16_t in = mic[i * C + c];
            if (in <= -32000 || in >= 32000) {
                st->clippedSamples += 1;
            }
            out[i * C + c] = toPcm(t);
            st->outEmphasisMemory[c] = t;
        }
        for (int i = 0; i < N; ++i) {
            err[N + i] = err[i];
            err[i] = 0.0f;
        }
        e.errorEcho += innerProduct(err + N, echo + N, N);
        e.echo += energy(echo + N, N);
        e.mic += energy(frame, N);
        float* errSpec = st->errorSpectrum + static_cast<size_t>(c) * W;
        float* echoSpec = st->echoSpectrum + static_cast<size_t>(c) * W;
        fft_forward(st->fftTable, err, errSpec);
        std::memset(echo, 0, static_cast<size_t>(N) * sizeof(float));
        fft_forward(st->fftTable, echo, echoSpec);
        accumulatePower(errSpec, st->errorPower, N);
        accumulatePower(echoSpec, st->echoPower, N);
    }
}

// Impossible energies silence the frame and count 50, a foreground residual
// far above the microphone counts 1, an ordinary frame clears the count.
// True when the count has reached 50: the canceller is reset.
inline bool divergenceReset(State* st, const FrameEnergies& e, int16_t* out) {
    const float W = static_cast<float>(st->windowSize);
    const float limit = W * 1e9f;
    const bool bad = !(e.echo >= 0.0f && e.far >= 0.0f && e.background >= 0.0f) ||
                     !(e.foreground < limit && e.echo < limit && e.far < limit);
    if (bad) {
        st->divergence += 50;
        std::memset(out, 0, static_cast<size_t>(st->micCount) * st->frameSize * sizeof(int16_t));
    } else if (e.foreground > e.mic + W * 10000.0f) {
        st->divergence += 1;
    } else {
        st->divergence = 0;
    }
    if (st->divergence < 50) {
        return false;
    }
    std::fprintf(stderr, "warning: %s\n", kResetMessage);
    speex_echo_reset(st);
    return true;
}

// The far end's power: this frame's from the newest block of every speaker,
// smoothed into farPower.
inline void updateFarPower(State* st) {
    const int N = st->frameSize;
    for (int k = 0; k < st->speakerCount; ++k) {
        accumulatePower(st->farSpectra + static_cast<size_t>(k) * st->windowSize, st->farPowerFrame, N);
    }
    const float a = 0.35f / static_cast<float>(st->blockCount);
    for (int b = 0; b <= N; ++b) {
        st->farPower[b] = (1.0f - a) * st->farPower[b] + 1.0f + a * st->farPowerFrame[b];
    }
}

// Leak estimate: the correlation of the error's and the echo estimate's
// power variations (A) against the echo's variation (B), smoothed at a rate
// that follows the echo energy; the powers' averages move on.
inline void estimateLeak(State* st, const FrameEnergies& e) {
    const int N = st->frameSize;
    float A = 1.0f, B = 1.0f;
    const float s = st->spectrumSmoothing;
    for (int b = N; b >= 0; --b) {
        const float dE = st->errorPower[b] - st->errorPowerSmooth[b];
        const float dY = st->echoPower[b] - st->echoPowerSmooth[b];
        A += dE * dY;
        B += dY * dY;
        st->errorPowerSmooth[b] = (1.0f - s) * st->errorPowerSmooth[b] + s * st->errorPower[b];
        st->echoPowerSmooth[b] = (1.0f - s) * st->echoPowerSmooth[b] + s * st->echoPower[b];
    }
    B = std::sqrt(B);
    A = A / B;
    float alpha = st->correlationRate * e.echo;
    if (st->correlationRateMax * e.background < alpha) {
        alpha = st->correlationRateMax * e.background;
    }
    alpha = alpha / e.background;
    st->leakNumerator = alpha * A + (1.0f - alpha) * st->leakNumerator;
    st->leakDenominator = (1.0f - alpha) * st->leakDenominator + alpha * B;
    if (st->leakDenominator < 1.0f) {
        st->leakDenominator = 1.0f;
    }
    if (st->leakNumerator < 0.005f * st->leakDenominator) {
        st->leakNumerator = 0.005f * st->leakDenominator;
    }
    if (st->leakNumerator > st->leakDenominator) {
        st->leakNumerator = st->leakDenominator;
    }
    st->leak = st->leakNumerator / st->leakDenominator;
}

// Share of the residual that is echo the filter has not learnt, at most 0.5.
inline float residualToErrorRatio(const State* st, const FrameEnergies& e) {
    float q = (3.0f * st->leak * e.echo + 0.0001f * e.far) / e.background;
    const float corr = e.errorEcho * e.errorEcho / (e.echo * e.background + 1.0f);
    if (corr > q) {
        q = corr;
    }
    if (q > 0.5f) {
        q = 0.5f;
    }
    return q;
}

inline void markAdapted(State* st, const FrameEnergies& e) {
    if (!st->isAdapted && st->adaptationSum > static_cast<float>(st->blockCount) && st->leak * e.echo > 0.03f * e.echo) {
        st->isAdapted = 1;
    }
}

// Step size of every bin: adapted, from the leak and the residual-to-error
// ratio; before that, one provisional rate from the energies.
inline void updateStepSizes(State* st, const FrameEnergies& e, float q) {
    const int N = st->frameSize;
    if (st->isAdapted) {
        for (int b = 0; b <= N; ++b) {
            float r = st->leak * st->echoPower[b];
            const float err = st->errorPower[b] + 1.0f;
            if (r > 0.5f * err) {
                r = 0.5f * err;
            }
            st->stepScale[b] = (0.7f * r + 0.3f * q * err) / ((st->farPower[b] + 10.0f) * err);
        }
    } else {
        float rate = 0.0f;
        if (e.far > 1000.0f * static_cast<float>(st->windowSize)) {
            rate = 0.25f * e.far;
            if (0.25f * e.background < rate) {
                rate = 0.25f * e.background;
            }
            rate = rate / e.background;
        }
        for (int b = 0; b <= N; ++b) {
            st->stepScale[b] = rate / (st->farPower[b] + 10.0f);
        }
        st->adaptationSum += rate;
    }
}

// Echo history of the first microphone: what the canceller removed, once
// adapted.
inline void recordEchoHistory(State* st, const int16_t* mic, const int16_t* out) {
    const int N = st->frameSize;
    const int C = st->micCount;
    std::memmove(st->echoHistory, st->echoHistory + N, static_cast<size_t>(N) * sizeof(float));
    if (st->isAdapted) {
        for (int i = 0; i < N; ++i) {
            st->echoHistory[N + i] = static_cast<float>(mic[i * C]) - static_cast<float>(out[i * C]);
        }
    }
}

}  // namespace

void speex_echo_cancel_frame(SpeexEchoCancellerState* st, const int16_t* mic, const int16_t* far, int16_t* out) {
    FrameEnergies e;
    st->frameCount += 1;
    notchAndEmphasise(st, mic);
    emphasiseFarEnd(st, far);
    ageFarSpectra(st);
    e.farNew = newFarEnergy(st);
    e.far = e.farNew;
    foregroundResidual(st, e);
    if (st->isAdapted) {
        updateBlockShares(st);
    }
    if (backgroundMayLearn(st)) {
        backgroundStep(st);
    }
    constrainWeights(st);
    clearFramePowers(st);
    backgroundResidual(st, e);
    const float d = updateTwoPathStatistics(st, e);
    adoptOrFallBack(st, e, d);
    writeOutputAndSpectra(st, mic, out, e);
    if (divergenceReset(st, e, out)) {
        return;
    }
    // From here the energies steer the adaptation: the background's at
    // least a floor, the far end's counted twice.
    e.background = std::max(e.background, 100.0f * static_cast<float>(st->windowSize));
    e.far += e.farNew;
    updateFarPower(st);
    estimateLeak(st, e);
    const float q = residualToErrorRatio(st, e);
    markAdapted(st, e);
    updateStepSizes(st, e, q);
    recordEchoHistory(st, mic, out);
}

void speex_echo_residual(SpeexEchoCancellerState* st, float* residual) {
    const int N = st->frameSize;
    const int W = st->windowSize;
    for (int i = 0; i < W; ++i) {
        st->echoBuffer[i] = st->window[i] * st->echoHistory[i];
    }
    fft_forward(st->fftTable, st->echoBuffer, st->echoSpectrum);
    for (int b = 0; b <= N; ++b) {
        residual[b] = 0.0f;
    }
    accumulatePower(st->echoSpectrum, residual, N);
    const float g = st->leak > 0.5f ? 1.0f : 2.0f * st->leak;
    for (int b = 0; b <= N; ++b) {
        residual[b] = std::trunc(residual[b] * g);
    }
}

}  // namespace KivVoice
