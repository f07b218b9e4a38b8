// Instruction counts of marked stretches of a program, which machine load
// does not move. A program that wants them runs itself under valgrind's
// callgrind with one argument (say --instructions); in that run it marks each
// stretch with zeroCounts() before and dumpCounts("name") after. The parent
// reads the dumps back: instructionCounts() gives the count of every named
// stretch, or nothing when valgrind is missing or the run failed. Linux only,
// as the benches are.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define KIV_HAVE_CALLGRIND 1
#endif
#endif
#ifndef KIV_HAVE_CALLGRIND
#define KIV_HAVE_CALLGRIND 0
#endif

namespace kivbench {

inline bool haveCallgrind() { return KIV_HAVE_CALLGRIND != 0; }

inline void zeroCounts() {
#if KIV_HAVE_CALLGRIND
    CALLGRIND_ZERO_STATS;
#endif
}

inline void dumpCounts(const std::string& name) {
#if KIV_HAVE_CALLGRIND
    CALLGRIND_DUMP_STATS_AT(name.c_str());
#else
    (void)name;
#endif
}

// Runs this program (or `program`) under callgrind with `argument` and
// returns the instructions of every dumped stretch by name.
inline std::map<std::string, double> instructionCounts(const std::string& argument, const std::string& program = "") {
    std::map<std::string, double> counts;
    if (!haveCallgrind() || std::system("valgrind --version >/dev/null 2>&1") != 0) return counts;
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return counts;
    self[len] = 0;
    const std::string target = program.empty() ? std::string(self) : program;
    char dir[] = "/tmp/kiv-callgrind-XXXXXX";
    if (!mkdtemp(dir)) return counts;
    const std::string base = std::string(dir) + "/out";
    const std::string command = "valgrind --tool=callgrind --callgrind-out-file=" + base + " '" + target + "' " +
                                argument + " >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
        const std::string trigger = "desc: Trigger: Client Request: ";
        for (int k = 1;; ++k) {
            std::ifstream f(base + "." + std::to_string(k));
            if (!f) break;
            std::string line, name;
            double total = -1.0;
            while (std::getline(f, line)) {
                if (line.compare(0, trigger.size(), trigger) == 0) name = line.substr(trigger.size());
                if (line.compare(0, 8, "summary:") == 0 || line.compare(0, 7, "totals:") == 0) {
                    std::istringstream(line.substr(line.find(':') + 1)) >> total;
                }
            }
            if (!name.empty() && total >= 0.0) counts[name] = total;
        }
    }
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return counts;
}

}  // namespace kivbench
