// Runs every stored network trace through the receive road and prints, per
// trace, the road's figures beside those of an oracle fixed-delay buffer;
// writes them as JSON to the file named by KIV_BENCH_OUT.
//
//   quality_traces                   run the stored traces
//   quality_traces --write-traces D  write the seeded traces as CSV into D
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

    const char* outPath = std::getenv("KIV_BENCH_OUT");
    if (outPath && *outPath) {
        std::ofstream out(outPath);
        out << "{\"traces\": [";
        for (size_t i = 0; i < reports.size(); ++i) out << (i ? ",\n  " : "\n  ") << KivTrace::toJson(reports[i]);
        out << "\n]}\n";
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", outPath);
            return 1;
        }
    }
    return 0;
}
