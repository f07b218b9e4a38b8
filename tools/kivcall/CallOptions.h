// Command-line options of the call demo.
#pragma once

#include <cstdint>
#include <string>

#include "NetworkSim.h"

namespace kivcall {

struct CallOptions {
    double durationS = 20.0;
    int codec = 1;                 // 1 Opus, 2 Speex (codecType as the module knows it)
    int channels = 1;              // remote channels (streams) sent to the renderer
    NetworkConfig network;
    std::string input;             // speech recording for the virtual microphone
    std::string output = "kivcall-out.wav";
    std::string statsFile;         // JSON summary, when set
    bool realTime = false;
    bool quiet = false;
    bool echo = false;             // feed the speaker back into the microphone
    int echoDelayMs = 60;
    double echoGain = 0.3;
    int warmupMs = 1000;           // ignored by the bit-exactness check
};

// Parses argv; on error or --help fills `message` and returns false with
// `exitCode` set (0 for --help, 2 for a bad option).
bool parseOptions(int argc, char** argv, CallOptions& options, std::string& message, int& exitCode);
std::string usage(const char* program);

}  // namespace kivcall
