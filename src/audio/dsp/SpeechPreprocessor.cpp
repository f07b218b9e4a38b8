// Speech preprocessor: windows of two frames with 50 % overlap, a real FFT of
// twice the frame length, 24 Bark bands beside the linear bins, a
// minima-controlled noise estimate, an Ephraim-Malah style gain weighted by a
// speech-presence probability, overlap-add synthesis.
//
// Arrays of binCount + bandCount entries hold the linear bins first and the
// Bark bands after them (entry N + j is band j).

#include "audio/dsp/SpeechPreprocessor.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "audio/dsp/EchoCanceller.h"
#include "audio/dsp/Fft.h"

namespace KivVoice {

namespace {

constexpr int kBandCount = 24;
constexpr double kPi = 3.14159265358979323846;

// Largest gain rise and fall per frame at creation: 12 dB and -40 dB per
// second (0.11513 * 12 and -0.11513 * 40, natural-log amplitude).
constexpr double kDefaultRiseLog = 1.3815599977970123;
constexpr double kDefaultFallLog = -4.605199992656708;

const char* const kUnknownRequestText = "Unknown speex_preprocess_ctl request: ";
const char* const kNullValueText = "Missing value for speex_preprocess_ctl request: ";
const char* const kVadText = "The VAD has been replaced by a hack pending a complete rewrite";
const char* const kEchoSizeText = "Echo canceller frame size differs from the preprocessor's, its residual is ignored: ";

// Splits each linear bin between two neighbouring bands, with weights that add up to 1. The four
// arrays have binCount entries and belong to the bank.
struct BarkFilterbank {
    int* leftBand;
    int* rightBand;
    float* leftWeight;
    float* rightWeight;
    int bandCount;
    int binCount;
};

// Zeroed memory matters here: pointers not yet filled in are null, so a half-built object can go
// straight to its release function. Returns null on failure; the memory must be released with
// free.
template <typename T>
T* allocZeroed(size_t count) {
    return static_cast<T*>(std::calloc(count, sizeof(T)));
}

}  // namespace

// Everything one audio stream needs from frame to frame. In the array notes N is binCount, equal
// to the frame length, M is bandCount and W is 2N. The state owns its arrays, the filterbank and
// the FFT table, but not echoState. There is no locking, so frames and control requests for one
// state must not run at the same time.
struct SpeexPreprocessorState {
    int frameLength;
    int binCount;
    int sampleRate;
    int bandCount;
    BarkFilterbank* barkBank;

    int denoiseOn;
    int vadOn;
    int dereverbOn;
    float speechStartProb;
    float speechContinueProb;
    // The three suppression limits are kept as zero or negative dB, whatever sign the caller
    // passed.
    int noiseSuppressDb;
    int echoSuppressDb;
    int echoSuppressActiveDb;

    // Borrowed: it is read on each frame while attached and is not freed here, so the canceller
    // must outlive the attachment.
    SpeexEchoCancellerState* echoState;
    float speechProb;

    float* frameBuf;       // W
    // Entry 0 is the real value at frequency zero, entries 2i - 1 and 2i are the two parts of bin
    // i, and entry 2N - 1 is the real value at half the sample rate.
    float* spectrum;       // W, half-complex
    float* power;          // N+M
    // Does two jobs within a frame: first the speech-presence probability, then the gain that is
    // applied.
    float* finalGain;      // N+M
    float* gainFloor;      // N+M
    float* window;         // W
    float* noisePower;     // N+M
    // Estimated clean-speech power of the previous frame, which feeds the next a-priori SNR.
    float* oldPower;       // N+M
    float* emGain;         // N+M
    float* priorSnr;       // N+M
    float* postSnr;        // N+M
    float* smoothPower;    // N
    float* minPower;       // N
    float* tmpMinPower;    // N
    int* speechPresent;    // N
    float* smoothPrior;    // N+M
    float* echoEstimate;   // N+M
    float* residualEcho;   // N+M (N+1 used)
    // The previous input frame, which forms the first half of the next analysis window.
    float* inHistory;      // N
    // The second half of the last synthesised window, waiting to be added to the next one.
    float* outOverlap;     // N

    int agcOn;
    float agcTarget;
    int limiterOn;
    float loudnessWeightSum;
    float* loudnessCurve;  // N
    // Running average of the fifth power of the frame loudness; it has meaning relative to
    // loudnessWeightSum, which is averaged with the same weights.
    float loudness;
    // A linear amplitude factor, as are the two gain limits; the rise and fall steps are factors
    // per frame.
    float agcCurrentGain;
    float agcGainLimit;
    float agcRiseStep;
    float agcFallStep;
    float lastFrameLoudness;
    float agcStartLimit;

    int framesSeen;
    int lastVoice;
    int minWindowCount;

    FftTable* fftTable;
};

namespace {

// ---------------------------------------------------------------- filterbank

float barkOf(float f) {
    // Takes Hz and gives Bark. The result grows with the frequency, so the band numbers never
    // decrease from one bin to the next. 1000 Hz gives about 8.5 and 8000 Hz about 21.1.
    return 13.1f * std::atan(0.00074f * f) + 2.24f * std::atan(f * f * 1.85e-8f) + 0.0001f * f;
}

// Accepts null and a bank with some arrays missing, which the failure path of the creation relies
// on.
void barkFilterbankDestroy(BarkFilterbank* bank) {
    if (!bank) return;
    std::free(bank->leftBand);
    std::free(bank->rightBand);
    std::free(bank->leftWeight);
    std::free(bank->rightWeight);
    std::free(bank);
}

BarkFilterbank* bark_filterbank_create(int bands, int rate, int bins) {
    BarkFilterbank* bank = allocZeroed<BarkFilterbank>(1);
    if (!bank) return nullptr;
    bank->leftBand = allocZeroed<int>(bins);
    bank->rightBand = allocZeroed<int>(bins);
    bank->leftWeight = allocZeroed<float>(bins);
    bank->rightWeight = allocZeroed<float>(bins);
    bank->bandCount = bands;
    bank->binCount = bins;
    if (!bank->leftBand || !bank->rightBand || !bank->leftWeight || !bank->rightWeight) {
        barkFilterbankDestroy(bank);
        return nullptr;
    }
    const float top = barkOf(0.5f * static_cast<float>(rate));
    // Divided by bands - 1 so that the first band is centred on 0 Hz and the last on half the
    // sample rate.
    const float step = top / static_cast<float>(bands - 1);
    for (int i = 0; i < bins; i++) {
        const float f = static_cast<float>(i) * static_cast<float>(rate) / (2.0f * static_cast<float>(bins));
        const float b = barkOf(f);
        // Band k lies at or below the bin and v is the way to band k + 1. At 16000 Hz with 160
        // bins, bin 20 is 1000 Hz; its Bark value divided by the step is about 9.24, so band 9
        // gets 0.76 of it and band 10 gets 0.24.
        int k = static_cast<int>(std::floor(b / step));
        float v;
        // Keeps k + 1 a valid band number should rounding push the quotient up to the last band.
        if (k > bands - 2) {
            k = bands - 2;
            v = 1.0f;
        } else {
            v = (b - static_cast<float>(k) * step) / step;
        }
        bank->leftBand[i] = k;
        bank->leftWeight[i] = 1.0f - v;
        bank->rightBand[i] = k + 1;
        bank->rightWeight[i] = v;
    }
    return bank;
}

// N bin values (entries 0 .. N-1) summed into M bands (entries N .. N+M-1).
void bark_bins_to_bands(const BarkFilterbank* bank, float* values) {
    const int n = bank->binCount;
    float* bands = values + n;
    // The bands are accumulated below, so last frame's totals must go first. The results are sums,
    // not averages: a wide band holds the power of many bins.
    for (int j = 0; j < bank->bandCount; j++) bands[j] = 0.0f;
    for (int i = 0; i < n; i++) {
        bands[bank->leftBand[i]] += bank->leftWeight[i] * values[i];
        bands[bank->rightBand[i]] += bank->rightWeight[i] * values[i];
    }
}

// M band values (entries N .. N+M-1) spread to the N bins.
void bark_bands_to_bins(const BarkFilterbank* bank, float* values) {
    const int n = bank->binCount;
    const float* bands = values + n;
    // Overwrites the bin part of the same array. As the two weights add up to 1, this
    // interpolates, and bands that share one value give that value in every bin.
    for (int i = 0; i < n; i++) {
        values[i] = bands[bank->leftBand[i]] * bank->leftWeight[i] + bands[bank->rightBand[i]] * bank->rightWeight[i];
    }
}

// ---------------------------------------------------------------- window

// Power-complementary window: w[i]^2 + w[i + L/2]^2 = 1.
void preprocess_build_window(float* w, int len) {
    // The four quarters come from one rising curve, used forwards, mirrored or subtracted from 1.
    // The frame is windowed before the FFT and again after the inverse, so the squares are what
    // must add up to 1 for overlap-add to keep the level.
    const float inv = 1.0f / static_cast<float>(len);
    for (int i = 0; i < len; i++) {
        float x = static_cast<float>(i) * 4.0f * inv;
        bool inverted = false;
        if (x < 1.0f) {
        } else if (x < 2.0f) {
            x = 2.0f - x;
            inverted = true;
        } else if (x < 3.0f) {
            x = x - 2.0f;
            inverted = true;
        } else {
            x = 4.0f - x;
        }
        // At x = 1 the squared value is about 0.5, so a quarter and its inverted neighbour meet
        // without a jump.
        const double c = 0.5 - 0.5 * std::cos(1.271903 * static_cast<double>(x) * kPi / 2.0);
        float t = static_cast<float>(c * c);
        if (inverted) t = 1.0f - t;
        w[i] = std::sqrt(t);
    }
}

// ---------------------------------------------------------------- gain

const float kGainTable[21] = {0.82157f, 1.02017f, 1.20461f, 1.37534f, 1.53363f, 1.68092f, 1.81865f,
                              1.94811f, 2.07038f, 2.18638f, 2.29688f, 2.40255f, 2.50391f, 2.60144f,
                              2.69551f, 2.78647f, 2.87458f, 2.96015f, 3.04333f, 3.12431f, 3.20326f};

// The table has a spacing of 0.5 in theta, hence the doubling. For theta = 1.2, twice is 2.4, so
// entries 2 and 3 are blended 0.6 to 0.4 into 1.2729, and the division by the root gives about
// 1.162.
float em_gain_factor(float theta) {
    const float twice = 2.0f * theta;
    // From theta = 10 on, the formula takes over where the table ends, both being about 1.013
    // there. This also keeps k + 1 within the 21 entries.
    if (!(twice < 20.0f)) return 1.0f + 0.1296f / theta;  // k > 19
    const int k = static_cast<int>(std::floor(twice));
    if (k < 0) return 1.0f;
    const float u = twice - static_cast<float>(k);
    return ((1.0f - u) * kGainTable[k] + u * kGainTable[k + 1]) / std::sqrt(theta + 0.0001f);
}

// Truncation toward zero into an int, saturated to the int range (NaN to 0):
// for the integer results of the control requests.
int truncToInt(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// rounded: floor(x + 0.5) in double precision.
int roundToInt(double v) {
    // Halves go upwards: 2.5 becomes 3 and -2.5 becomes -2.
    return truncToInt(std::floor(v + 0.5));
}

// -|v| for any int, INT_MIN included.
int negAbs(int v) {
    // The result is negative because INT_MIN has no positive counterpart in an int. Both 15 and
    // -15 give -15.
    return v < 0 ? v : -v;
}

// A percentage request, clamped to 0 .. 100 in place, as a probability.
float percentToProb(int* iv) {
    // The caller's variable is changed too: after a request with 150 it holds 100, and the
    // probability is 1.
    if (*iv < 0) *iv = 0;
    if (*iv > 100) *iv = 100;
    return static_cast<float>(*iv) * 0.01f;
}

// Gain change rate of the gain control: dB per second as the factor of one
// frame, and back.
float dbPerSecondToStep(const SpeexPreprocessorState* st, int dbPerSecond) {
    // 0.11513 is ln(10) / 20, turning amplitude dB into a natural logarithm. With frames of 160
    // samples at 16000 Hz, 12 dB per second becomes exp(0.0138), about 1.0139 per frame.
    return std::exp(0.11513f * static_cast<float>(dbPerSecond) * static_cast<float>(st->frameLength) /
                    static_cast<float>(st->sampleRate));
}

int stepToDbPerSecond(const SpeexPreprocessorState* st, float step) {
    // 8.6858 is 20 / ln(10), the inverse of the factor above; rounding recovers whole dB after the
    // loss of precision in the float step.
    return roundToInt(8.6858 * std::log(static_cast<double>(step)) * st->sampleRate / st->frameLength);
}

int echoFrameSize(const SpeexEchoCancellerState* echo) {
    return echo->frameSize;
}

// ---------------------------------------------------------------- frame steps

void preprocess_analyse_frame(SpeexPreprocessorState* st, const int16_t* x) {
    const int n = st->binCount;
    const int w = 2 * n;
    // The window is the previous frame followed by the new one, so each sample is analysed twice,
    // in the second half and then in the first.
    for (int i = 0; i < n; i++) st->frameBuf[i] = st->inHistory[i];
    for (int i = 0; i < n; i++) st->frameBuf[n + i] = static_cast<float>(x[i]);
    // Must happen before synthesis, which overwrites x with the output.
    for (int i = 0; i < n; i++) st->inHistory[i] = static_cast<float>(x[i]);
    for (int i = 0; i < w; i++) st->frameBuf[i] *= st->window[i];
    fft_forward(st->fftTable, st->frameBuf, st->spectrum);

    float* ps = st->power;
    // Frequency zero has no imaginary part. The value at half the sample rate, spectrum entry 2n -
    // 1, is not part of the power array.
    ps[0] = st->spectrum[0] * st->spectrum[0];
    for (int i = 1; i < n; i++) {
        ps[i] = st->spectrum[2 * i - 1] * st->spectrum[2 * i - 1] + st->spectrum[2 * i] * st->spectrum[2 * i];
    }
    bark_bins_to_bands(st->barkBank, ps);
}

void preprocess_track_noise(SpeexPreprocessorState* st) {
    const int n = st->binCount;
    const float* ps = st->power;
    float* sp = st->smoothPower;
    // A fifth of the new value comes from the current power, spread over the bin and its two
    // neighbours. The two edge bins lack a neighbour and use their own power below.
    for (int i = 1; i < n - 1; i++) {
        sp[i] = 0.8f * sp[i] + 0.05f * ps[i - 1] + 0.1f * ps[i] + 0.05f * ps[i + 1];
    }
    sp[0] = 0.8f * sp[0] + 0.2f * ps[0];
    sp[n - 1] = 0.8f * sp[n - 1] + 0.2f * ps[n - 1];

    // With both minima at zero, a bin with any smoothed power counts as speech. The first
    // rollover, at frame 16, still copies the zero, so real minima appear at the second one, at
    // frame 32.
    if (st->framesSeen == 1) {
        for (int i = 0; i < n; i++) {
            st->minPower[i] = 0.0f;
            st->tmpMinPower[i] = 0.0f;
        }
    }

    int windowLength;
    // Short windows early on give a usable minimum quickly; longer ones later keep sustained
    // speech from being taken for the noise floor.
    if (st->framesSeen < 100)
        windowLength = 15;
    else if (st->framesSeen < 1000)
        windowLength = 50;
    else if (st->framesSeen < 10000)
        windowLength = 150;
    else
        windowLength = 300;

    // The temporary minimum becomes the main one and a new one is started. minPower thus looks
    // back over one to two windows, and a noise that has become louder is accepted after that time
    // at the latest.
    if (st->minWindowCount > windowLength) {
        st->minWindowCount = 0;
        for (int i = 0; i < n; i++) {
            st->minPower[i] = std::fmin(st->tmpMinPower[i], sp[i]);
            st->tmpMinPower[i] = sp[i];
        }
    } else {
        for (int i = 0; i < n; i++) {
            st->minPower[i] = std::fmin(st->minPower[i], sp[i]);
            st->tmpMinPower[i] = std::fmin(st->tmpMinPower[i], sp[i]);
        }
    }
    // Speech is assumed where the smoothed power is more than 2.5 times the tracked minimum.
    for (int i = 0; i < n; i++) st->speechPresent[i] = (0.4f * sp[i] > st->minPower[i]) ? 1 : 0;
}

// Gain floors of the bands: the noise attenuation limit on the noise and the
// echo attenuation limit on the residual echo.
void preprocess_gain_floor(SpeexPreprocessorState* st, int effectiveEchoDb) {
    const int n = st->binCount;
    // 0.2302585 is ln(10) / 10, so these are power ratios: -15 dB gives about 0.0316.
    const float a = std::exp(0.2302585f * static_cast<float>(st->noiseSuppressDb));
    const float b = std::exp(0.2302585f * static_cast<float>(effectiveEchoDb));
    for (int i = n; i < n + st->bandCount; i++) {
        const float num = a * st->noisePower[i] + b * st->echoEstimate[i];
        // The 1 keeps the divisor above zero in silence. With strong noise and no echo the floor
        // at -15 dB tends to the root of 0.0316, about 0.178. Bands are filled here; the bins get
        // their floor when it is spread.
        const float den = 1.0f + st->noisePower[i] + st->echoEstimate[i];
        st->gainFloor[i] = static_cast<float>(std::sqrt(static_cast<double>(num)) / std::sqrt(static_cast<double>(den)));
    }
}

void preprocess_update_agc(SpeexPreprocessorState* st, float pframe) {
    const int n = st->binCount;
    float sum = 0.0f;
    const float twoN = 2.0f * static_cast<float>(n);
    // Uses the power measured before any gain was applied, so the gain control does not react to
    // its own output.
    for (int i = 2; i < n; i++) sum += twoN * st->power[i] * st->loudnessCurve[i];
    const float loud = std::sqrt(1.0f + sum);

    // Frames that are hardly speech leave the loudness alone; the others count with the square of
    // their probability, up to a weight of about 0.03.
    if (pframe > 0.3f) {
        const float rho = static_cast<float>(0.03 * static_cast<double>(pframe) * static_cast<double>(pframe));
        st->loudness = (1.0f - rho) * st->loudness + rho * std::pow(0.001f * loud, 5.0f);
        st->loudnessWeightSum = (1.0f - rho) * st->loudnessWeightSum + rho;
        // Lets the allowed gain grow from 1 by at most 10 % a frame, so that a stream does not
        // begin with a sudden large boost.
        if (st->agcStartLimit < st->agcGainLimit && st->framesSeen > 20)
            st->agcStartLimit *= 1.0f + 0.1f * pframe * pframe;
    }

    // The power of -0.2 undoes the fifth power and inverts it. A steady loudness of 4000 averages
    // to 4 to the fifth, 1024, which gives 0.25; with a target of 8000 the wanted gain is 8 x 0.25
    // = 2.
    float target = 0.001f * st->agcTarget *
                   static_cast<float>(std::pow(static_cast<double>(st->loudness / (0.0001f + st->loudnessWeightSum)), -0.2));

    // Raising the gain needs probable speech and more than 20 frames of history, while lowering it
    // is allowed in any frame.
    if ((pframe > 0.5f && st->framesSeen > 20) || target < st->agcCurrentGain) {
        if (target > st->agcRiseStep * st->agcCurrentGain) target = st->agcRiseStep * st->agcCurrentGain;
        // The fall is slowed down unless the loudness has jumped at least tenfold since the last
        // frame; then the gain may drop at once.
        if (target < st->agcFallStep * st->agcCurrentGain && loud < 10.0f * st->lastFrameLoudness)
            target = st->agcFallStep * st->agcCurrentGain;
        if (target > st->agcGainLimit) target = st->agcGainLimit;
        if (target > st->agcStartLimit) target = st->agcStartLimit;
        // The gain control amplifies but does not attenuate. Written as a negated test so that a
        // NaN also ends up as 1.
        if (!(target >= 1.0f)) target = 1.0f;
        st->agcCurrentGain = target;
    }

    for (int i = 0; i < 2 * n; i++) st->spectrum[i] *= st->agcCurrentGain;
    st->lastFrameLoudness = loud;
}

// Also releases a state whose creation stopped halfway, since free accepts null and the other two
// parts are checked. An attached canceller stays with its owner.
void freeState(SpeexPreprocessorState* st) {
    barkFilterbankDestroy(st->barkBank);
    std::free(st->frameBuf);
    std::free(st->spectrum);
    std::free(st->power);
    std::free(st->finalGain);
    std::free(st->gainFloor);
    std::free(st->window);
    std::free(st->noisePower);
    std::free(st->oldPower);
    std::free(st->emGain);
    std::free(st->priorSnr);
    std::free(st->postSnr);
    std::free(st->smoothPower);
    std::free(st->minPower);
    std::free(st->tmpMinPower);
    std::free(st->speechPresent);
    std::free(st->smoothPrior);
    std::free(st->echoEstimate);
    std::free(st->residualEcho);
    std::free(st->inHistory);
    std::free(st->outOverlap);
    std::free(st->loudnessCurve);
    if (st->fftTable) fft_table_destroy(st->fftTable);
    std::free(st);
}

}  // namespace

int16_t preprocess_float_to_int16(float v) {
    if (!(v == v)) return 0;
    // Limits before the cast, because an out-of-range conversion is undefined; in-range values are
    // cut toward zero, so 100.9 gives 100.
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<int16_t>(static_cast<int>(v));
}

// Returns null for unusable arguments or when memory runs out. The caller owns the result and
// releases it with speex_preprocess_destroy.
SpeexPreprocessorState* speex_preprocess_create(int frameLength, int sampleRate) {
    // Shorter frames have no band structure, every rate-derived value divides
    // by the rate, and the largest length keeps the table sizes within an int.
    if (frameLength < 2 || sampleRate <= 0 || frameLength > std::numeric_limits<int>::max() / 8) return nullptr;

    SpeexPreprocessorState* st = allocZeroed<SpeexPreprocessorState>(1);
    if (!st) return nullptr;
    const int n = frameLength;
    const int m = kBandCount;
    const int w = 2 * n;

    st->frameLength = n;
    st->binCount = n;
    st->sampleRate = sampleRate;
    st->bandCount = m;
    st->denoiseOn = 1;
    st->vadOn = 0;
    st->dereverbOn = 0;
    st->speechStartProb = 0.35f;
    st->speechContinueProb = 0.2f;
    st->noiseSuppressDb = -15;
    st->echoSuppressDb = -40;
    st->echoSuppressActiveDb = -15;
    st->echoState = nullptr;
    st->speechProb = 0.0f;
    st->agcOn = 0;
    st->agcTarget = 8000.0f;
    st->limiterOn = 1;
    st->loudnessWeightSum = 0.5f;
    st->loudness = 1e-15f;
    st->agcCurrentGain = 1.0f;
    st->agcGainLimit = 30.0f;
    // The per-second rates become factors per frame: 160 samples at 16000 Hz give about 1.0139 for
    // the rise and 0.955 for the fall.
    st->agcRiseStep = static_cast<float>(std::exp(kDefaultRiseLog * n / sampleRate));
    st->agcFallStep = static_cast<float>(std::exp(kDefaultFallLog * n / sampleRate));
    st->lastFrameLoudness = 1.0f;
    st->agcStartLimit = 1.0f;
    st->framesSeen = 0;
    st->lastVoice = 0;
    st->minWindowCount = 0;

    st->barkBank = bark_filterbank_create(m, sampleRate, n);
    st->frameBuf = allocZeroed<float>(w);
    st->spectrum = allocZeroed<float>(w);
    st->power = allocZeroed<float>(n + m);
    st->finalGain = allocZeroed<float>(n + m);
    st->gainFloor = allocZeroed<float>(n + m);
    st->window = allocZeroed<float>(w);
    st->noisePower = allocZeroed<float>(n + m);
    st->oldPower = allocZeroed<float>(n + m);
    st->emGain = allocZeroed<float>(n + m);
    st->priorSnr = allocZeroed<float>(n + m);
    st->postSnr = allocZeroed<float>(n + m);
    st->smoothPower = allocZeroed<float>(n);
    st->minPower = allocZeroed<float>(n);
    st->tmpMinPower = allocZeroed<float>(n);
    st->speechPresent = allocZeroed<int>(n);
    st->smoothPrior = allocZeroed<float>(n + m);
    st->echoEstimate = allocZeroed<float>(n + m);
    st->residualEcho = allocZeroed<float>(n + m);
    st->inHistory = allocZeroed<float>(n);
    st->outOverlap = allocZeroed<float>(n);
    st->loudnessCurve = allocZeroed<float>(n);
    st->fftTable = fft_table_create(w);

    // One check after all the allocations is enough, because the zeroed state lets freeState skip
    // whatever was not obtained.
    if (!st->barkBank || !st->frameBuf || !st->spectrum || !st->power || !st->finalGain || !st->gainFloor ||
        !st->window || !st->noisePower || !st->oldPower || !st->emGain || !st->priorSnr || !st->postSnr ||
        !st->smoothPower || !st->minPower || !st->tmpMinPower || !st->speechPresent || !st->smoothPrior ||
        !st->echoEstimate || !st->residualEcho || !st->inHistory || !st->outOverlap || !st->loudnessCurve ||
        !st->fftTable) {
        freeState(st);
        return nullptr;
    }

    preprocess_build_window(st->window, w);
    for (int i = 0; i < n + m; i++) {
        st->noisePower[i] = 1.0f;
        st->oldPower[i] = 1.0f;
        st->emGain[i] = 1.0f;
        st->postSnr[i] = 1.0f;
        st->priorSnr[i] = 1.0f;
    }
    for (int i = 0; i < n; i++) st->speechPresent[i] = 1;

    // Loudness weight of each bin, highest near 3800 Hz, where it is 0.997 before squaring. It is
    // squared because it multiplies power, and the lower limit keeps high bins from dropping out
    // or going negative.
    for (int i = 0; i < n; i++) {
        const float f = static_cast<float>(i) * 0.5f * static_cast<float>(sampleRate) / static_cast<float>(n);
        const float d = f - 3800.0f;
        float wgt = 0.35f - 0.35f * f / 16000.0f + 0.73f * std::exp(-0.5f * d * d * 1.1111111e-6f);
        if (wgt < 0.01f) wgt = 0.01f;
        st->loudnessCurve[i] = wgt * wgt;
    }
    return st;
}

void speex_preprocess_destroy(SpeexPreprocessorState* st) {
    if (!st) return;
    freeState(st);
}

namespace {

// Counts the frame (up to 20000) and the minimum window; returns the rate at
// which the noise estimate follows the power: 1/frames at first, at least 0.03.
inline float preprocess_count_frame(SpeexPreprocessorState* st) {
    st->framesSeen++;
    // The cap prevents an overflow in long streams and still lies above 10000, so the longest
    // minimum window stays selected.
    if (st->framesSeen > 20000) st->framesSeen = 20000;
    st->minWindowCount++;
    // Frame 1 gives 1, so a bin that is updated takes over the measured power completely. Frame 33
    // gives 0.0303, and from frame 34 on the limit of 0.03 holds.
    float beta = 1.0f / static_cast<float>(st->framesSeen);
    if (beta < 0.03f) beta = 0.03f;
    return beta;
}

// Residual echo of the attached canceller, decaying by 0.6 a frame where the
// new one is lower; a canceller of another frame size writes a residual of
// another length and is not read. An implausible residual counts as none.
inline void preprocess_residual_echo(SpeexPreprocessorState* st) {
    const int n = st->binCount;
    if (!st->echoState || echoFrameSize(st->echoState) != n) {
        for (int i = 0; i < n + st->bandCount; i++) st->echoEstimate[i] = 0.0f;
        return;
    }
    speex_echo_residual(st->echoState, st->residualEcho);
    const float first = st->residualEcho[0];
    // Written as a negated range test so that NaN is rejected along with negative and huge values.
    if (!(first >= 0.0f && first < static_cast<float>(n) * 1e9f)) {
        for (int i = 0; i < n; i++) st->residualEcho[i] = 0.0f;
    }
    for (int i = 0; i < n; i++) {
        // An infinite value must not get into the estimate: multiplied by 0.6 it would remain
        // infinite in all later frames.
        if (!std::isfinite(st->residualEcho[i])) st->residualEcho[i] = 0.0f;
        // With 100 stored and 20 arriving in each frame, the estimate goes 60, 36, 21.6 and then
        // stays at 20.
        const float decayed = 0.6f * st->echoEstimate[i];
        st->echoEstimate[i] = decayed > st->residualEcho[i] ? decayed : st->residualEcho[i];
    }
    bark_bins_to_bands(st->barkBank, st->echoEstimate);
}

// Noise estimate, held where speech is present unless it is above the
// current power.
inline void preprocess_update_noise(SpeexPreprocessorState* st, float beta) {
    const float betaRest = 1.0f - beta;
    for (int i = 0; i < st->binCount; i++) {
        // The estimate can thus fall at any time, but it rises only in bins judged free of speech.
        // It needs the flags from preprocess_track_noise for the same frame.
        if (!st->speechPresent[i] || st->noisePower[i] > st->power[i]) {
            const float v = betaRest * st->noisePower[i] + beta * st->power[i];
            st->noisePower[i] = v > 0.0f ? v : 0.0f;
        }
    }
    // The bands are summed again from the bins, so they hold no noise history of their own.
    bark_bins_to_bands(st->barkBank, st->noisePower);
}

// A-posteriori and a-priori SNRs of every bin and band (the residual echo
// counts three times as noise); on the first frame the clean-speech estimate
// starts at the frame's power.
inline void preprocess_update_snrs(SpeexPreprocessorState* st) {
    const int entries = st->binCount + st->bandCount;
    if (st->framesSeen == 1) {
        for (int i = 0; i < entries; i++) st->oldPower[i] = st->power[i];
    }
    for (int i = 0; i < entries; i++) {
        // The 1 avoids a division by zero when noise and echo are both zero.
        const float noise = 1.0f + st->noisePower[i] + 3.0f * st->echoEstimate[i];
        const float inv = 1.0f / noise;
        float post = st->power[i] * inv - 1.0f;
        if (post > 100.0f) post = 100.0f;
        st->postSnr[i] = post;
        const float ratio = st->oldPower[i] / (st->oldPower[i] + noise);
        // Weight of the current frame, from 0.1 when the old speech power is small up to 0.99 when
        // it dominates. With power 500, noise 100 and old power 300, post is 4, ratio 0.75, gamma
        // about 0.60, and prior 0.60 x 4 + 0.40 x 3, about 3.6.
        const float gamma = 0.1f + 0.89f * (ratio * ratio);
        float prior = gamma * (post > 0.0f ? post : 0.0f) + (1.0f - gamma) * st->oldPower[i] * inv;
        if (prior > 100.0f) prior = 100.0f;
        st->priorSnr[i] = prior;
    }
}

// The a-priori SNR smoothed over time, and over neighbouring bins; returns
// the frame's speech probability from the bands' average.
inline float preprocess_speech_probability(SpeexPreprocessorState* st) {
    const int n = st->binCount;
    const int m = st->bandCount;
    st->smoothPrior[0] = 0.7f * st->smoothPrior[0] + 0.3f * st->priorSnr[0];
    for (int i = 1; i < n - 1; i++) {
        st->smoothPrior[i] = 0.7f * st->smoothPrior[i] + 0.15f * st->priorSnr[i] + 0.075f * st->priorSnr[i - 1] +
                             0.075f * st->priorSnr[i + 1];
    }
    // The last bin has no right neighbour, and the bands are not mixed with each other, so these
    // entries are smoothed over time only.
    for (int i = n - 1; i < n + m; i++) st->smoothPrior[i] = 0.7f * st->smoothPrior[i] + 0.3f * st->priorSnr[i];

    float z = 0.0f;
    for (int i = n; i < n + m; i++) z += st->smoothPrior[i];
    // Runs from 0.1 at an average of zero to just under 0.999, and an average of 0.15 gives about
    // 0.55. Staying clear of 0 and 1 matters to the odds computed in preprocess_band_gains.
    return 0.1f + 0.899f / (1.0f + 0.15f / (z / static_cast<float>(m)));
}

// Echo attenuation between the idle and the talking limit, whole dB.
inline int preprocess_echo_suppress_db(const SpeexPreprocessorState* st, float pframe) {
    // The cast cuts toward zero: limits of -40 and -15 at a probability of 0.5 give -27.5 and so
    // -27.
    return static_cast<int>((1.0f - pframe) * static_cast<float>(st->echoSuppressDb) +
                            pframe * static_cast<float>(st->echoSuppressActiveDb));
}

// Ephraim-Malah gain of entry i from its SNRs, at most 1; theta is its
// argument of the gain factor.
inline float preprocess_em_gain(const SpeexPreprocessorState* st, int i, float& theta) {
    const float prior = st->priorSnr[i];
    // Prior and posterior SNRs of 3 give r = 0.75 and theta = 3; the table factor is then about
    // 1.05 and the gain about 0.787.
    const float r = prior / (prior + 1.0f);
    theta = r * (1.0f + st->postSnr[i]);
    const float g = r * em_gain_factor(theta);
    return g > 1.0f ? 1.0f : g;
}

// Clean-speech power of entry i under gain g, for the next frame's SNR.
inline void preprocess_update_clean_power(SpeexPreprocessorState* st, int i, float g) {
    // preprocess_update_snrs must have read oldPower before this runs, because it needs the value
    // of the previous frame.
    st->oldPower[i] = 0.2f * st->oldPower[i] + 0.8f * g * g * st->power[i];
}

// Band gains and speech-presence probabilities (in finalGain).
inline void preprocess_band_gains(SpeexPreprocessorState* st, float pframe) {
    const int n = st->binCount;
    for (int i = n; i < n + st->bandCount; i++) {
        float theta;
        const float g = preprocess_em_gain(st, i, theta);
        st->emGain[i] = g;
        preprocess_update_clean_power(st, i, g);
        const float p1 = 0.199f + 0.8f / (1.0f + 0.15f / st->smoothPrior[i]);
        // q is the probability that speech is absent. Both factors lie strictly between 0 and 1,
        // so q does too and the odds are finite.
        const float q = 1.0f - pframe * p1;
        const double odds = static_cast<double>(q / (1.0f - q));
        // With q = 0.5, a prior of 3 and theta = 3, the product is 4 x 0.0498, about 0.2, and the
        // presence probability about 0.83.
        st->finalGain[i] = static_cast<float>(1.0 / (1.0 + odds * (1.0 + static_cast<double>(st->priorSnr[i])) *
                                                              std::exp(-static_cast<double>(theta))));
    }
}

// Bin gains: the bin's own gain, at most three times its band's, mixed with
// the gain floor by the band's speech-presence probability (both spread over
// the bins).
inline void preprocess_bin_gains(SpeexPreprocessorState* st) {
    // Expects the bin parts of emGain, finalGain and gainFloor to hold values spread from the
    // bands. The loop replaces the first two with the bin's own results, so it can run just once
    // per spreading.
    for (int i = 0; i < st->binCount; i++) {
        float theta;
        float g = preprocess_em_gain(st, i, theta);
        const float p = st->finalGain[i];
        // The limit stops a single bin from standing out far above its surroundings, which would
        // be heard as a short tone.
        if (0.333f * g > st->emGain[i]) g = 3.0f * st->emGain[i];
        st->emGain[i] = g;
        preprocess_update_clean_power(st, i, g);
        // Mixed as square roots and squared afterwards: p = 0.5, a floor of 0.04 and a gain of
        // 0.64 give 0.5 x 0.2 + 0.5 x 0.8 = 0.5 and so 0.25.
        const float mixed = static_cast<float>((1.0f - p) * std::sqrt(static_cast<double>(st->gainFloor[i])) +
                                               p * std::sqrt(static_cast<double>(g)));
        st->finalGain[i] = mixed * mixed;
    }
}

// The gains on the spectrum (unity with denoising off).
inline void preprocess_apply_gains(SpeexPreprocessorState* st) {
    const int n = st->binCount;
    // The noise and speech estimates have been updated by now, so they stay current while
    // denoising is off.
    if (!st->denoiseOn) {
        for (int i = 0; i < n + st->bandCount; i++) st->finalGain[i] = 1.0f;
    }
    for (int i = 1; i < n; i++) {
        st->spectrum[2 * i - 1] *= st->finalGain[i];
        st->spectrum[2 * i] *= st->finalGain[i];
    }
    st->spectrum[0] *= st->finalGain[0];
    // The value at half the sample rate has no gain of its own and borrows that of the highest
    // bin.
    st->spectrum[2 * n - 1] *= st->finalGain[n - 1];
}

// Peak limiter over the whole window, before the synthesis window.
inline void preprocess_limit_peak(SpeexPreprocessorState* st) {
    const int w = 2 * st->binCount;
    float peak = 0.0f;
    for (int i = 0; i < w; i++) {
        const float a = std::fabs(st->frameBuf[i]);
        if (a > peak) peak = a;
    }
    if (peak > 28000.0f) {
        // One factor for the whole window keeps the waveform's shape: a peak of 56000 halves every
        // sample.
        const float scale = 28000.0f / peak;
        for (int i = 0; i < w; i++) st->frameBuf[i] *= scale;
    }
}

// Synthesis window and overlap-add into the frame.
inline void preprocess_synthesise(SpeexPreprocessorState* st, int16_t* x) {
    const int n = st->binCount;
    for (int i = 0; i < 2 * n; i++) st->frameBuf[i] *= st->window[i];
    for (int i = 0; i < n; i++) {
        // Adds the first half of this window to the kept second half of the last one. Both cover
        // the previous input frame, so the output is one frame behind the input. The sum must be
        // written before the kept half is replaced.
        x[i] = preprocess_float_to_int16(st->outOverlap[i] + st->frameBuf[i]);
        st->outOverlap[i] = st->frameBuf[n + i];
    }
}

// Voice decision: every frame counts as voice unless the decision is on.
inline int preprocess_voice_decision(SpeexPreprocessorState* st, float pframe) {
    st->speechProb = pframe;
    if (!st->vadOn) return 1;
    // Two thresholds stop the decision from flickering. With 0.35 and 0.2, the probabilities 0.40,
    // 0.25, 0.15, 0.25 give 1, 1, 0, 0: a value of 0.25 continues speech but does not start it.
    st->lastVoice = pframe > st->speechStartProb || (st->lastVoice && pframe > st->speechContinueProb) ? 1 : 0;
    return st->lastVoice;
}

}  // namespace

// Processes one frame in place; x must hold frameLength samples. Returns the voice decision, or 0
// for a null argument. The steps depend on their order, since later ones read arrays that earlier
// ones filled for the same frame.
int speex_preprocess_frame(SpeexPreprocessorState* st, int16_t* x) {
    if (!st || !x) return 0;
    const float beta = preprocess_count_frame(st);
    preprocess_residual_echo(st);
    preprocess_analyse_frame(st, x);
    preprocess_track_noise(st);
    preprocess_update_noise(st, beta);
    preprocess_update_snrs(st);
    const float pframe = preprocess_speech_probability(st);
    preprocess_gain_floor(st, preprocess_echo_suppress_db(st, pframe));
    preprocess_band_gains(st, pframe);
    // The bands are finished first and then spread, because preprocess_bin_gains reads the band
    // values from the bin entries.
    bark_bands_to_bins(st->barkBank, st->finalGain);
    bark_bands_to_bins(st->barkBank, st->emGain);
    bark_bands_to_bins(st->barkBank, st->gainFloor);
    preprocess_bin_gains(st);
    preprocess_apply_gains(st);
    // Comes after the noise gains and before the inverse FFT, since it scales the spectrum; the
    // limiter can then catch peaks that the added gain creates.
    if (st->agcOn) preprocess_update_agc(st, pframe);
    fft_inverse(st->fftTable, st->spectrum, st->frameBuf);
    if (st->limiterOn) preprocess_limit_peak(st);
    preprocess_synthesise(st, x);
    return preprocess_voice_decision(st, pframe);
}

// Returns 0 for an accepted request and -1 for an unknown number, a null state or a missing value.
// The unknown number is tested first and is reported even without a state.
int speex_preprocess_ctl(SpeexPreprocessorState* st, int request, void* value) {
    const bool known = (request >= 0 && request <= 31) || (request >= 33 && request <= 45 && request % 2 == 1) ||
                       (request >= 45 && request <= 49);
    if (!known) {
        std::fprintf(stderr, "warning: %s %d\n", kUnknownRequestText, request);
        return -1;
    }
    if (!st) return -1;
    // Requests 10 .. 13 never touch the value; for request 24 the pointer
    // itself is the setting (null detaches).
    const bool needsValue = !(request >= 10 && request <= 13) && request != PP_SET_ECHO_STATE;
    if (needsValue && !value) {
        std::fprintf(stderr, "warning: %s %d\n", kNullValueText, request);
        return -1;
    }

    // The request decides how the value is read, and nothing checks its type: the caller must pass
    // a pointer to the matching kind of variable.
    int* iv = static_cast<int*>(value);
    float* fv = static_cast<float*>(value);
    const int n = st->binCount;

    switch (request) {
    case PP_SET_DENOISE:
        st->denoiseOn = *iv;
        break;
    case PP_GET_DENOISE:
        *iv = st->denoiseOn;
        break;
    case PP_SET_AGC:
        st->agcOn = *iv;
        break;
    case PP_GET_AGC:
        *iv = st->agcOn;
        break;
    case PP_SET_VAD:
        std::fprintf(stderr, "warning: %s\n", kVadText);
        st->vadOn = *iv;
        break;
    case PP_GET_VAD:
        *iv = st->vadOn;
        break;
    case PP_SET_AGC_LEVEL:
        st->agcTarget = *fv;
        // The limits keep the target within the 16-bit sample range and above zero.
        // PP_SET_AGC_TARGET sets the same field from an int.
        if (st->agcTarget < 1.0f) st->agcTarget = 1.0f;
        if (st->agcTarget > 32768.0f) st->agcTarget = 32768.0f;
        break;
    case PP_GET_AGC_LEVEL:
        *fv = st->agcTarget;
        break;
    case PP_SET_DEREVERB:
        st->dereverbOn = *iv;
        break;
    case PP_GET_DEREVERB:
        *iv = st->dereverbOn;
        break;
    case 10:
    case 11:
    case 12:
    case 13:
        break;
    case PP_SET_PROB_START:
        st->speechStartProb = percentToProb(iv);
        break;
    case PP_GET_PROB_START:
        *iv = truncToInt(st->speechStartProb * 100.0f);
        break;
    case PP_SET_PROB_CONTINUE:
        st->speechContinueProb = percentToProb(iv);
        break;
    case PP_GET_PROB_CONTINUE:
        *iv = truncToInt(st->speechContinueProb * 100.0f);
        break;
    case PP_SET_NOISE_SUPPRESS:
        st->noiseSuppressDb = negAbs(*iv);
        break;
    case PP_GET_NOISE_SUPPRESS:
        *iv = st->noiseSuppressDb;
        break;
    case PP_SET_ECHO_SUPPRESS:
        st->echoSuppressDb = negAbs(*iv);
        break;
    case PP_GET_ECHO_SUPPRESS:
        *iv = st->echoSuppressDb;
        break;
    case PP_SET_ECHO_SUPPRESS_ACTIVE:
        st->echoSuppressActiveDb = negAbs(*iv);
        break;
    case PP_GET_ECHO_SUPPRESS_ACTIVE:
        *iv = st->echoSuppressActiveDb;
        break;
    case PP_SET_ECHO_STATE: {
        SpeexEchoCancellerState* echo = static_cast<SpeexEchoCancellerState*>(value);
        // A mismatch is reported but the canceller is still attached; preprocess_residual_echo
        // then treats its echo as zero.
        if (echo && echoFrameSize(echo) != n) std::fprintf(stderr, "warning: %s %d\n", kEchoSizeText, echoFrameSize(echo));
        st->echoState = echo;
        break;
    }
    case PP_GET_ECHO_STATE:
        *static_cast<SpeexEchoCancellerState**>(value) = st->echoState;
        break;
    case PP_SET_AGC_INCREMENT:
        st->agcRiseStep = dbPerSecondToStep(st, *iv);
        break;
    case PP_GET_AGC_INCREMENT:
        *iv = stepToDbPerSecond(st, st->agcRiseStep);
        break;
    case PP_SET_AGC_DECREMENT:
        // The sign is used as given, so a falling gain needs a negative number: -40 gives about
        // 0.955 for frames of 10 ms.
        st->agcFallStep = dbPerSecondToStep(st, *iv);
        break;
    case PP_GET_AGC_DECREMENT:
        *iv = stepToDbPerSecond(st, st->agcFallStep);
        break;
    case PP_SET_AGC_MAX_GAIN:
        // Converts dB to a linear factor: 30 gives about 31.6. The initial factor of 30 reads back
        // as 30 dB, from 29.5 rounded.
        st->agcGainLimit = std::exp(0.11513f * static_cast<float>(*iv));
        break;
    case PP_GET_AGC_MAX_GAIN:
        *iv = roundToInt(8.6858 * std::log(static_cast<double>(st->agcGainLimit)));
        break;
    // Takes the fifth root of the running average, which is in thousandths of the sample scale: a
    // stored 1024 reads as 4.
    case PP_GET_AGC_LOUDNESS:
        *iv = truncToInt(std::pow(st->loudness, 0.2f));
        break;
    case PP_GET_AGC_GAIN:
        *iv = roundToInt(8.6858 * std::log(static_cast<double>(st->agcCurrentGain)));
        break;
    case PP_GET_PSD_SIZE:
    case PP_GET_NOISE_PSD_SIZE:
        *iv = st->binCount;
        break;
    case PP_GET_PSD:
        // The caller's array needs room for binCount ints, the number PP_GET_PSD_SIZE reports. The
        // values are the input power of the last frame, before any gain.
        for (int i = 0; i < n; i++) iv[i] = truncToInt(st->power[i]);
        break;
    case PP_GET_NOISE_PSD:
        for (int i = 0; i < n; i++) iv[i] = truncToInt(st->noisePower[i]);
        break;
    case PP_GET_PROB:
        *iv = truncToInt(st->speechProb * 100.0f);
        break;
    case PP_SET_AGC_TARGET:
        st->agcTarget = static_cast<float>(*iv);
        if (st->agcTarget < 1.0f) st->agcTarget = 1.0f;
        if (st->agcTarget > 32768.0f) st->agcTarget = 32768.0f;
        break;
    case PP_GET_AGC_TARGET:
        *iv = truncToInt(st->agcTarget);
        break;
    case PP_SET_OUTPUT_LIMITER:
        st->limiterOn = *iv;
        break;
    case PP_GET_OUTPUT_LIMITER:
        *iv = st->limiterOn;
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace KivVoice
