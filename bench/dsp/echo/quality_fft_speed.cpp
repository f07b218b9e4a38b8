// Speed of the real FFT against the module's earlier transform (kept in the
// bench as FftBaseline), both timed in this run on every window length the
// module uses (twice the frame at 8 to 48 kHz, 10 to 60 ms), forward and
// inverse. Runs alternate; the speed-up is the ratio of the medians, PASS at
// 3x or more, per length and direction. The outputs of the two are compared
// first (within 1e-6 of the largest magnitude). Prints a table and writes
// JSON to $KIV_BENCH_OUT.

#include "audio/dsp/Fft.h"
#include "audio/dsp/common/SyntheticSpeech.h"
#include "dsp/echo/FftBaseline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace KivVoice;
typedef std::chrono::steady_clock Clock;

namespace {

const double kGoal = 3.0;
const int kRounds = 9;

struct Row {
    int n = 0;
    double forwardNew = 0, forwardOld = 0, inverseNew = 0, inverseOld = 0;  // ns per transform
    double worstDifference = 0;  // relative to the largest magnitude
    double forwardSpeedup() const { return forwardOld / forwardNew; }
    double inverseSpeedup() const { return inverseOld / inverseNew; }
    bool same() const { return worstDifference <= 1e-6; }
    bool forwardPass() const { return forwardSpeedup() >= kGoal && same(); }
    bool inversePass() const { return inverseSpeedup() >= kGoal && same(); }
    bool pass() const { return forwardPass() && inversePass(); }
};

typedef void (*Transform)(FftTable*, const float*, float*);

double nsPerTransform(Transform t, FftTable* table, const std::vector<float>& in, std::vector<float>& out, int reps) {
    const Clock::time_point start = Clock::now();
    for (int r = 0; r < reps; ++r) t(table, in.data(), out.data());
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / reps;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double relativeDifference(const std::vector<float>& a, const std::vector<float>& b) {
    float peak = 0.0f;
    double worst = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        peak = std::max(peak, std::fabs(b[i]));
        worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
    }
    return peak > 0.0f ? worst / peak : worst;
}

Row measure(int n) {
    Row row;
    row.n = n;
    FftTable* table = fft_table_create(n);
    const std::vector<double> x = KivTest::whiteNoise(n, 3000.0, 7 + n);
    std::vector<float> in(x.begin(), x.end()), a(n), b(n), back(n);
    fft_forward(table, in.data(), a.data());
    kivbench::fft_baseline::forward(table, in.data(), b.data());
    row.worstDifference = relativeDifference(a, b);
    fft_inverse(table, a.data(), back.data());
    kivbench::fft_baseline::inverse(table, a.data(), b.data());
    row.worstDifference = std::max(row.worstDifference, relativeDifference(back, b));

    const int reps = std::max(20, 4000000 / n);
    std::vector<double> fn, fo, in_, io;
    for (int r = 0; r < kRounds; ++r) {
        fn.push_back(nsPerTransform(fft_forward, table, in, a, reps));
        fo.push_back(nsPerTransform(kivbench::fft_baseline::forward, table, in, b, reps));
        in_.push_back(nsPerTransform(fft_inverse, table, a, back, reps));
        io.push_back(nsPerTransform(kivbench::fft_baseline::inverse, table, a, b, reps));
    }
    row.forwardNew = median(fn);
    row.forwardOld = median(fo);
    row.inverseNew = median(in_);
    row.inverseOld = median(io);
    fft_table_destroy(table);
    return row;
}

}  // namespace

int main() {
    std::vector<int> lengths;
    for (int rate : {8000, 16000, 24000, 32000, 48000}) {
        for (int ms : {10, 20, 30, 40, 60}) lengths.push_back(2 * rate * ms / 1000);
    }
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());

    std::vector<Row> rows;
    for (int n : lengths) rows.push_back(measure(n));

    std::printf("Real FFT against the earlier transform (medians of %d alternating runs, ns per transform)\n", kRounds);
    std::printf("%6s %10s %10s %8s %4s %10s %10s %8s %4s %10s\n", "n", "fwd old", "fwd new", "speedup", "", "inv old",
                "inv new", "speedup", "", "max diff");
    bool all = true, allForward = true, allInverse = true;
    for (const Row& r : rows) {
        all = all && r.pass();
        allForward = allForward && r.forwardPass();
        allInverse = allInverse && r.inversePass();
        std::printf("%6d %10.0f %10.0f %7.2fx %4s %10.0f %10.0f %7.2fx %4s %10.1e\n", r.n, r.forwardOld, r.forwardNew,
                    r.forwardSpeedup(), r.forwardPass() ? "PASS" : "FAIL", r.inverseOld, r.inverseNew,
                    r.inverseSpeedup(), r.inversePass() ? "PASS" : "FAIL", r.worstDifference);
    }
    std::printf("(goal: at least %.1fx on every length, results within 1e-6): forward %s, inverse %s, overall %s\n", kGoal,
                allForward ? "PASS" : "FAIL", allInverse ? "PASS" : "FAIL", all ? "PASS" : "FAIL");

    if (const char* path = std::getenv("KIV_BENCH_OUT")) {
        if (FILE* f = std::fopen(path, "w")) {
            std::fprintf(f,
                         "{\n  \"speedup_goal\": %.1f,\n  \"verdict_forward\": \"%s\",\n  \"verdict_inverse\": \"%s\",\n"
                         "  \"verdict\": \"%s\",\n  \"lengths\": [\n",
                         kGoal, allForward ? "PASS" : "FAIL", allInverse ? "PASS" : "FAIL", all ? "PASS" : "FAIL");
            for (size_t i = 0; i < rows.size(); ++i) {
                const Row& r = rows[i];
                std::fprintf(f,
                             "    {\"n\": %d, \"ns_forward_before\": %.1f, \"ns_forward\": %.1f, \"speedup_forward\": %.3f, "
                             "\"ns_inverse_before\": %.1f, \"ns_inverse\": %.1f, \"speedup_inverse\": %.3f, "
                             "\"max_relative_difference\": %.3g, \"verdict_forward\": \"%s\", "
                             "\"verdict_inverse\": \"%s\", \"verdict\": \"%s\"}%s\n",
                             r.n, r.forwardOld, r.forwardNew, r.forwardSpeedup(), r.inverseOld, r.inverseNew,
                             r.inverseSpeedup(), r.worstDifference, r.forwardPass() ? "PASS" : "FAIL",
                             r.inversePass() ? "PASS" : "FAIL", r.pass() ? "PASS" : "FAIL",
                             i + 1 < rows.size() ? "," : "");
            }
            std::fprintf(f, "  ]\n}\n");
            std::fclose(f);
        }
    }
    return 0;
}
