// Comparison of what the far end heard with what the near end said: the lag
// at which the two line up best and how alike they are there.
#pragma once

#include <cstdint>
#include <vector>

namespace kivcall {

struct Alignment {
    int64_t lagSamples = 0;     // output[i + lag] lines up with input[i]
    double correlation = 0.0;   // normalised correlation over the overlap at that lag
    bool found = false;
};

// Searches lags 0..maxLagSamples: first on a coarse, decimated copy of both
// signals, then sample by sample around the best coarse lag.
Alignment align(const std::vector<int16_t>& input, const std::vector<int16_t>& output, int64_t maxLagSamples,
                int decimation = 8);

// Normalised correlation of input[i] with output[i + lag] over i in [from, to).
double correlationAt(const std::vector<int16_t>& input, const std::vector<int16_t>& output, int64_t lag,
                     int64_t from = 0, int64_t to = -1);

// Linear-interpolation resampling, good enough to line signals up.
std::vector<int16_t> resampleLinear(const std::vector<int16_t>& in, int fromRate, int toRate);

// Mean and 95th percentile of a set of values (0 for none).
struct Summary {
    double mean = 0.0;
    double p95 = 0.0;
};
Summary summarise(std::vector<double> values);

}  // namespace kivcall
