// Deterministic test signals for the signal-processing suites and benches:
// a speech-like signal (glottal pulse train with a gliding pitch, three
// formant resonators that move per syllable, a syllable envelope with pauses,
// a touch of aspiration noise), white noise, and room-like echo paths.
//
// Everything derives from a seed through its own generator, so figures
// measured on these signals are the same on every machine.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace KivTest {

class Xorshift {
public:
    explicit Xorshift(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull ^ 0xD1B54A32D192ED03ull) {
        if (s_ == 0) s_ = 1;
    }
    uint64_t next() {
        s_ ^= s_ >> 12;
        s_ ^= s_ << 25;
        s_ ^= s_ >> 27;
        return s_ * 0x2545F4914F6CDD1Dull;
    }
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    double gaussian() {
        double u1 = uniform();
        if (u1 < 1e-300) u1 = 1e-300;
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
    }

private:
    uint64_t s_;
};

inline std::vector<double> whiteNoise(size_t n, double rms, uint64_t seed) {
    Xorshift rng(seed);
    std::vector<double> x(n);
    for (auto& v : x) v = rms * rng.gaussian();
    return x;
}

struct SpeechOptions {
    double rms = 3000.0;          // level over the voiced parts
    double syllablesPerSecond = 4.0;
    double pauseShare = 0.3;      // share of syllable slots that stay silent
    double pitchLowHz = 95.0;
    double pitchHighHz = 210.0;
};

// Speech-like signal of n samples at `rate` Hz. Syllables carry a vowel
// (three formants), a pitch contour and a raised-cosine envelope; some slots
// are pauses. `voiced` (optional) receives, per sample, whether the
// syllable envelope is above a tenth of its peak.
inline std::vector<double> syntheticSpeech(size_t n, int rate, uint64_t seed, const SpeechOptions& opt = SpeechOptions(),
                                           std::vector<bool>* voiced = nullptr) {
    static const double kVowels[][3] = {
        {730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480}, {570, 840, 2410},
        {300, 870, 2240},  {660, 1720, 2410}, {490, 1350, 1690}, {440, 1020, 2240},
    };
    static const double kBandwidths[3] = {90.0, 110.0, 170.0};
    Xorshift rng(seed);
    std::vector<double> out(n, 0.0);
    if (voiced) voiced->assign(n, false);
    const double fs = rate;
    const size_t slot = static_cast<size_t>(fs / opt.syllablesPerSecond);

    // Resonator state (three cascaded two-pole sections).
    double y1[3] = {0, 0, 0}, y2[3] = {0, 0, 0};
    double phase = 0.0;
    for (size_t start = 0; start < n; start += slot) {
        const bool pause = rng.uniform() < opt.pauseShare;
        const size_t len = std::min(slot, n - start);
        const double* vowel = kVowels[rng.next() % 8];
        const double* next = kVowels[rng.next() % 8];
        const double f0a = rng.uniform(opt.pitchLowHz, opt.pitchHighHz);
        const double f0b = rng.uniform(opt.pitchLowHz, opt.pitchHighHz);
        const double active = rng.uniform(0.55, 0.85);  // share of the slot that is voiced
        for (size_t i = 0; i < len; ++i) {
            const double t = static_cast<double>(i) / static_cast<double>(len);
            double env = 0.0;
            if (!pause && t < active) env = 0.5 - 0.5 * std::cos(2.0 * M_PI * t / active);
            const double f0 = f0a + (f0b - f0a) * t;
            phase += f0 / fs;
            // Glottal pulse: a smooth open phase, then a sharp closure.
            const double ph = phase - std::floor(phase);
            const double pulse = ph < 0.6 ? 0.5 - 0.5 * std::cos(M_PI * ph / 0.6) : std::cos(0.5 * M_PI * (ph - 0.6) / 0.4);
            double src = (pulse - 0.45) * env + 0.03 * env * rng.gaussian();
            for (int k = 0; k < 3; ++k) {
                const double f = vowel[k] + (next[k] - vowel[k]) * t * 0.5;
                const double r = std::exp(-M_PI * kBandwidths[k] / fs);
                const double a1 = 2.0 * r * std::cos(2.0 * M_PI * f / fs);
                const double a2 = -r * r;
                const double y = (1.0 - r) * src + a1 * y1[k] + a2 * y2[k];
                y2[k] = y1[k];
                y1[k] = y;
                src = y;
            }
            out[start + i] = src;
            if (voiced && env > 0.1) (*voiced)[start + i] = true;
        }
    }
    // Scale the voiced part to the requested level.
    double sum = 0.0;
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!voiced || (*voiced)[i]) {
            sum += out[i] * out[i];
            ++count;
        }
    }
    if (count && sum > 0) {
        double rmsNow = std::sqrt(sum / static_cast<double>(count));
        if (!voiced) {
            // Without the mask, approximate the voiced level by the loudest 60%.
            rmsNow /= std::sqrt(0.6);
        }
        const double g = opt.rms / rmsNow;
        for (auto& v : out) v *= g;
    }
    return out;
}

// Echo path: `delayMs` of pure delay, a direct tap of `gain`, then an
// exponentially decaying random tail of `tailMs` (time constant `decayMs`)
// whose energy is `tailShare` times that of the direct tap.
inline std::vector<double> echoPath(int rate, double delayMs, double tailMs, double decayMs, double gain, uint64_t seed,
                                    double tailShare = 0.5) {
    Xorshift rng(seed);
    const size_t delay = static_cast<size_t>(delayMs * rate / 1000.0);
    const size_t tail = static_cast<size_t>(tailMs * rate / 1000.0);
    std::vector<double> h(delay + tail, 0.0);
    h[delay] = gain;
    double energy = 0.0;
    for (size_t i = 1; i < tail; ++i) {
        const double t = static_cast<double>(i) / rate * 1000.0;
        h[delay + i] = std::exp(-t / decayMs) * rng.gaussian();
        energy += h[delay + i] * h[delay + i];
    }
    if (energy > 0.0) {
        const double g = gain * std::sqrt(tailShare / energy);
        for (size_t i = 1; i < tail; ++i) h[delay + i] *= g;
    }
    return h;
}

inline std::vector<double> convolve(const std::vector<double>& x, const std::vector<double>& h) {
    std::vector<double> y(x.size(), 0.0);
    for (size_t i = 0; i < x.size(); ++i) {
        if (x[i] == 0.0) continue;
        const size_t top = std::min(h.size(), x.size() - i);
        for (size_t k = 0; k < top; ++k) y[i + k] += x[i] * h[k];
    }
    return y;
}

inline int16_t toPcm16(double v) {
    if (v > 32767.0) return 32767;
    if (v < -32768.0) return -32768;
    return static_cast<int16_t>(std::lround(v));
}

inline std::vector<int16_t> toPcm16(const std::vector<double>& x) {
    std::vector<int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = toPcm16(x[i]);
    return out;
}

}  // namespace KivTest
