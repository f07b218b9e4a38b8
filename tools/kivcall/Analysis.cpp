/*
 * Measures how closely one 16-bit signal follows another. align() averages both signals down,
 * scores coarse lags on the short copies, then calls correlationAt() on the full signals around
 * the best one. resampleLinear() can bring a signal to another rate beforehand, since lags are
 * counted in samples and both signals must share a rate. summarise() stands apart and reduces a
 * list of values to two figures. Nothing here keeps state between calls.
 */
#include "Analysis.h"

#include <algorithm>
#include <cmath>

namespace kivcall {

double correlationAt(const std::vector<int16_t>& input, const std::vector<int16_t>& output, int64_t lag,
                     int64_t from, int64_t to) {
    const int64_t n = static_cast<int64_t>(input.size());
    const int64_t m = static_cast<int64_t>(output.size());
    if (to < 0 || to > n) to = n;
    if (from < 0) from = 0;
    // These two clamps keep i + lag inside the output: with 100 inputs, 80 outputs and lag 10, i
    // stops before 70. A negative lag raises the start instead. If nothing overlaps, the loop does
    // not run and the result is 0.
    to = std::min(to, m - lag);
    from = std::max(from, -lag);
    double xy = 0, xx = 0, yy = 0;
    for (int64_t i = from; i < to; ++i) {
        const double x = input[static_cast<size_t>(i)];
        const double y = output[static_cast<size_t>(i + lag)];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    if (xx <= 0 || yy <= 0) return 0.0;
    return xy / std::sqrt(xx * yy);
}

namespace {

std::vector<float> decimate(const std::vector<int16_t>& s, int d) {
    // Integer division drops an incomplete last group, so the inner loop stays within the input.
    std::vector<float> out(s.size() / static_cast<size_t>(d));
    for (size_t i = 0; i < out.size(); ++i) {
        float acc = 0;
        for (int k = 0; k < d; ++k) acc += s[i * static_cast<size_t>(d) + static_cast<size_t>(k)];
        out[i] = acc / static_cast<float>(d);
    }
    return out;
}

}  // namespace

Alignment align(const std::vector<int16_t>& input, const std::vector<int16_t>& output, int64_t maxLag,
                int decimation) {
    Alignment best;
    if (input.empty() || output.empty()) return best;
    if (decimation < 1) decimation = 1;
    const std::vector<float> x = decimate(input, decimation);
    const std::vector<float> y = decimate(output, decimation);
    // The coarse search uses at most 20 s of the input.
    const int64_t span = std::min<int64_t>(static_cast<int64_t>(x.size()), 20 * 3000);
    const int64_t maxCoarse = maxLag / decimation;
    // Lies below any possible correlation, so the first lag tried replaces it.
    double bestScore = -2.0;
    int64_t bestCoarse = 0;
    for (int64_t lag = 0; lag <= maxCoarse; ++lag) {
        const int64_t to = std::min<int64_t>(span, static_cast<int64_t>(y.size()) - lag);
        if (to <= 0) break;
        double xy = 0, xx = 0, yy = 0;
        for (int64_t i = 0; i < to; ++i) {
            const double a = x[static_cast<size_t>(i)], b = y[static_cast<size_t>(i + lag)];
            xy += a * b;
            xx += a * a;
            yy += b * b;
        }
        const double score = (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0.0;
        if (score > bestScore) {
            bestScore = score;
            bestCoarse = lag;
        }
    }
    const int64_t centre = bestCoarse * decimation;
    const int64_t fineTo = std::min<int64_t>(static_cast<int64_t>(input.size()), span * decimation);
    // The coarse peak is only known to a multiple of the decimation, so two coarse steps on either
    // side are tried: coarse lag 100 at decimation 8 gives 784..816.
    for (int64_t lag = std::max<int64_t>(0, centre - 2 * decimation); lag <= centre + 2 * decimation; ++lag) {
        if (lag > maxLag) break;
        const double c = correlationAt(input, output, lag, 0, fineTo);
        if (!best.found || c > best.correlation) {
            best.found = true;
            best.correlation = c;
            best.lagSamples = lag;
        }
    }
    // The lags were compared over the limited span; the reported figure covers the whole overlap.
    if (best.found) best.correlation = correlationAt(input, output, best.lagSamples);
    return best;
}

std::vector<int16_t> resampleLinear(const std::vector<int16_t>& in, int fromRate, int toRate) {
    if (fromRate == toRate || in.empty() || fromRate <= 0 || toRate <= 0) return in;
    const size_t n = static_cast<size_t>(static_cast<double>(in.size()) * toRate / fromRate);
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        // Position of output sample i in the input: from 24000 to 16000, sample 1 falls at 1.5,
        // halfway between inputs 1 and 2.
        const double x = static_cast<double>(i) * fromRate / toRate;
        const size_t k = static_cast<size_t>(x);
        const double f = x - static_cast<double>(k);
        const double a = in[std::min(k, in.size() - 1)], b = in[std::min(k + 1, in.size() - 1)];
        out[i] = static_cast<int16_t>(std::lround(a + (b - a) * f));
    }
    return out;
}

Summary summarise(std::vector<double> values) {
    Summary s;
    if (values.empty()) return s;
    double sum = 0;
    for (double v : values) sum += v;
    s.mean = sum / static_cast<double>(values.size());
    std::sort(values.begin(), values.end());
    // Nearest-rank percentile: ten values give ceil(9.5) - 1 = 9, the largest.
    const size_t idx = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(values.size()))) - 1;
    s.p95 = values[std::min(idx, values.size() - 1)];
    return s;
}

}  // namespace kivcall
