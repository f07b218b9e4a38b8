// Synthetic speech-like test signals: a harmonic pulse train with a gliding
// pitch, shaped by three formant resonators that change per syllable, under
// a syllable envelope with pauses in between; and seeded Gaussian noise.
//
// Everything is deterministic for a given seed (own generator, no library
// distributions), so figures measured on these signals are reproducible.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace KivTest {

// Small deterministic generator (xorshift64*) with uniform and Gaussian draws.
class SignalRandom {
public:
    explicit SignalRandom(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {
        if (state_ == 0) state_ = 1;
    }
    uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1Dull;
    }
    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // Standard normal (Box-Muller).
    double gaussian() {
        if (haveSpare_) {
            haveSpare_ = false;
            return spare_;
        }
        double u1 = uniform();
        if (u1 < 1e-300) u1 = 1e-300;
        const double u2 = uniform();
        const double r = std::sqrt(-2.0 * std::log(u1));
        spare_ = r * std::sin(2.0 * M_PI * u2);
        haveSpare_ = true;
        return r * std::cos(2.0 * M_PI * u2);
    }

private:
    uint64_t state_;
    bool haveSpare_ = false;
    double spare_ = 0.0;
};

struct SpeechLikeSignal {
    std::vector<double> samples;  // the signal
    std::vector<uint8_t> voiced;  // 1 inside a syllable (envelope above 10 % of its peak)
    std::vector<uint8_t> talk;    // 1 inside a talk spurt (first syllable start to last syllable end)
};

struct SpeechLikeOptions {
    int sampleRate = 16000;
    double seconds = 10.0;
    double voicedRms = 3000.0;       // RMS over the voiced samples
    double syllableMinMs = 150.0;
    double syllableMaxMs = 350.0;
    double pauseMinMs = 120.0;       // between talk spurts
    double pauseMaxMs = 450.0;
    int spurtMinSyllables = 1;       // syllables per talk spurt
    int spurtMaxSyllables = 1;
    double gapMinMs = 40.0;          // between the syllables of a spurt
    double gapMaxMs = 120.0;
    double leadingSilenceMs = 0.0;   // pause before the first syllable
    uint64_t seed = 1;
};

// Two-pole resonator with unit gain at its centre frequency.
class Resonator {
public:
    void set(double freq, double bandwidth, int rate) {
        const double r = std::exp(-M_PI * bandwidth / rate);
        const double theta = 2.0 * M_PI * freq / rate;
        a1_ = 2.0 * r * std::cos(theta);
        a2_ = -r * r;
        gain_ = (1.0 - r) * std::sqrt(1.0 - 2.0 * r * std::cos(2.0 * theta) + r * r);
    }
    double step(double x) {
        const double y = gain_ * x + a1_ * y1_ + a2_ * y2_;
        y2_ = y1_;
        y1_ = y;
        return y;
    }

private:
    double a1_ = 0, a2_ = 0, gain_ = 1, y1_ = 0, y2_ = 0;
};

inline SpeechLikeSignal makeSpeechLike(const SpeechLikeOptions& o) {
    SignalRandom rng(o.seed);
    const int rate = o.sampleRate;
    const size_t total = static_cast<size_t>(o.seconds * rate);
    SpeechLikeSignal s;
    s.samples.assign(total, 0.0);
    s.voiced.assign(total, 0);
    s.talk.assign(total, 0);

    // Vowel-like formant sets (F1, F2, F3 in Hz).
    static const double kVowels[][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480},
                                        {570, 840, 2410},  {300, 870, 2240},  {660, 1720, 2410},
                                        {490, 1350, 1690}, {440, 1020, 2240}};
    const int vowelCount = static_cast<int>(sizeof(kVowels) / sizeof(kVowels[0]));

    size_t pos = static_cast<size_t>(o.leadingSilenceMs * 0.001 * rate);
    double phase = 0.0;
    Resonator f1, f2, f3;
    int syllablesLeft = 0;
    size_t spurtStart = 0, syllableEnd = 0;
    while (pos < total) {
        if (syllablesLeft == 0) {
            syllablesLeft = o.spurtMinSyllables +
                            static_cast<int>(rng.uniform() * (o.spurtMaxSyllables - o.spurtMinSyllables + 1));
            spurtStart = pos;
        }
        const size_t len = static_cast<size_t>(rng.uniform(o.syllableMinMs, o.syllableMaxMs) * 0.001 * rate);
        const double pitchStart = rng.uniform(95.0, 210.0);
        const double pitchEnd = pitchStart * rng.uniform(0.8, 1.2);
        const double* v = kVowels[static_cast<int>(rng.uniform() * vowelCount) % vowelCount];
        f1.set(v[0], 90.0, rate);
        f2.set(std::min(v[1], 0.45 * rate), 110.0, rate);
        f3.set(std::min(v[2], 0.45 * rate), 160.0, rate);
        const double attack = 0.025 * rate, release = 0.05 * rate;
        for (size_t i = 0; i < len && pos + i < total; i++) {
            const double t = static_cast<double>(i) / static_cast<double>(len);
            const double f0 = pitchStart + (pitchEnd - pitchStart) * t;
            phase += f0 / rate;
            phase -= std::floor(phase);
            // Harmonics with a -6 dB per octave source slope, band-limited.
            double src = 0.0;
            const int harmonics = static_cast<int>(0.45 * rate / f0);
            for (int h = 1; h <= harmonics; h++) src += std::sin(2.0 * M_PI * h * phase) / h;
            const double y = f1.step(src) + 0.6 * f2.step(src) + 0.3 * f3.step(src);
            double env = 1.0;
            const double di = static_cast<double>(i);
            if (di < attack) env = 0.5 - 0.5 * std::cos(M_PI * di / attack);
            const double left = static_cast<double>(len - i);
            if (left < release) env = std::min(env, 0.5 - 0.5 * std::cos(M_PI * left / release));
            s.samples[pos + i] = env * y;
            s.voiced[pos + i] = env > 0.1 ? 1 : 0;
        }
        pos += len;
        syllableEnd = std::min(pos, total);
        if (--syllablesLeft > 0) {
            pos += static_cast<size_t>(rng.uniform(o.gapMinMs, o.gapMaxMs) * 0.001 * rate);
        } else {
            for (size_t i = spurtStart; i < syllableEnd; i++) s.talk[i] = 1;
            pos += static_cast<size_t>(rng.uniform(o.pauseMinMs, o.pauseMaxMs) * 0.001 * rate);
        }
    }
    if (syllablesLeft > 0)
        for (size_t i = spurtStart; i < syllableEnd; i++) s.talk[i] = 1;

    double energy = 0.0;
    size_t count = 0;
    for (size_t i = 0; i < total; i++) {
        if (s.voiced[i]) {
            energy += s.samples[i] * s.samples[i];
            count++;
        }
    }
    const double scale = count ? o.voicedRms / std::sqrt(energy / count) : 0.0;
    for (double& x : s.samples) x *= scale;
    return s;
}

inline std::vector<double> makeWhiteNoise(size_t count, double rms, uint64_t seed) {
    SignalRandom rng(seed);
    std::vector<double> n(count);
    for (double& x : n) x = rms * rng.gaussian();
    return n;
}

// Rounds and clamps to 16-bit samples.
inline std::vector<int16_t> toPcm16(const std::vector<double>& x) {
    std::vector<int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        const double v = std::floor(x[i] + 0.5);
        out[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
    }
    return out;
}

// `clean` in white noise of `noiseRms` (from `seed`), as 16-bit samples.
inline std::vector<int16_t> inWhiteNoise(const std::vector<double>& clean, double noiseRms, uint64_t seed) {
    std::vector<double> mix = makeWhiteNoise(clean.size(), noiseRms, seed);
    for (size_t i = 0; i < mix.size(); i++) mix[i] += clean[i];
    return toPcm16(mix);
}

}  // namespace KivTest
