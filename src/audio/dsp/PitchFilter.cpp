/*
 * Shifts the pitch of 16-bit audio in place and keeps the state of one running stream between
 * calls. process converts the samples to floats for shiftBlock, which fills a sliding input queue
 * and takes finished samples from an output queue. Whenever a hop of n / 32 samples has come in,
 * processWindow analyses the last n samples, moves the bins by the warp from prepareTables and
 * adds the result to overlapSum_. Blocks must arrive in stream order, with reset between unrelated
 * streams. No lock is taken, so calls on one object must not overlap.
 */
#include "audio/dsp/PitchFilter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kivhost/Logger.h"

namespace KivVoice {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr int32_t kTableSize = 1024;
constexpr double kTableStep = 0.006135923151542565;  // 2 pi / 1024
constexpr double kTableScale = 162.9746551513672;    // 1024 / 2 pi, as a float
constexpr float kSampleScale = 3.0517578125e-05f;    // 1 / 32768
constexpr char kTag[] = "MediaEngine";

// sin(2 pi i / 1024) kept to six significant digits, as the table has
// always been written.
const std::array<double, kTableSize>& sineTable() {
    // Built once, on the first call, and shared by every filter; the language makes this
    // initialisation thread-safe, and the table is constant afterwards.
    static const std::array<double, kTableSize> table = [] {
        std::array<double, kTableSize> t{};
        char text[32];
        for (int32_t i = 0; i < kTableSize; ++i) {
            std::snprintf(text, sizeof(text), "%.6g", std::sin(kTwoPi * i / kTableSize));
            t[i] = std::strtod(text, nullptr);
        }
        return t;
    }();
    return table;
}

double cosineLookup(double x) { return PitchFilter::sineLookup(x + kPi / 2.0); }

// Hann weight of position k in a window of n.
double hann(int32_t k, int32_t n) { return 0.5 - 0.5 * cosineLookup(kTwoPi * k / n); }

// Truncation toward zero, the low 16 bits kept (no saturation).
int16_t toSample(float value) {
    const float scaled = value * 32768.0f;
    if (!std::isfinite(scaled)) return 0;
    // Reduced before the integer casts because converting an out-of-range double to int32_t is
    // undefined. A value of 1.0 gives 32768, which comes out as -32768.
    const double wrapped = std::fmod(std::trunc(static_cast<double>(scaled)), 65536.0);
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(wrapped))));
}

}  // namespace

PitchFilter::PitchFilter() { sineTable(); }

PitchFilter::~PitchFilter() = default;

int32_t PitchFilter::transformSize(int32_t rate) {
    // Integer division: 44100 gives 2 and so 1024, 48000 gives 3 and so 2048, the first power of
    // two reaching 1536. Zero and negative rates end at 512.
    const int32_t q = std::max(rate / 16000, 1);
    int32_t n = 512;
    while (n < 512 * q && n < kMaxSize) n *= 2;
    return n;
}

double PitchFilter::sineLookup(double x) {
    if (!std::isfinite(x)) return 0.0;
    const std::array<double, kTableSize>& table = sineTable();
    // fmod keeps the sign of x, so a negative remainder is moved up one turn before it can index
    // the table.
    double y = std::fmod(x, kTwoPi);
    if (y < 0.0) y += kTwoPi;
    const int32_t k = static_cast<int32_t>(std::floor(y / kTableStep));
    // A tiny negative remainder lifted by 2 pi can round to 2 pi itself.
    if (k < 0 || k >= kTableSize) return table[0];
    if (k + 1 < kTableSize) return table[k] + (y - k * kTableStep) * (table[k + 1] - table[k]) * kTableScale;
    // The last entry has no right neighbour in the table and is returned without interpolation.
    return table[k];
}

void PitchFilter::setSampleRate(int32_t rate) {
    if (rate <= 0) Logger::LogA(3, kTag, "pitch filter: sample rate %d is not positive", static_cast<int>(rate));
    // The value is stored even when it was reported: transformSize then gives 512 and
    // processWindow counts frequencies in bins. A rate that keeps the transform size lets the
    // stream run on without a restart.
    sampleRate_ = rate;
}

void PitchFilter::reset() { clearState(); }

void PitchFilter::clearState() {
    for (std::vector<float>* array : {&inputQueue_, &outputQueue_, &spectrumWork_, &previousPhase_, &phaseSum_,
                                      &overlapSum_, &analysisFreq_, &analysisMag_, &synthesisFreq_, &synthesisMag_}) {
        std::fill(array->begin(), array->end(), 0.0f);
    }
    // Marks the stream as not started. The window and warp tables stay, since they depend on the
    // transform size and not on the audio.
    queuePos_ = 0;
}

void PitchFilter::process(int16_t* samples, int32_t byteCount) {
    if (byteCount < 0) {
        Logger::LogA(3, kTag, "pitch filter: negative byte count %d refused", static_cast<int>(byteCount));
        return;
    }
    const int32_t n = byteCount / 2;
    // Comes before the null check, so an empty block passes silently even with a null pointer. An
    // odd last byte is left as it is.
    if (n == 0) return;
    if (samples == nullptr) {
        Logger::LogA(3, kTag, "pitch filter: null buffer of %d bytes refused", static_cast<int>(byteCount));
        return;
    }
    if (n > kMaxSize) {
        Logger::LogA(3, kTag, "pitch filter: block of %d samples refused (at most %d); left unshifted",
                     static_cast<int>(n), static_cast<int>(kMaxSize));
        return;
    }
    std::vector<float> input(n);
    std::vector<float> output(n);
    for (int32_t i = 0; i < n; ++i) input[i] = static_cast<float>(samples[i]) * kSampleScale;
    shiftBlock(n, input.data(), output.data());
    for (int32_t i = 0; i < n; ++i) samples[i] = toSample(output[i]);
}

bool PitchFilter::shiftBlock(int32_t count, const float* input, float* output) {
    if (count < 0 || count > kMaxSize || (count > 0 && (input == nullptr || output == nullptr))) return false;
    const int32_t n = transformSize(sampleRate_);
    // queuePos_ runs from here to n - 1: 496 to 511 at size 512, 992 to 1023 at size 1024. The
    // ranges of different sizes do not overlap, which is how the position alone reveals a changed
    // size.
    const int32_t latency = n - n / kOversampling;
    // A stream started at another transform size cannot go on: its queue
    // position lies outside this size's window. Start afresh.
    if (queuePos_ != 0 && (queuePos_ < latency || queuePos_ >= n)) {
        Logger::LogA(1, kTag, "pitch filter: transform size now %d, stream restarted", static_cast<int>(n));
        clearState();
    }
    if (queuePos_ == 0) queuePos_ = latency;
    for (int32_t i = 0; i < count; ++i) {
        inputQueue_[queuePos_] = input[i];
        // Reads what the previous window produced, so the first hop is silence. A sample needs 32
        // windows to move from the back of the queue to its front and therefore comes out n
        // samples after it went in.
        output[i] = outputQueue_[queuePos_ - latency];
        ++queuePos_;
        if (queuePos_ >= n) {
            queuePos_ = latency;
            processWindow(n);
        }
    }
    return true;
}

void PitchFilter::prepareTables(int32_t n) {
    if (tableSize_ == n) return;
    const int32_t half = n / 2;
    for (int32_t k = 0; k < n; ++k) window_[k] = hann(k, n);
    // Bin k moves to bin m(k / half) * half with
    // m(t) = t log2(1 + t) + 1.7 t (1 - t): about 1.7 t at the bottom, 1 at the top.
    for (int32_t k = 0; k <= half; ++k) {
        const float t = static_cast<float>(k) / static_cast<float>(half);
        const float bend = 1.7f * t * (1.0f - t);
        const double m = std::log(t + 1.0) * t / std::log(2.0) + bend;
        warpBin_[k] = static_cast<int32_t>(m * half);
        // Taken from the truncated bin, so that frequency and bin move by the same ratio. With
        // half = 256, bin 10 maps to 16.89, is stored as 16 and gets the factor 1.6. Near the top
        // the curve is almost flat, and several bins share one target.
        warpFactor_[k] = k > 0 ? static_cast<double>(warpBin_[k]) / k : 1.7;
    }
    tableSize_ = n;
}

void PitchFilter::processWindow(int32_t n) {
    prepareTables(n);
    const int32_t step = n / kOversampling;
    const int32_t latency = n - step;
    const int32_t half = n / 2;
    // Bin spacing in Hz; without a usable rate the frequencies are kept in
    // bins, which gives the same result (the spacing cancels out).
    const double spacing = sampleRate_ > 0 ? static_cast<double>(sampleRate_) / n : 1.0;
    // Phase advance of bin 1 over one hop, 2 pi / 32; a tone centred on bin k advances k times as
    // much.
    const double expected = kTwoPi * step / n;
    float* work = spectrumWork_.data();

    for (int32_t k = 0; k < n; ++k) {
        work[2 * k] = static_cast<float>(inputQueue_[k] * window_[k]);
        work[2 * k + 1] = 0.0f;
    }
    fft(work, n, -1);

    for (int32_t k = 0; k <= half; ++k) {
        const double re = work[2 * k];
        const double im = work[2 * k + 1];
        const double magnitude = 2.0 * std::sqrt(re * re + im * im);
        const double phase = std::atan2(im, re);
        double d = phase - previousPhase_[k];
        previousPhase_[k] = static_cast<float>(phase);
        d -= k * expected;
        // Rounds d / pi to an even number so that whole turns are removed and d ends within -pi to
        // pi. For d = 3.5 pi, p is 3, becomes 4, and leaves -0.5 pi.
        long p = static_cast<long>(d / kPi);
        if (p >= 0)
            p += p & 1;
        else
            p -= p & 1;
        d -= kPi * p;
        // A leftover advance of 2 pi / 32 per hop means the tone lies exactly one bin above the
        // bin's centre.
        analysisFreq_[k] = static_cast<float>(k * spacing + kOversampling * d / kTwoPi * spacing);
        analysisMag_[k] = static_cast<float>(magnitude);
    }

    std::fill(synthesisMag_.begin(), synthesisMag_.begin() + n, 0.0f);
    std::fill(synthesisFreq_.begin(), synthesisFreq_.begin() + n, 0.0f);

    for (int32_t k = 0; k <= half; ++k) {
        const int32_t j = warpBin_[k];
        if (j > half) continue;
        const double factor = warpFactor_[k];
        const float a = analysisMag_[k];
        const float freq = static_cast<float>(analysisFreq_[k] * factor);
        int32_t target = j;
        // A bin holds at most 100. With 80 stored and 30 arriving, the magnitude goes to the upper
        // neighbour if that has room, then to the lower one; otherwise the bin is set to 100. The
        // last frequency written to a bin wins.
        if (synthesisMag_[j] + a <= 100.0f) {
        } else if (j + 1 <= half && synthesisMag_[j + 1] + a < 100.0f) {
            target = j + 1;
        } else if (j - 1 >= 0 && synthesisMag_[j - 1] + a < 100.0f) {
            target = j - 1;
        } else {
            synthesisMag_[j] = 100.0f;
            synthesisFreq_[j] = freq;
            continue;
        }
        synthesisMag_[target] += a;
        synthesisFreq_[target] = freq;
    }

    for (int32_t k = 0; k <= half; ++k) {
        const double d = (synthesisFreq_[k] - k * spacing) / spacing * kTwoPi * (1.0 / kOversampling) + k * expected;
        // Kept within one turn: an ever-growing float sum loses the phase's
        // precision within minutes of a stream.
        phaseSum_[k] = static_cast<float>(std::remainder(phaseSum_[k] + d, kTwoPi));
        work[2 * k] = static_cast<float>(synthesisMag_[k] * cosineLookup(phaseSum_[k]));
        work[2 * k + 1] = static_cast<float>(synthesisMag_[k] * sineLookup(phaseSum_[k]));
    }
    // Bins above the middle are cleared instead of mirrored, and the output uses the real part
    // alone; the doubled magnitude from the analysis makes up for the missing half.
    std::fill(work + n + 2, work + 2 * n, 0.0f);
    fft(work, n, 1);

    const double scale = static_cast<double>(half) * kOversampling;
    for (int32_t k = 0; k < n; ++k) {
        overlapSum_[k] += static_cast<float>(2.0 * window_[k] * work[2 * k] / scale);
    }

    std::copy(overlapSum_.begin(), overlapSum_.begin() + step, outputQueue_.begin());
    // Entries from n upward stay zero, so this shift also brings a hop of zeros into the tail,
    // where the next window starts adding.
    std::memmove(overlapSum_.data(), overlapSum_.data() + step, sizeof(float) * n);
    std::memmove(inputQueue_.data(), inputQueue_.data() + step, sizeof(float) * latency);
}

void PitchFilter::fft(float* data, int32_t n, int32_t sign) {
    if (data == nullptr || n < 1 || (n & (n - 1)) != 0) return;
    const int32_t total = 2 * n;
    // Reorders the values by bit-reversed index, as the in-place butterflies need. With n = 4,
    // value 1 changes places with value 2; the test i < j keeps a pair from being swapped back.
    for (int32_t i = 2; i < total - 2; i += 2) {
        int32_t j = 0;
        for (int32_t b = 2; b < total; b <<= 1) {
            if (i & b) ++j;
            j <<= 1;
        }
        if (i < j) {
            std::swap(data[i], data[j]);
            std::swap(data[i + 1], data[j + 1]);
        }
    }
    const int32_t stages = static_cast<int32_t>(std::log(static_cast<double>(n)) / std::log(2.0) + 0.5);
    int32_t span = 2;
    for (int32_t s = 0; s < stages; ++s) {
        span <<= 1;
        const int32_t half = span >> 1;
        const float angle = static_cast<float>(kPi / (half >> 1));
        const float wr = static_cast<float>(cosineLookup(angle));
        const float wi = static_cast<float>(sign * sineLookup(angle));
        float ur = 1.0f;
        float ui = 0.0f;
        // The outer loop steps through the rotation factors and the inner one through the blocks,
        // so a factor is computed once per stage, by multiplying the previous one with (wr, wi).
        for (int32_t j = 0; j < half; j += 2) {
            for (int32_t i = j; i < total; i += span) {
                float* a = data + i;
                float* b = data + i + half;
                const float tr = b[0] * ur - b[1] * ui;
                const float ti = b[0] * ui + b[1] * ur;
                b[0] = a[0] - tr;
                b[1] = a[1] - ti;
                a[0] += tr;
                a[1] += ti;
            }
            const float next = ur * wr - ui * wi;
            ui = ur * wi + ui * wr;
            ur = next;
        }
    }
}

}  // namespace KivVoice
