// Network-trace harness for the receive road: a trace says, per packet of one
// 40 ms stream, when it was sent and when (or whether) it arrived. The harness
// feeds the packets through the channel manager in simulated time, sized by
// the renderer's arrival statistics, pulls one block per 40 ms of play clock,
// and scores what came out against an oracle fixed-delay buffer on the same
// trace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/codec/Decoder.h"

namespace KivTrace {

struct TracePacket {
    int32_t seq = 0;
    int32_t timestamp = 0;   // the stream's own clock (ms)
    int64_t sendMs = 0;      // when it left, on the receiver's clock
    int64_t arrivalMs = -1;  // when it arrived, on the receiver's clock; -1: lost
    bool lost() const { return arrivalMs < 0; }
};

struct Trace {
    std::string name;
    std::vector<TracePacket> packets;
};

// Seeded trace kinds: "clean", "random_loss" (param: loss probability),
// "burst_loss", "jitter", "reorder", "delay_spike", "clock_drift" (param:
// relative sender clock offset, e.g. 0.01 for a sender 1% fast).
Trace generateTrace(const std::string& kind, uint32_t seed, int packets, double param = 0.0);

// The stored traces: file name (without .csv) and how it was generated.
struct TraceSpec {
    const char* file;
    const char* kind;
    uint32_t seed;
    double param;
};
const std::vector<TraceSpec>& traceCatalogue();
const int kCataloguePackets = 1000;  // 40 s of audio per trace

// CSV: a header "seq,timestamp,send_ms,arrival_ms" then one row per packet
// (arrival_ms -1 for a lost packet).
bool writeTraceCsv(const std::string& path, const Trace& trace);
bool readTraceCsv(const std::string& path, Trace& trace, std::string& error);

// Every trace of the catalogue as stored under KIV_TRACE_DIR, in catalogue
// order; false with `error` set when one cannot be read.
bool readCatalogue(std::vector<Trace>& traces, std::string& error);

// The harness's decoder: a packet whose first 4 bytes are a sequence number
// decodes to a 40 ms frame (24 kHz mono) tagged in its last kTagSamples
// samples with the kind ('D' decoded, 'F' forward error correction, 'C'
// concealment) and the sequence number; the concealer only ever reworks the
// start of a frame, so the tag survives up to the speaker.
std::unique_ptr<KivVoice::IDecoder> makeTagDecoder(const KivVoice::AudioCodecInfo& format);
const int kTagSamples = 4;
// Reads a tag from kTagSamples consecutive samples; false when there is none.
bool readTagSamples(const int16_t* samples, char& kind, int32_t& seq);

struct DelayStats {
    double mean = 0, p95 = 0, p99 = 0;
};

struct Figures {
    double concealmentRatio = 0;  // play ticks of the stream's span not filled by their own packet
    double lateLossRatio = 0;     // packets that arrived but never played, over all packets
    DelayStats bufferingDelay;    // play time minus arrival, over the packets that played
    DelayStats playoutDelay;      // play time minus send time, over the packets that played
    int skipEvents = 0;           // overflow throw-aways of the jitter buffer
};

struct Report {
    std::string trace;
    int packets = 0;
    int networkLost = 0;
    // Outcome of the module's road.
    Figures road;
    int played = 0;         // packets played from their own data
    int fecTicks = 0;       // ticks filled by forward error correction
    int codecConcealTicks = 0;
    int bufferConcealTicks = 0;  // concealment made by the jitter buffer
    int silentTicks = 0;         // ticks inside the span with nothing to play
    int framesSkipped = 0;
    bool inOrder = true;         // packets played in ascending sequence
    std::vector<int32_t> playedSeqs;
    // The oracle: a fixed delay chosen in hindsight (the 99th percentile of the
    // network delay), playing each packet at its send time plus that delay.
    Figures oracle;
    int oracleDelayMs = 0;

    // Quality: the share of 40 ms windows that are bad or silent (neither the
    // packet's own audio nor its forward error correction), for the road
    // over the ticks it played and for two fixed-delay receivers over the
    // same packets: the oracle, and one at the road's own mean delay.
    double badShare = 0;
    double oracleBadShare = 0;
    int fixedAtMeanDelayMs = 0;
    double fixedAtMeanBadShare = 0;
    // Delay over the last third of the packets played (send to play, ms), and
    // around the delay spikes (runs of network delay 200 ms above the
    // median), for the spike that took longest to come back: the median in
    // the 5 s before it and the seconds after its start until every packet
    // played up to the next spike is within 1.2x of that (-1: never; -2: no
    // spike in the trace).
    double lateDelayMs = 0;
    double spikeBeforeMs = -1;
    double spikeRecoveredS = -2;
};

// Bad or silent share of the 40 ms windows played by a receiver on its own
// clock with this fixed delay (ms after sending): a window is good when a
// packet due in it has arrived in time, or its successor has (forward error
// correction); a window in which no packet is due (a sender whose clock runs
// slow) is bad, as it is for the road.
double fixedDelayBadShare(const Trace& trace, int64_t delayMs);

struct Options {
    bool arrivalSizing = true;  // size the jitter buffer as the renderer does
    int pullPhaseMs = 20;       // offset of the play pulls against the 40 ms grid
};

Report runTrace(const Trace& trace, const Options& options = Options());

// One JSON object per report (no trailing newline).
std::string toJson(const Report& report);

}  // namespace KivTrace
