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
    if (rate < 12000) {
        st->notchRadius = 0.9f;
    } else if (rate < 24000) {
        st->notchRadius = 0.982f;
    } else {
        st->notchRadius = 0.992f;
    }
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
    st->notchRadius = 0.9f;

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

    st->emphasis = 0.9f;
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

void speex_echo_cancel_frame(SpeexEchoCancellerState* st, const int16_t* mic, const int16_t* far, int16_t* out) {
    const int N = st->frameSize;
    const int W = st->windowSize;
    const int M = st->blockCount;
    const int C = st->micCount;
    const int S = st->speakerCount;
    FftTable* fft = st->fftTable;

    float Ex = 0.0f, Ef = 0.0f, Eb = 0.0f, Ed = 0.0f, Ey = 0.0f, Em = 0.0f, Xey = 0.0f;

    // 1.
    st->frameCount += 1;
    const float a = 0.35f / static_cast<float>(M);

    // 2. Microphone: DC notch, then pre-emphasis.
    {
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

    // 3. Far end: shift the half-windows, pre-emphasise the new half.
    for (int k = 0; k < S; ++k) {
        float* buf = st->farBuffer + static_cast<size_t>(k) * W;
        std::memmove(buf, buf + N, static_cast<size_t>(N) * sizeof(float));
        for (int i = 0; i < N; ++i) {
            const float v = static_cast<float>(far[i * S + k]);
            buf[N + i] = v - st->emphasis * st->farEmphasisMemory[k];
            st->farEmphasisMemory[k] = v;
        }
    }

    // 4. Age the far-end spectra (block j becomes block j + 1 by moving the
    // window one block down its store) and transform the newest block.
    const size_t group = static_cast<size_t>(S) * W;
    if (st->farSpectraSlack == 0) {
        const int32_t slack = static_cast<int32_t>(farSpectraSlackFor(M));
        float* top = st->farSpectraStore + static_cast<size_t>(slack) * group;
        std::memmove(top + group, st->farSpectra, static_cast<size_t>(M) * group * sizeof(float));
        st->farSpectra = top;
        st->farSpectraSlack = slack;
    } else {
        st->farSpectra -= group;
        --st->farSpectraSlack;
    }
    for (int k = 0; k < S; ++k) {
        fft_forward(fft, st->farBuffer + static_cast<size_t>(k) * W, st->farSpectra + static_cast<size_t>(k) * W);
    }

    // 5.
    float farEnergy = 0.0f;
    for (int k = 0; k < S; ++k) {
        farEnergy += energy(st->farBuffer + static_cast<size_t>(k) * W + N, N);
    }
    Ex = farEnergy;

    // 6. Foreground echo and residual.
    for (int c = 0; c < C; ++c) {
        float* spec = st->echoSpectrum + static_cast<size_t>(c) * W;
        float* err = st->errorBuffer + static_cast<size_t>(c) * W;
        const float* frame = st->micFrame + static_cast<size_t>(c) * N;
        filterMic(st, st->foregroundWeights, c, spec);
        fft_inverse(fft, spec, err);
        for (int i = 0; i < N; ++i) {
            err[i] = frame[i] - err[N + i];
        }
        Ef += energy(err, N);
    }

    // 7. Block shares from the background weights of each pair's blocks.
    if (st->isAdapted) {
        float top = 1.0f;
        for (int j = 0; j < M; ++j) {
            float sum = 1.0f;
            for (int c = 0; c < C; ++c) {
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

    // 8. Gradient step of the background weights (skipped after a clipped frame).
    if (0.75f * static_cast<float>(N) * static_cast<float>(S) > static_cast<float>(st->clippedSamples)) {
        float* grad = st->gradient;
        for (int c = 0; c < C; ++c) {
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

    // 9. Constraint: block 0 every frame and one more block in turn.
    {
        const int turn = M > 1 ? 1 + st->frameCount % (M - 1) : 0;
        for (int c = 0; c < C; ++c) {
            for (int k = 0; k < S; ++k) {
                for (int j = 0; j < M; ++j) {
                    if (j != 0 && j != turn) {
                        continue;
                    }
                    float* w = st->backgroundWeights + (static_cast<size_t>(c * M + j) * S + k) * W;
                    fft_inverse(fft, w, st->weightScratch);
                    std::memset(st->weightScratch + N, 0, static_cast<size_t>(N) * sizeof(float));
                    fft_forward(fft, st->weightScratch, w);
                }
            }
        }
    }

    // 10.
    st->clippedSamples = 0;
    std::memset(st->errorPower, 0, static_cast<size_t>(N + 1) * sizeof(float));
    std::memset(st->echoPower, 0, static_cast<size_t>(N + 1) * sizeof(float));
    std::memset(st->farPowerFrame, 0, static_cast<size_t>(N + 1) * sizeof(float));

    // 11. Background echo and residual.
    for (int c = 0; c < C; ++c) {
        float* spec = st->echoSpectrum + static_cast<size_t>(c) * W;
        float* echo = st->echoBuffer + static_cast<size_t>(c) * W;
        float* err = st->errorBuffer + static_cast<size_t>(c) * W;
        const float* frame = st->micFrame + static_cast<size_t>(c) * N;
        filterMic(st, st->backgroundWeights, c, spec);
        fft_inverse(fft, spec, echo);
        for (int i = 0; i < N; ++i) {
            err[i] = err[N + i] - echo[N + i];
        }
        Ed += 10.0f + energy(err, N);
        for (int i = 0; i < N; ++i) {
            err[i] = frame[i] - echo[N + i];
        }
        Eb += energy(err, N);
    }

    // 12. Two-path statistics.
    const float d = Ef - Eb;
    st->diffMeanFast = 0.6f * st->diffMeanFast + 0.4f * d;
    st->diffMeanSlow = 0.85f * st->diffMeanSlow + 0.15f * d;
    st->diffVarFast = 0.36f * st->diffVarFast + (0.4f * Ef) * (0.4f * Ed);
    st->diffVarSlow = 0.7225f * st->diffVarSlow + (0.15f * Ef) * (0.15f * Ed);

    // 13. Adopt the background, or fall back to the foreground.
    const float mf = st->diffMeanFast;
    const float ms = st->diffMeanSlow;
    const size_t weightCount = static_cast<size_t>(C) * M * S * W;
    if (mf > 4000.0f && ms > 4000.0f &&
        (d * std::fabs(d) > Ef * Ed || mf * std::fabs(mf) > 0.5f * st->diffVarFast ||
         ms * std::fabs(ms) > 0.25f * st->diffVarSlow)) {
        st->diffMeanFast = st->diffMeanSlow = st->diffVarFast = st->diffVarSlow = 0.0f;
        std::memcpy(st->foregroundWeights, st->backgroundWeights, weightCount * sizeof(float));
        for (int c = 0; c < C; ++c) {
            float* echo = st->echoBuffer + static_cast<size_t>(c) * W;
            float* err = st->errorBuffer + static_cast<size_t>(c) * W;
            for (int i = 0; i < N; ++i) {
                err[N + i] = st->window[i] * echo[N + i] + st->window[N + i] * err[N + i];
            }
        }
    } else if (-d * std::fabs(d) > 4.0f * Ef * Ed || -mf * std::fabs(mf) > 4.0f * st->diffVarFast ||
               -ms * std::fabs(ms) > 4.0f * st->diffVarSlow) {
        std::memcpy(st->backgroundWeights, st->foregroundWeights, weightCount * sizeof(float));
        for (int c = 0; c < C; ++c) {
            float* echo = st->echoBuffer + static_cast<size_t>(c) * W;
            float* err = st->errorBuffer + static_cast<size_t>(c) * W;
            const float* frame = st->micFrame + static_cast<size_t>(c) * N;
            for (int i = 0; i < N; ++i) {
                echo[N + i] = err[N + i];
                err[i] = frame[i] - echo[N + i];
            }
        }
        Eb = Ef;
        st->diffMeanFast = st->diffMeanSlow = st->diffVarFast = st->diffVarSlow = 0.0f;
    }

    // 14. Output (de-emphasised foreground residual) and next frame's spectra.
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
        Xey += innerProduct(err + N, echo + N, N);
        Ey += energy(echo + N, N);
        Em += energy(frame, N);
        float* errSpec = st->errorSpectrum + static_cast<size_t>(c) * W;
        float* echoSpec = st->echoSpectrum + static_cast<size_t>(c) * W;
        fft_forward(fft, err, errSpec);
        std::memset(echo, 0, static_cast<size_t>(N) * sizeof(float));
        fft_forward(fft, echo, echoSpec);
        accumulatePower(errSpec, st->errorPower, N);
        accumulatePower(echoSpec, st->echoPower, N);
    }

    // 15. Divergence watch.
    const float limit = static_cast<float>(W) * 1e9f;
    const bool bad = !(Ey >= 0.0f && Ex >= 0.0f && Eb >= 0.0f) || !(Ef < limit && Ey < limit && Ex < limit);
    if (bad) {
        st->divergence += 50;
        std::memset(out, 0, static_cast<size_t>(C) * N * sizeof(int16_t));
    } else if (Ef > Em + static_cast<float>(W) * 10000.0f) {
        st->divergence += 1;
    } else {
        st->divergence = 0;
    }
    if (st->divergence >= 50) {
        std::fprintf(stderr, "warning: %s\n", kResetMessage);
        speex_echo_reset(st);
        return;
    }

    // 16.
    if (Eb < 100.0f * static_cast<float>(W)) {
        Eb = 100.0f * static_cast<float>(W);
    }
    Ex += farEnergy;
    for (int k = 0; k < S; ++k) {
        accumulatePower(st->farSpectra + static_cast<size_t>(k) * W, st->farPowerFrame, N);
    }

    // 17. Smoothed far-end power.
    for (int b = 0; b <= N; ++b) {
        st->farPower[b] = (1.0f - a) * st->farPower[b] + 1.0f + a * st->farPowerFrame[b];
    }

    // 18. Correlation of the error and echo power variations.
    float A = 1.0f, B = 1.0f;
    {
        const float s = st->spectrumSmoothing;
        for (int b = N; b >= 0; --b) {
            const float dE = st->errorPower[b] - st->errorPowerSmooth[b];
            const float dY = st->echoPower[b] - st->echoPowerSmooth[b];
            A += dE * dY;
            B += dY * dY;
            st->errorPowerSmooth[b] = (1.0f - s) * st->errorPowerSmooth[b] + s * st->errorPower[b];
            st->echoPowerSmooth[b] = (1.0f - s) * st->echoPowerSmooth[b] + s * st->echoPower[b];
        }
    }

    // 19. Leak estimate.
    B = std::sqrt(B);
    A = A / B;
    {
        float alpha = st->correlationRate * Ey;
        if (st->correlationRateMax * Eb < alpha) {
            alpha = st->correlationRateMax * Eb;
        }
        alpha = alpha / Eb;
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

    // 20. Residual-to-error ratio.
    float q = (3.0f * st->leak * Ey + 0.0001f * Ex) / Eb;
    {
        const float corr = Xey * Xey / (Ey * Eb + 1.0f);
        if (corr > q) {
            q = corr;
        }
        if (q > 0.5f) {
            q = 0.5f;
        }
    }

    // 21.
    if (!st->isAdapted && st->adaptationSum > static_cast<float>(M) && st->leak * Ey > 0.03f * Ey) {
        st->isAdapted = 1;
    }

    // 22. Step sizes.
    if (st->isAdapted) {
        for (int b = 0; b <= N; ++b) {
            float r = st->leak * st->echoPower[b];
            const float e = st->errorPower[b] + 1.0f;
            if (r > 0.5f * e) {
                r = 0.5f * e;
            }
            st->stepScale[b] = (0.7f * r + 0.3f * q * e) / ((st->farPower[b] + 10.0f) * e);
        }
    } else {
        float rate = 0.0f;
        if (Ex > 1000.0f * static_cast<float>(W)) {
            rate = 0.25f * Ex;
            if (0.25f * Eb < rate) {
                rate = 0.25f * Eb;
            }
            rate = rate / Eb;
        }
        for (int b = 0; b <= N; ++b) {
            st->stepScale[b] = rate / (st->farPower[b] + 10.0f);
        }
        st->adaptationSum += rate;
    }

    // 23. Echo history of the first microphone: what the canceller removed.
    std::memmove(st->echoHistory, st->echoHistory + N, static_cast<size_t>(N) * sizeof(float));
    if (st->isAdapted) {
        for (int i = 0; i < N; ++i) {
            st->echoHistory[N + i] = static_cast<float>(mic[i * C]) - static_cast<float>(out[i * C]);
        }
    }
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
