// Signals and measurements shared by the pitch shifter's suites.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace KivTest {

inline std::vector<float> sineWave(int rate, double freq, double amplitude, size_t count) {
    std::vector<float> x(count);
    for (size_t i = 0; i < count; ++i) x[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * freq * i / rate));
    return x;
}

inline std::vector<int16_t> sinePcm16(int rate, double freq, double amplitude, size_t count) {
    std::vector<int16_t> x(count);
    for (size_t i = 0; i < count; ++i) x[i] = static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(2.0 * M_PI * freq * i / rate)));
    return x;
}

// Amplitude of the sinusoid at `freq` in x[start, start + len) (Hann-windowed
// Goertzel; a full-scale-1 sine reads 1).
template <class T>
double toneAmplitude(const std::vector<T>& x, size_t start, size_t len, double freq, int rate) {
    const double w = 2.0 * M_PI * freq / rate;
    const double c = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0, windowSum = 0.0;
    for (size_t i = 0; i < len; ++i) {
        const double win = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / len);
        windowSum += win;
        const double s = win * static_cast<double>(x[start + i]) + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double re = s1 - s2 * std::cos(w);
    const double im = s2 * std::sin(w);
    return 2.0 * std::sqrt(re * re + im * im) / windowSum;
}

// Frequency of the strongest sinusoid between lo and hi Hz: a scan in 4 Hz
// steps (len of half a second or more), refined to 0.05 Hz around the best step.
template <class T>
double peakFrequency(const std::vector<T>& x, size_t start, size_t len, int rate, double lo, double hi) {
    double best = lo, bestAmp = -1.0;
    for (double f = lo; f <= hi; f += 4.0) {
        const double a = toneAmplitude(x, start, len, f, rate);
        if (a > bestAmp) bestAmp = a, best = f;
    }
    const double centre = best;
    for (double f = centre - 4.0; f <= centre + 4.0; f += 0.05) {
        const double a = toneAmplitude(x, start, len, f, rate);
        if (a > bestAmp) bestAmp = a, best = f;
    }
    return best;
}

}  // namespace KivTest
