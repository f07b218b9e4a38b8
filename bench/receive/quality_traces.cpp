// Runs every stored network trace through the receive road and prints, per
// trace, the road's figures beside those of an oracle fixed-delay buffer,
// then its quality and delay against two fixed-delay receivers over the same
// packets (the oracle, and one at the road's own mean delay) with a verdict
// per goal; writes them as JSON to the file named by KIV_BENCH_OUT.
//
//   quality_traces                   run the stored traces
//   quality_traces --write-traces D  write the seeded traces as CSV into D
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "TraceHarness.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--write-traces") {
        for (const KivTrace::TraceSpec& spec : KivTrace::traceCatalogue()) {
            const KivTrace::Trace trace =
                KivTrace::generateTrace(spec.kind, spec.seed, KivTrace::kCataloguePackets, spec.param);
            const std::string path = std::string(argv[2]) + "/" + spec.file + ".csv";
            if (!KivTrace::writeTraceCsv(path, trace)) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
        }
        return 0;
    }

    std::vector<KivTrace::Trace> traces;
    std::string error;
    if (!KivTrace::readCatalogue(traces, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::vector<KivTrace::Report> reports;
    for (const KivTrace::Trace& trace : traces) reports.push_back(KivTrace::runTrace(trace));

    std::printf("%-17s %5s | %8s %8s %7s %7s %7s %5s | %8s %8s %7s %7s %7s\n", "trace", "lost", "conceal", "late",
                "buf_avg", "buf_p95", "buf_p99", "skips", "or_conc", "or_late", "or_avg", "or_p95", "or_p99");
    for (const KivTrace::Report& r : reports) {
        std::printf("%-17s %5d | %7.2f%% %7.2f%% %7.1f %7.1f %7.1f %5d | %7.2f%% %7.2f%% %7.1f %7.1f %7.1f\n",
                    r.trace.c_str(), r.networkLost, 100 * r.road.concealmentRatio, 100 * r.road.lateLossRatio,
                    r.road.bufferingDelay.mean, r.road.bufferingDelay.p95, r.road.bufferingDelay.p99,
                    r.road.skipEvents, 100 * r.oracle.concealmentRatio, 100 * r.oracle.lateLossRatio,
                    r.oracle.bufferingDelay.mean, r.oracle.bufferingDelay.p95, r.oracle.bufferingDelay.p99);
    }
    std::printf("(buffering delays in ms: play time minus arrival; the oracle plays at send time + the p99 network "
                "delay)\n\n");
    std::printf("%-17s | %9s %9s %9s | %9s\n", "playout delay ms", "road_avg", "road_p95", "road_p99", "oracle");
    for (const KivTrace::Report& r : reports)
        std::printf("%-17s | %9.1f %9.1f %9.1f | %9d\n", r.trace.c_str(), r.road.playoutDelay.mean,
                    r.road.playoutDelay.p95, r.road.playoutDelay.p99, r.oracleDelayMs);

    // Goals per trace. Quality: bad or silent windows at most those of a
    // fixed-delay receiver at the road's own mean delay plus 0.5 points, and
    // on the combined trace at most 1.5x the oracle's; frames skipped at most
    // 2 % of those received. Delay: late in the call at most 1.3x the
    // oracle's where the network varies, at most one packet time above it
    // where it only loses packets (the wait forward error correction needs);
    // after a spike back within 1.2x of before inside 10 s.
    // The road's fixed parts: the clean trace's play delay less its network
    // delay (the wait for the next pull on the 40 ms grid and the frame the
    // smallest buffer holds), which no receiver on this road can avoid and
    // the oracle, playing at any millisecond, does not have.
    double fixedMs = 0;
    for (const KivTrace::Report& r : reports)
        if (r.trace == "clean") fixedMs = std::max(0.0, r.road.playoutDelay.mean - r.oracleDelayMs);
    std::printf("\n%-17s | %6s %6s %6s %6s | %5s %6s %6s | %7s %7s %7s %7s | %7s %5s | %s\n", "quality", "bad%",
                "fix@m%", "orac%", "fix@m", "skip", "skip%", "late%", "d_mean", "d_p95", "d_late", "oracle", "recov_s",
                "x", "verdict");
    std::vector<std::string> verdicts;
    bool allPass = true;
    for (const KivTrace::Report& r : reports) {
        const bool lossOnly = r.trace == "clean" || r.trace.rfind("random_loss", 0) == 0 || r.trace == "burst_loss";
        const int received = r.packets - r.networkLost;
        const double skipShare = received > 0 ? static_cast<double>(r.framesSkipped) / received : 0.0;
        std::string why;
        if (r.badShare > r.fixedAtMeanBadShare + 0.005) why += " quality";
        if (r.trace == "combined" && r.badShare > 1.5 * r.oracleBadShare) why += " quality-oracle";
        if (skipShare > 0.02) why += " skips";
        const double late = r.lateDelayMs - fixedMs;
        const double ratio = r.oracleDelayMs > 0 ? late / r.oracleDelayMs : 0.0;
        if (lossOnly ? late > r.oracleDelayMs + 40 : ratio > 1.3) why += " delay";
        if (r.spikeBeforeMs > 0 && (r.spikeRecoveredS < 0 || r.spikeRecoveredS > 10)) why += " recovery";
        const std::string verdict = why.empty() ? "PASS" : "FAIL" + why;
        if (!why.empty()) allPass = false;
        verdicts.push_back(why.empty() ? "PASS" : "FAIL");
        std::printf("%-17s | %5.2f%% %5.2f%% %5.2f%% %6d | %5d %5.2f%% %5.2f%% | %7.1f %7.1f %7.1f %7d | %7.1f %5.2f | %s\n",
                    r.trace.c_str(), 100 * r.badShare, 100 * r.fixedAtMeanBadShare, 100 * r.oracleBadShare,
                    r.fixedAtMeanDelayMs, r.framesSkipped, 100 * skipShare, 100 * r.road.lateLossRatio,
                    r.road.playoutDelay.mean, r.road.playoutDelay.p95, r.lateDelayMs, r.oracleDelayMs,
                    r.spikeRecoveredS, ratio, verdict.c_str());
    }
    std::printf("(bad%%: 40 ms windows bad or silent for the road, fix@m%% for a fixed delay at the road's mean "
                "(fix@m ms), orac%% for the oracle;\n d_*: send to play in ms, d_late over the last third; x: (d_late "
                "- %.0f ms fixed parts) / oracle; recov_s: seconds after a spike until within 1.2x of "
                "before, the slowest spike, each judged up to the next)\n",
                fixedMs);
    std::printf("receive road goals on every trace: %s\n", allPass ? "PASS" : "FAIL");

    const char* outPath = std::getenv("KIV_BENCH_OUT");
    if (outPath && *outPath) {
        std::ofstream out(outPath);
        out << "{\"traces\": [";
        for (size_t i = 0; i < reports.size(); ++i) {
            std::string item = KivTrace::toJson(reports[i]);
            item.insert(item.size() - 1, ", \"verdict\": \"" + verdicts[i] + "\"");
            out << (i ? ",\n  " : "\n  ") << item;
        }
        out << "\n], \"goals_verdict\": \"" << (allPass ? "PASS" : "FAIL") << "\"}\n";
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", outPath);
            return 1;
        }
    }
    return 0;
}
