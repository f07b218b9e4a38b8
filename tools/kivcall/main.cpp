// kivcall: a host program that runs a voice call through the voice module over
// the virtual sound system and reports how it went.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "CallOptions.h"
#include "CallSession.h"

namespace {

// The module is loaded on demand from KIV_MODULE_DIR; by default from the
// lib folder beside this program's bin folder.
void defaultModuleDir() {
    // A value set by the user wins, even an empty one.
    if (std::getenv("KIV_MODULE_DIR") != nullptr) return;
    char exe[PATH_MAX];
    // readlink does not terminate the string, so one byte is held back for the zero written below.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    std::string dir(exe);
    // A program at /opt/k/bin/kivcall gives /opt/k/bin here and /opt/k/bin/../lib as the module
    // folder.
    dir = dir.substr(0, dir.find_last_of('/'));
    setenv("KIV_MODULE_DIR", (dir + "/../lib").c_str(), 0);
}

}  // namespace

int main(int argc, char** argv) {
    kivcall::CallOptions options;
    std::string message;
    int exitCode = 0;
    if (!kivcall::parseOptions(argc, argv, options, message, exitCode)) {
        // parseOptions also returns false for a normal early exit; exit code 0 then sends the
        // message to stdout.
        std::fputs(message.c_str(), exitCode == 0 ? stdout : stderr);
        return exitCode;
    }
    // Must come before session.run(), because the module is looked up through this variable when
    // it is first loaded.
    defaultModuleDir();

    kivcall::CallSession session(options);
    auto progress = [&](double share, const kivcall::CallResult& r) {
        if (options.quiet) return;
        std::fprintf(stderr, "  %5.1f / %.1f s  sent %llu  received %llu  (%3.0f%%)\n", r.simulatedSeconds,
                     options.durationS, static_cast<unsigned long long>(r.sent),
                     static_cast<unsigned long long>(r.received), share * 100.0);
    };
    kivcall::CallResult result = session.run(progress);

    // Audio is saved even when the call itself failed. A write error clears ok but keeps an
    // earlier error text, and the summary comes afterwards so that it can report both.
    if (!result.output.empty()) {
        if (kivcall::writeWav(options.output, result.output, result.sampleRate)) {
            if (!options.quiet) std::fprintf(stderr, "  speaker output written to %s\n", options.output.c_str());
        } else {
            std::fprintf(stderr, "kivcall: cannot write %s\n", options.output.c_str());
            result.ok = false;
            if (result.error.empty()) result.error = "cannot write " + options.output;
        }
    }
    std::fputs(kivcall::summaryText(options, result).c_str(), stdout);
    if (!options.statsFile.empty()) {
        std::ofstream f(options.statsFile);
        f << kivcall::summaryJson(options, result);
        // A failed open also leaves the stream in a failed state, so it is caught here too.
        if (!f) {
            std::fprintf(stderr, "kivcall: cannot write %s\n", options.statsFile.c_str());
            return 1;
        }
    }
    return result.ok ? 0 : 1;
}
