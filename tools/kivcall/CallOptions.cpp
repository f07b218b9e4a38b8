/*
 * Turns the command line into a CallOptions and holds the help text. parseOptions() walks the
 * arguments once; two small lambdas fetch the value that follows an option and check its range,
 * and number() does the text conversion. A non-empty message is the sign of failure: a bad option
 * fills it and leaves the loop, and the check after the loop turns it into exit code 2. Options
 * accepted before the bad one stay written in the caller's structure.
 */
#include "CallOptions.h"

#include <cstdlib>
#include <iomanip>
#include <sstream>

namespace kivcall {

// The defaults and ranges are spelled out by hand here, so a change in CallOptions or in the
// limits passed to num() needs the same change in this text.
std::string usage(const char* program) {
    std::ostringstream u;
    u << "Usage: " << program << " [options]\n"
      << "Runs a voice call through the voice module over the virtual sound system: the virtual\n"
      << "microphone plays a speech recording, every packet the capture side hands out crosses a\n"
      << "simulated network into the renderer, and the virtual speaker is recorded to a WAV file.\n"
      << "\n"
      << "Options:\n"
      << "  --duration S        seconds of call to run (default 20)\n"
      << "  --codec NAME        opus (24000 Hz) or speex (16000 Hz, wideband) (default opus)\n"
      << "  --channels N        remote channels: the packets are sent to the renderer as N\n"
      << "                      streams, each over its own network path (default 1, 1..16)\n"
      << "  --loss P            packets lost, percent 0..100 (default 0)\n"
      << "  --burst N           mean length of a loss burst in packets; 1 = independent losses\n"
      << "                      (default 1)\n"
      << "  --jitter MS         extra network delay, uniform in 0..MS (default 0)\n"
      << "  --delay MS          one-way network delay every packet has (default 20)\n"
      << "  --reorder P         packets held back behind later ones, percent (default 0)\n"
      << "  --seed N            seed of the simulated network (default 1)\n"
      << "  --input FILE        speech recording for the microphone (default: the one under\n"
      << "                      tests/data)\n"
      << "  --output FILE       WAV file of what the speaker played (default kivcall-out.wav)\n"
      << "  --stats FILE        also write the summary as JSON to FILE\n"
      << "  --echo              feed the speaker back into the microphone through an echo path\n"
      << "  --echo-delay MS     delay of that echo path (default 60)\n"
      << "  --echo-gain G       gain of that echo path (default 0.3)\n"
      << "  --real-time         run on the wall clock instead of simulated time\n"
      << "  --quiet             no progress lines\n"
      << "  --help              this text\n"
      << "\n"
      << "The summary lists packets sent, received, lost, filled by concealment and late; the\n"
      << "buffering delay (mean and 95th percentile); the mouth-to-ear latency; and the\n"
      << "correlation of the speaker output with the microphone input after alignment.\n"
      << "Exit code: 0 on success, 1 when the call failed, 2 for bad options.\n";
    return u.str();
}

namespace {

bool number(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so only a text consumed to its end
    // counts: "20" passes, while "20ms" stops at the m and "abc" at its first letter. The output
    // is written even when the result is false.
    return end != nullptr && *end == '\0';
}

}  // namespace

// The message must be empty on entry, because the end of the function reads any text in it as an
// error. On success the exit code is left untouched.
bool parseOptions(int argc, char** argv, CallOptions& o, std::string& message, int& exitCode) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances the loop's own index, so the consumed value is not looked at again as an
        // option. The next argument is taken as it stands, even if it begins with dashes.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        // Writes the target only after every check has passed, so a rejected value leaves the
        // default in place. It sets the message itself, which is why its callers just break.
        auto num = [&](double& out, double lo, double hi) {
            std::string text;
            double v = 0;
            if (!value(text) || !number(text, v) || v < lo || v > hi) {
                std::ostringstream m;
                // The lower limit is printed before the fixed format is set, so 0.1 keeps its
                // fraction; the upper one then appears without decimals, and 4294967295 is not
                // shortened to an exponent.
                m << "kivcall: " << arg << " needs a number from " << lo << " to " << std::fixed
                  << std::setprecision(0) << hi << "\n";
                message = m.str();
                return false;
            }
            out = v;
            return true;
        };
        double v = 0;
        std::string text;
        if (arg == "--help" || arg == "-h") {
            // Help returns at once with code 0 and skips the check below, which would turn the
            // filled message into code 2. Arguments after it are not examined.
            message = usage(argv[0]);
            exitCode = 0;
            return false;
        } else if (arg == "--duration") {
            if (!num(o.durationS, 0.1, 3600)) break;
        } else if (arg == "--codec") {
            if (!value(text)) { message = "kivcall: --codec needs opus or speex\n"; break; }
            if (text == "opus") o.codec = 1;
            else if (text == "speex") o.codec = 2;
            else { message = "kivcall: unknown codec '" + text + "' (opus or speex)\n"; break; }
        } else if (arg == "--channels") {
            if (!num(v, 1, 16)) break;
            // The range is checked before the cast, which then drops any fraction: 2.7 channels
            // become 2.
            o.channels = static_cast<int>(v);
        } else if (arg == "--loss") {
            if (!num(o.network.lossPercent, 0, 100)) break;
        } else if (arg == "--burst") {
            if (!num(o.network.burstLength, 1, 1000)) break;
        } else if (arg == "--jitter") {
            if (!num(v, 0, 2000)) break;
            o.network.jitterMs = static_cast<int32_t>(v);
        } else if (arg == "--delay") {
            if (!num(v, 0, 5000)) break;
            o.network.baseDelayMs = static_cast<int32_t>(v);
        } else if (arg == "--reorder") {
            if (!num(o.network.reorderPercent, 0, 100)) break;
        } else if (arg == "--seed") {
            // The upper limit is the largest 32-bit unsigned value, so the cast below cannot
            // overflow.
            if (!num(v, 0, 4294967295.0)) break;
            o.network.seed = static_cast<uint32_t>(v);
        } else if (arg == "--input") {
            if (!value(o.input)) { message = "kivcall: --input needs a file\n"; break; }
        } else if (arg == "--output") {
            if (!value(o.output)) { message = "kivcall: --output needs a file\n"; break; }
        } else if (arg == "--stats") {
            if (!value(o.statsFile)) { message = "kivcall: --stats needs a file\n"; break; }
        } else if (arg == "--echo") {
            o.echo = true;
        } else if (arg == "--echo-delay") {
            if (!num(v, 0, 1000)) break;
            o.echoDelayMs = static_cast<int>(v);
        } else if (arg == "--echo-gain") {
            if (!num(o.echoGain, 0, 1)) break;
        } else if (arg == "--real-time") {
            o.realTime = true;
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else {
            message = "kivcall: unknown option '" + arg + "' (see --help)\n";
            break;
        }
    }
    if (!message.empty()) {
        exitCode = 2;
        return false;
    }
    return true;
}

}  // namespace kivcall
