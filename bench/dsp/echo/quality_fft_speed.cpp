// Speed of the real FFT against the module's earlier transform (kept in the
// bench as FftBaseline), both timed in this run on every window length the
// module uses (twice the frame at 8 to 48 kHz, 10 to 60 ms), forward and
// inverse. Runs alternate; the speed-up is the ratio of the medians, PASS at
// 3x or more, per length and direction. The outputs of the two are compared
// first (within 1e-6 of the largest magnitude).
//
// Machine load moves the times, not instruction counts: when valgrind is on
// the PATH, the program then runs itself under callgrind (--instructions),
// where each transform's instructions per call are dumped by client request,
// and reports those ratios too, against the same 3x. Prints tables and writes
// JSON to $KIV_BENCH_OUT.

#include "audio/dsp/Fft.h"
#include "audio/dsp/common/SyntheticSpeech.h"
#include "dsp/echo/FftBaseline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/CallgrindCounts.h"

using namespace KivVoice;
// Builds the list of lengths once, turns each into a Row of medians plus one worst difference, and
// takes the timing verdicts from the Row's own methods, so table and JSON agree. The binary plays
// two parts: started with --instructions it runs the counted loops and dumps totals; otherwise it
// times, prints, then collects those totals through instructionCounts. The two parts meet in key
// strings of the form "<n> <name>", which each side builds itself. Both transforms work from one
// shared FftTable per length.
typedef std::chrono::steady_clock Clock;

namespace {

const double kGoal = 3.0;
const int kRounds = 9;

// Speed-ups are old over new, so 3000 ns against 1000 ns gives 3.0 and just passes. The single
// difference covers both directions: a mismatch in the inverse fails the forward verdict too.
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

// Reads the clock once on either side of the whole batch, so its cost is spread over reps calls.
double nsPerTransform(Transform t, FftTable* table, const std::vector<float>& in, std::vector<float>& out, int reps) {
    const Clock::time_point start = Clock::now();
    for (int r = 0; r < reps; ++r) t(table, in.data(), out.data());
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / reps;
}

// Takes its vector by value, so sorting leaves the caller's order alone. Needs at least one
// element; with the 9 rounds used here it returns index 4, the true middle.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Divides the worst error by the peak of b, the reference, not sample by sample, so values near
// zero do not inflate it: an error of 0.5 against a peak of 1000000 gives 5e-7 and passes. An
// all-zero b leaves the absolute error. b must be at least as long as a.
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
    // Both inverses start from the new transform's spectrum, so a forward difference cannot leak
    // into the inverse comparison. b is overwritten next, which is why the forward comparison
    // comes first.
    fft_inverse(table, a.data(), back.data());
    kivbench::fft_baseline::inverse(table, a.data(), b.data());
    row.worstDifference = std::max(row.worstDifference, relativeDifference(back, b));

    // Keeps a batch near four million samples whatever the length: 25000 calls at n = 160, 694 at
    // n = 5760. The floor of 20 would matter only above n = 200000.
    const int reps = std::max(20, 4000000 / n);
    std::vector<double> fn, fo, in_, io;
    // New and old run back to back in each round so slow drift in machine load touches both. The
    // forward batch refills a with the spectrum of the same input, which both inverse batches then
    // read.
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

std::vector<int> moduleLengths() {
    std::vector<int> lengths;
    for (int rate : {8000, 16000, 24000, 32000, 48000}) {
        for (int ms : {10, 20, 30, 40, 60}) lengths.push_back(2 * rate * ms / 1000);
    }
    // Rates and durations overlap: 8000 Hz at 20 ms and 16000 Hz at 10 ms both give 320. The 25
    // products shrink to 12 lengths, and unique drops only equal neighbours, hence the sort first.
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    return lengths;
}

const int kCountedCalls = 16;
// The order must match the transforms array in countInstructions, which pairs them by index; main
// looks the same names up as literals.
const char* const kCountNames[] = {"fwd_old", "fwd_new", "inv_old", "inv_new"};

// Under callgrind: for every length, each of the four transforms runs
// kCountedCalls times between a zeroing and a dump named "<n> <name>".
int countInstructions() {
    if (!kivbench::haveCallgrind()) return 1;
    for (int n : moduleLengths()) {
        FftTable* table = fft_table_create(n);
        const std::vector<double> x = KivTest::whiteNoise(n, 3000.0, 7 + n);
        std::vector<float> in(x.begin(), x.end()), spectrum(n), out(n);
        fft_forward(table, in.data(), spectrum.data());
        const Transform transforms[] = {kivbench::fft_baseline::forward, fft_forward, kivbench::fft_baseline::inverse,
                                        fft_inverse};
        for (int t = 0; t < 4; ++t) {
            const float* source = t < 2 ? in.data() : spectrum.data();
            transforms[t](table, source, out.data());  // warm
            // Zeroing after the warm call keeps first-use work out of the dump, which then holds
            // the total of 16 calls under a key such as "320 fwd_old".
            kivbench::zeroCounts();
            for (int r = 0; r < kCountedCalls; ++r) transforms[t](table, source, out.data());
            kivbench::dumpCounts(std::to_string(n) + " " + kCountNames[t]);
        }
        fft_table_destroy(table);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before anything else: the counting run must not time transforms or reach
    // instructionCounts, which would start another counting run.
    if (argc > 1 && std::string(argv[1]) == "--instructions") return countInstructions();
    const std::vector<int> lengths = moduleLengths();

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

    const std::map<std::string, double> ir = kivbench::instructionCounts("--instructions");
    // Turns a dumped total into a mean per call. A missing key yields 0, which also fills the
    // instruction fields of the JSON when nothing was counted.
    auto count = [&](int n, const char* name) {
        const std::map<std::string, double>::const_iterator it = ir.find(std::to_string(n) + " " + name);
        return it == ir.end() ? 0.0 : it->second / kCountedCalls;
    };
    bool instructionsPass = !ir.empty();
    if (ir.empty()) {
        std::printf("\n(valgrind not found: no instruction counts)\n");
    } else {
        std::printf("\nInstructions per transform under callgrind (mean of %d calls)\n", kCountedCalls);
        std::printf("%6s %10s %10s %8s %4s %10s %10s %8s %4s\n", "n", "fwd old", "fwd new", "ratio", "", "inv old",
                    "inv new", "ratio", "");
        for (int n : lengths) {
            const double fo = count(n, "fwd_old"), fn = count(n, "fwd_new"), io = count(n, "inv_old"),
                         in = count(n, "inv_new");
            // A missing or zero new count gives ratio 0, a FAIL rather than a division by zero;
            // 480000 against 150000 gives 3.20 and passes.
            const double fr = fn > 0 ? fo / fn : 0.0, irr = in > 0 ? io / in : 0.0;
            instructionsPass = instructionsPass && fr >= kGoal && irr >= kGoal;
            std::printf("%6d %10.0f %10.0f %7.2fx %4s %10.0f %10.0f %7.2fx %4s\n", n, fo, fn, fr,
                        fr >= kGoal ? "PASS" : "FAIL", io, in, irr, irr >= kGoal ? "PASS" : "FAIL");
        }
        std::printf("(goal: at least %.1fx fewer instructions on every length): %s\n", kGoal,
                    instructionsPass ? "PASS" : "FAIL");
    }

    if (const char* path = std::getenv("KIV_BENCH_OUT")) {
        if (FILE* f = std::fopen(path, "w")) {
            std::fprintf(f,
                         "{\n  \"speedup_goal\": %.1f,\n  \"verdict_forward\": \"%s\",\n  \"verdict_inverse\": \"%s\",\n"
                         "  \"verdict\": \"%s\",\n  \"verdict_instructions\": \"%s\",\n  \"lengths\": [\n",
                         kGoal, allForward ? "PASS" : "FAIL", allInverse ? "PASS" : "FAIL", all ? "PASS" : "FAIL",
                         ir.empty() ? "not measured" : instructionsPass ? "PASS" : "FAIL");
            // JSON allows no comma after the last array element, so i + 1 is compared with the
            // size. Fields with "_before" in their name hold the earlier transform's figures.
            for (size_t i = 0; i < rows.size(); ++i) {
                const Row& r = rows[i];
                std::fprintf(f,
                             "    {\"n\": %d, \"ns_forward_before\": %.1f, \"ns_forward\": %.1f, \"speedup_forward\": %.3f, "
                             "\"ns_inverse_before\": %.1f, \"ns_inverse\": %.1f, \"speedup_inverse\": %.3f, "
                             "\"max_relative_difference\": %.3g, \"instructions_forward_before\": %.0f, "
                             "\"instructions_forward\": %.0f, \"instructions_inverse_before\": %.0f, "
                             "\"instructions_inverse\": %.0f, \"verdict_forward\": \"%s\", "
                             "\"verdict_inverse\": \"%s\", \"verdict\": \"%s\"}%s\n",
                             r.n, r.forwardOld, r.forwardNew, r.forwardSpeedup(), r.inverseOld, r.inverseNew,
                             r.inverseSpeedup(), r.worstDifference, count(r.n, "fwd_old"), count(r.n, "fwd_new"),
                             count(r.n, "inv_old"), count(r.n, "inv_new"), r.forwardPass() ? "PASS" : "FAIL",
                             r.inversePass() ? "PASS" : "FAIL", r.pass() ? "PASS" : "FAIL",
                             i + 1 < rows.size() ? "," : "");
            }
            std::fprintf(f, "  ]\n}\n");
            std::fclose(f);
        }
    }
    // The status is 0 even after a FAIL; verdicts are found in the output alone.
    return 0;
}
