#include "TraceHarness.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "audio/codec/Decoder.h"
#include "audio/render/ArrivalStats.h"
#include "audio/render/AudioChannelManager.h"
#include "audio/render/RenderClock.h"
#include "audio/render/RenderFilterChain.h"
#include "kivhost/Logger.h"
#include "kivsim/clock.h"

namespace KivTrace {

namespace {

const int kPacketMs = 40;
const int kBaseDelayMs = 60;
const int32_t kFirstTimestamp = 1000;
const int64_t kFirstSendMs = 1000;

// Uniform in (0, 1) from the generator's raw output (no library
// distributions, so a seed gives the same trace everywhere).
struct Random {
    std::mt19937 rng;
    explicit Random(uint32_t seed) : rng(seed) {}
    // The half step keeps both ends out: a raw 0 gives 0.5 / 2^32 and the largest raw value stays
    // just below 1, so the logarithm in exponential() never sees zero.
    double uniform() { return (static_cast<double>(rng()) + 0.5) / 4294967296.0; }
    // Inverse transform of a uniform draw: with mean 25, a draw of 0.5 gives 25 * 0.693, about
    // 17.3.
    double exponential(double mean) { return -mean * std::log(uniform()); }
};

}  // namespace

// The kind is matched by string, and one that no branch handles yields a plain trace of 60 to 62
// ms delay; "clean" relies on that, and "clock_drift" differs from it just in the send interval.
// Packets share one generator, so an added or removed draw shifts the packets after it, and the
// stored CSV files then stop matching what the test regenerates.
Trace generateTrace(const std::string& kind, uint32_t seed, int count, double param) {
    Random r(seed);
    Trace trace;
    trace.name = kind;
    // A sender 1 % fast (param 0.01) sends every 40 / 1.01 = 39.6 ms, one 1 % slow every 40.4 ms.
    const double interval = kind == "clock_drift" ? kPacketMs / (1.0 + param) : kPacketMs;
    bool bad = false;                 // burst loss: the channel's state
    const int spikeSeq = count * 2 / 5;
    const int64_t spikeStart = kFirstSendMs + static_cast<int64_t>(spikeSeq * interval);
    // With 1000 packets at 40 ms the stall covers send times 17000 to 17599, which is seq 400 to
    // 414. Those arrive at 17660 plus their index within the stall, so the backlog comes in send
    // order, 1 ms apart.
    const int64_t spikeEnd = spikeStart + 600;
    for (int seq = 0; seq < count; ++seq) {
        TracePacket p;
        p.seq = seq;
        // The stream's own clock advances by the nominal 40 ms even under drift; the drift shows
        // only as send times that run away from the timestamps.
        p.timestamp = kFirstTimestamp + seq * kPacketMs;
        // Computed from the sequence number rather than summed up, so rounding never accumulates:
        // at 39.6 ms, seq 3 is 118.8 ms on and is sent at 1119.
        p.sendMs = kFirstSendMs + static_cast<int64_t>(std::llround(seq * interval));
        // Drawn for the jitter and combined kinds too, though they replace the value; the draw
        // still moves the generator on.
        double delay = kBaseDelayMs + 3.0 * r.uniform();
        bool lost = false;
        if (kind == "random_loss") {
            lost = r.uniform() < param;
        } else if (kind == "burst_loss") {
            // Two-state channel: it turns bad with probability 0.03 per packet and stays bad with
            // 0.65, so a bad spell lasts about 1 / 0.35, or 2.9 packets. The state is updated
            // before the loss draw, so the packet that enters a spell already faces the 90 % loss.
            bad = bad ? r.uniform() >= 0.35 : r.uniform() < 0.03;
            lost = r.uniform() < (bad ? 0.9 : 0.005);
        } else if (kind == "jitter") {
            // The cap bounds the exponential tail, so no packet takes longer than 260 ms.
            delay = kBaseDelayMs + std::min(200.0, r.exponential(25.0));
        } else if (kind == "reorder") {
            // At least 45 ms extra is more than the 40 ms spacing plus the 3 ms of base variation,
            // so a delayed packet is overtaken by its successor unless that one is delayed as
            // well.
            if (r.uniform() < 0.06) delay += 45.0 + 50.0 * r.uniform();
        } else if (kind == "combined") {
            // Everything at once: 5 % loss partly in bursts, 40 to 60 ms of
            // jitter, a few percent reordered, and stalls of 300 to 500 ms.
            bad = bad ? r.uniform() >= 0.4 : r.uniform() < 0.012;
            lost = r.uniform() < (bad ? 0.8 : 0.035);
            delay = kBaseDelayMs + 50.0 * r.uniform() * r.uniform() + (r.uniform() < 0.05 ? 10.0 : 0.0);
            if (r.uniform() < 0.03) delay += 45.0 + 50.0 * r.uniform();
            static const double stalls[][2] = {{0.25, 320}, {0.55, 480}, {0.8, 400}};
            for (const auto& stall : stalls) {
                // Stall positions are fractions of the trace: 0.25 of 1000 packets at 40 ms starts
                // at 11000 and, lasting 320 ms, ends at 11320.
                const int64_t from = kFirstSendMs + static_cast<int64_t>(count * stall[0] * interval);
                const int64_t to = from + static_cast<int64_t>(stall[1]);
                // A stall can only lengthen a delay: a packet sent at 11100 waits out the
                // remaining 220 ms plus the base 60, or keeps its own delay if that is longer.
                if (p.sendMs >= from && p.sendMs < to) delay = std::max(delay, static_cast<double>(to - p.sendMs) + kBaseDelayMs);
            }
        } else if (kind == "delay_spike") {
            // The path stalls for 600 ms; what was sent meanwhile arrives in a
            // burst when it clears.
            if (p.sendMs >= spikeStart && p.sendMs < spikeEnd)
                delay = static_cast<double>(spikeEnd - p.sendMs) + kBaseDelayMs + (seq - spikeSeq);
        }
        // The cast drops the fraction, so a delay of 62.9 counts as 62 ms. The -1 is what
        // TracePacket::lost() recognises.
        p.arrivalMs = lost ? -1 : p.sendMs + static_cast<int64_t>(delay);
        trace.packets.push_back(p);
    }
    return trace;
}

// A row and its CSV file belong together: after a change of kind, seed or param the file has to be
// written anew, since the test compares it packet by packet with a fresh generateTrace().
const std::vector<TraceSpec>& traceCatalogue() {
    static const std::vector<TraceSpec> specs = {
        {"clean", "clean", 1, 0.0},
        {"random_loss_5", "random_loss", 2, 0.05},
        {"random_loss_15", "random_loss", 3, 0.15},
        {"burst_loss", "burst_loss", 4, 0.0},
        {"jitter", "jitter", 5, 0.0},
        {"reorder", "reorder", 6, 0.0},
        {"delay_spike", "delay_spike", 7, 0.0},
        {"clock_drift_fast", "clock_drift", 8, 0.01},
        {"clock_drift_slow", "clock_drift", 9, -0.01},
        {"combined", "combined", 10, 0.0},
    };
    return specs;
}

bool writeTraceCsv(const std::string& path, const Trace& trace) {
    std::ofstream out(path);
    if (!out) return false;
    out << "seq,timestamp,send_ms,arrival_ms\n";
    for (const TracePacket& p : trace.packets)
        out << p.seq << ',' << p.timestamp << ',' << p.sendMs << ',' << p.arrivalMs << '\n';
    return static_cast<bool>(out);
}

bool readTraceCsv(const std::string& path, Trace& trace, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    // Packets from an earlier read are dropped here, so a Trace can be reused. A bad row further
    // down leaves the rows before it in place, so the contents mean something only when the result
    // is true.
    trace.packets.clear();
    // Without a slash find_last_of() gives npos, and npos + 1 wraps to 0, which keeps the whole
    // path. "dir/jitter.csv" ends up as the name "jitter".
    std::string slash = path.substr(path.find_last_of('/') + 1);
    trace.name = slash.substr(0, slash.find_last_of('.'));
    std::string line;
    int row = 0;
    while (std::getline(in, line)) {
        ++row;
        if (row == 1) {
            if (line != "seq,timestamp,send_ms,arrival_ms") {
                error = "unexpected header in " + path;
                return false;
            }
            continue;
        }
        // Blank lines are skipped but still counted in row, so an error names the real line of the
        // file.
        if (line.empty()) continue;
        long long seq, ts, send, arrival;
        if (std::sscanf(line.c_str(), "%lld,%lld,%lld,%lld", &seq, &ts, &send, &arrival) != 4) {
            error = path + ": bad row " + std::to_string(row);
            return false;
        }
        TracePacket p;
        p.seq = static_cast<int32_t>(seq);
        p.timestamp = static_cast<int32_t>(ts);
        p.sendMs = send;
        p.arrivalMs = arrival;
        trace.packets.push_back(p);
    }
    return !trace.packets.empty();
}

namespace {

// Frames carry a tag in their last samples: who made them and from which
// packet. The concealer only ever reworks the start of a frame, and its own
// concealment has faded to silence long before the end.
const int16_t kMagic = 0x5a5a;
// 40 ms at 24 kHz: 24000 * 0.04 = 960 samples, two bytes apiece in the frame's buffer.
const int kFrameSamples = 960;

// The sequence number is split over two 16-bit samples: 70000 is stored as 1 and 4464. A seq of -1
// stands for no known packet and survives the split. Layout and order must match readTagSamples().
void tagFrame(KivVoice::AudioFrame& frame, char kind, int32_t seq) {
    frame.data.assign(kFrameSamples * 2, 0);
    int16_t* s = frame.samples();
    s[kFrameSamples - 4] = kMagic;
    s[kFrameSamples - 3] = kind;
    s[kFrameSamples - 2] = static_cast<int16_t>(seq >> 16);
    s[kFrameSamples - 1] = static_cast<int16_t>(seq & 0xffff);
}

bool readTag(const KivVoice::AudioFrame& frame, char& kind, int32_t& seq) {
    // The length is checked before the offset is applied, as the tag sits at a fixed place counted
    // from the end of a full frame. runTrace() counts a frame rejected here as made by the jitter
    // buffer.
    if (frame.sampleCount() != static_cast<size_t>(kFrameSamples)) return false;
    return readTagSamples(frame.samples() + kFrameSamples - kTagSamples, kind, seq);
}

// Decodes the harness's packets (4 bytes of sequence number, then padding);
// concealment and forward error correction answer like the Opus mono decoder.
class TagDecoder : public KivVoice::DecoderBase {
public:
    void decode(const unsigned char* packet, int32_t length, KivVoice::AudioFramePtr& out) override {
        int32_t seq = -1;
        // Copied in the machine's own byte order, which matches the way runTrace() writes the
        // payload in the same process.
        if (packet && length >= 4) std::memcpy(&seq, packet, 4);
        out = boost::make_shared<KivVoice::AudioFrame>(kFrameSamples * 2);
        tagFrame(*out, 'D', seq);
    }
    int32_t concealLoss(KivVoice::AudioFramePtr& out) override {
        out = boost::make_shared<KivVoice::AudioFrame>(kFrameSamples * 2);
        // Concealment is not given a packet, so there is no sequence number to stamp.
        tagFrame(*out, 'C', -1);
        return 1;
    }
    int32_t decodeFec(KivVoice::AudioFramePtr& out, const unsigned char* next, int32_t length) override {
        int32_t seq = -1;
        if (next && length >= 4) std::memcpy(&seq, next, 4);
        out = boost::make_shared<KivVoice::AudioFrame>(kFrameSamples * 2);
        // Forward error correction gets the packet after the lost one, hence the step back: if 5
        // is lost and 6 is passed in, the frame is stamped 'F' with 5.
        tagFrame(*out, 'F', seq - 1);
        return 1;
    }
    void create() override {}
};

}  // namespace

// Needs kTagSamples readable samples at s. The outputs are left untouched when the marker does not
// match.
bool readTagSamples(const int16_t* s, char& kind, int32_t& seq) {
    if (s[0] != kMagic) return false;
    kind = static_cast<char>(s[1]);
    // The casts to uint16_t stop sign extension: for seq 40000 the low half is negative as an
    // int16_t, and widened directly it would overwrite the high half with ones.
    seq = static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(s[2])) << 16) |
                               static_cast<uint16_t>(s[3]));
    return true;
}

std::unique_ptr<KivVoice::IDecoder> makeTagDecoder(const KivVoice::AudioCodecInfo& format) {
    std::unique_ptr<KivVoice::IDecoder> decoder(new TagDecoder());
    decoder->setFormat(format);
    return decoder;
}

// Stops at the first trace that fails, leaving in the vector those read before it.
bool readCatalogue(std::vector<Trace>& traces, std::string& error) {
    traces.clear();
    for (const TraceSpec& spec : traceCatalogue()) {
        Trace trace;
        if (!readTraceCsv(std::string(KIV_TRACE_DIR) + "/" + spec.file + ".csv", trace, error)) return false;
        traces.push_back(trace);
    }
    return true;
}

namespace {

// Simulated time of the platform layer's clock, in ms since the run began.
struct SimTime {
    int64_t nowMs = 0;
    // The platform clock moves in relative steps, so nowMs keeps the absolute position. A time at
    // or before it changes nothing, which lets several packets arrive in the same millisecond and
    // a pull coincide with an arrival.
    void advanceTo(int64_t ms) {
        if (ms > nowMs) kivsim::Clock::advance(static_cast<uint32_t>(ms - nowMs));
        nowMs = std::max(nowMs, ms);
    }
};

// What the renderer does with the arrival step's decisions.
class RoadTarget : public KivVoice::IArrivalTarget {
public:
    explicit RoadTarget(KivVoice::AudioChannelManager& m) : manager(m) {}
    void setChannelBufferSize(uint64_t id, uint32_t minFrames, uint32_t maxFrames) override {
        manager.setChannelBufferSize(id, minFrames, maxFrames);
    }
    void deliver(uint64_t id, int32_t ts, const char* data, int32_t length, bool encoded) override {
        KivVoice::VoiceRenderChannelPtr channel;
        manager.getChannel(id, channel);
        channel->pushPacket(ts, data, length, encoded);
    }
    int32_t framesToPlay(uint64_t id) override { return manager.framesToPlay(id); }
    void setHeldBack(uint64_t id, int32_t packets) override { manager.setChannelHeldBack(id, packets); }
    KivVoice::AudioChannelManager& manager;
};

// Takes its own copy because it sorts: runTrace() still needs its playout list in play order
// afterwards. An empty list gives zeros.
DelayStats delayStats(std::vector<double> values) {
    DelayStats d;
    if (values.empty()) return d;
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (double v : values) sum += v;
    d.mean = sum / values.size();
    // Nearest rank, so the result is always a value that occurred: for 50 values and q = 0.95,
    // ceil(47.5) = 48 picks index 47.
    auto rank = [&](double q) {
        size_t i = static_cast<size_t>(std::ceil(q * values.size()));
        if (i > 0) --i;
        return values[std::min(i, values.size() - 1)];
    };
    d.p95 = rank(0.95);
    d.p99 = rank(0.99);
    return d;
}

// Delay figures around the delay spikes of a trace (runs of packets whose
// network delay stands out, 200 ms above the median): per spike, the median
// play delay in the 5 s before it and the seconds after its start until every
// packet played is within 1.2x of that. Each spike is judged up to the start
// of the next one, whose delay is its own; the slowest spike is reported.
void spikeRecovery(const Trace& trace, const std::map<int32_t, double>& playoutOf, Report& report) {
    std::vector<double> network;
    for (const TracePacket& p : trace.packets)
        if (!p.lost()) network.push_back(static_cast<double>(p.arrivalMs - p.sendMs));
    if (network.empty()) return;
    std::sort(network.begin(), network.end());
    const double threshold = network[network.size() / 2] + 200;
    std::vector<int64_t> starts;  // send time of each spike's first packet
    int64_t lastSpiked = -1;
    for (const TracePacket& p : trace.packets) {
        if (p.lost() || static_cast<double>(p.arrivalMs - p.sendMs) < threshold) continue;
        // The gap is measured from the last spiked packet, not from the spike's start, so a long
        // stall remains one spike, and lost or normal packets in between do not split it unless a
        // second passes.
        if (lastSpiked < 0 || p.sendMs - lastSpiked > 1000) starts.push_back(p.sendMs);
        lastSpiked = p.sendMs;
    }
    bool reported = false;
    for (size_t i = 0; i < starts.size(); ++i) {
        const int64_t from = starts[i];
        const int64_t until = i + 1 < starts.size() ? starts[i + 1] : INT64_MAX;
        std::vector<double> before;
        for (const TracePacket& p : trace.packets) {
            auto it = playoutOf.find(p.seq);
            if (it != playoutOf.end() && p.sendMs < from && p.sendMs >= from - 5000) before.push_back(it->second);
        }
        // With nothing played in the 5 s before, there is no level to compare with; the spike is
        // passed over and the report keeps its earlier values.
        if (before.empty()) continue;
        std::sort(before.begin(), before.end());
        const double level = before[before.size() / 2];
        double recovered = -1;
        for (const TracePacket& p : trace.packets) {
            auto it = playoutOf.find(p.seq);
            if (it == playoutOf.end() || p.sendMs <= from || p.sendMs >= until) continue;
            if (it->second <= 1.2 * level) {
                // Holds the start of the current run of good packets, and one packet above the
                // limit clears it. With a level of 100, delays of 110 at 1.00 s, 130 at 1.04 s and
                // 115 from 1.08 s on give 1.08. Packets that never played neither start nor break
                // a run.
                if (recovered < 0) recovered = static_cast<double>(p.sendMs - from) / 1000.0;
            } else {
                recovered = -1;
            }
        }
        // A spike never come back from is the slowest; nothing replaces it.
        const bool slower =
            report.spikeRecoveredS >= 0 && (recovered < 0 || recovered > report.spikeRecoveredS);
        if (!reported || slower) {
            report.spikeBeforeMs = level;
            report.spikeRecoveredS = recovered;
            reported = true;
        }
    }
}

}  // namespace

double fixedDelayBadShare(const Trace& trace, int64_t delayMs) {
    if (trace.packets.empty()) return 0.0;
    std::map<int32_t, int64_t> arrivalOf;
    int64_t firstDue = trace.packets.front().sendMs + delayMs, lastDue = firstDue;
    for (const TracePacket& p : trace.packets) {
        if (!p.lost()) arrivalOf[p.seq] = p.arrivalMs;
        // The earliest due time is searched for instead of taken from the first packet, since the
        // window index below must not go negative if packets are out of send order.
        firstDue = std::min(firstDue, p.sendMs + delayMs);
        lastDue = std::max(lastDue, p.sendMs + delayMs);
    }
    // The receiver plays one 40 ms window after the other on its own clock,
    // from the first packet's due time on; each window plays a packet due in
    // it. A sender whose clock runs slow leaves now and then a window in
    // which no packet is due, which this receiver, like any other, has to
    // fill with something that is not the stream's audio.
    const size_t windows = static_cast<size_t>((lastDue - firstDue) / kPacketMs) + 1;
    std::vector<bool> good(windows, false);
    for (const TracePacket& p : trace.packets) {
        const int64_t due = p.sendMs + delayMs;
        bool playable = !p.lost() && p.arrivalMs <= due;
        auto next = arrivalOf.find(p.seq + 1);
        if (next != arrivalOf.end() && next->second <= due) playable = true;  // forward error correction
        // A fast sender can have two packets due in one window; one playable packet is enough to
        // make it good.
        if (playable) good[static_cast<size_t>((due - firstDue) / kPacketMs)] = true;
    }
    const size_t bad = static_cast<size_t>(std::count(good.begin(), good.end(), false));
    return static_cast<double>(bad) / static_cast<double>(windows);
}

namespace {

// The delay is picked from the very trace it is judged on. concealmentRatio counts packets and
// treats a late one as concealed, whereas oracleBadShare counts windows and accepts a rebuild from
// the successor, so the two can differ.
void runOracle(const Trace& trace, Report& report) {
    std::vector<double> delays;
    for (const TracePacket& p : trace.packets)
        if (!p.lost()) delays.push_back(static_cast<double>(p.arrivalMs - p.sendMs));
    const DelayStats network = delayStats(delays);
    // Network delays are whole milliseconds and the percentile is one of them, so the cast loses
    // nothing.
    const int64_t budget = static_cast<int64_t>(network.p99);
    report.oracleDelayMs = static_cast<int>(budget);
    int late = 0, lost = 0;
    std::vector<double> buffering, playout;
    for (const TracePacket& p : trace.packets) {
        if (p.lost()) {
            ++lost;
        } else if (p.arrivalMs <= p.sendMs + budget) {
            buffering.push_back(static_cast<double>(p.sendMs + budget - p.arrivalMs));
            playout.push_back(static_cast<double>(budget));
        } else {
            ++late;
        }
    }
    const double n = static_cast<double>(trace.packets.size());
    report.oracle.concealmentRatio = (lost + late) / n;
    report.oracle.lateLossRatio = late / n;
    report.oracle.bufferingDelay = delayStats(buffering);
    report.oracle.playoutDelay = delayStats(playout);
    report.oracle.skipEvents = 0;
    report.oracleBadShare = fixedDelayBadShare(trace, budget);
}

}  // namespace

Report runTrace(const Trace& trace, const Options& options) {
    Report report;
    report.trace = trace.name;
    report.packets = static_cast<int>(trace.packets.size());
    // Runs ahead of the early return below, so a trace in which nothing arrived still gets its
    // oracle figures.
    runOracle(trace, report);

    std::vector<const TracePacket*> arrivals;
    std::map<int32_t, int64_t> arrivalOf, sendOf;
    for (const TracePacket& p : trace.packets) {
        if (p.lost()) {
            ++report.networkLost;
            continue;
        }
        arrivals.push_back(&p);
        arrivalOf[p.seq] = p.arrivalMs;
        sendOf[p.seq] = p.sendMs;
    }
    // Stable, so packets arriving in the same millisecond keep their order in the trace and the
    // replay is repeatable.
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const TracePacket* a, const TracePacket* b) { return a->arrivalMs < b->arrivalMs; });
    if (arrivals.empty()) return report;

    kivsim::Clock::useSimulated();
    SimTime sim;
    Logger::Capture log;
    {
        // Declared before the manager that is given its address, so it is destroyed after it. The
        // enclosing block ends both while the simulated clock is still on.
        KivVoice::RenderFilterChain chain;
        KivVoice::AudioChannelManager manager(&chain);
        manager.setDecoderFactory(makeTagDecoder);
        manager.setStartTime(KivVoice::renderClockMs());
        KivVoice::ArrivalStatistics stats;
        RoadTarget target(manager);
        const KivVoice::AudioCodecInfo format;
        const uint64_t channelId = 1;

        std::vector<double> buffering, playout;
        std::map<int32_t, double> playoutOf;
        std::vector<char> ticks;  // per pull: D F C J or '-'
        size_t next = 0;
        int32_t lastPlayed = -1;
        const int64_t lastArrival = arrivals.back()->arrivalMs;
        // The pull grid is set by the first arrival: at 1061 it rounds down to 1040, and with a
        // phase of 20 the first pull is at 1060, before the packet is there. Such empty pulls
        // ahead of the stream are left out of the span later.
        const int64_t firstPull = (arrivals.front()->arrivalMs / kPacketMs) * kPacketMs + options.pullPhaseMs;
        // Pulling goes on for 60 blocks, 2.4 s, after the last arrival so that what is still
        // buffered can play out.
        for (int64_t pull = firstPull; pull <= lastArrival + 60 * kPacketMs; pull += kPacketMs) {
            for (; next < arrivals.size() && arrivals[next]->arrivalMs <= pull; ++next) {
                const TracePacket& p = *arrivals[next];
                // The clock is moved to the packet's own arrival before delivery, so code that
                // reads it sees that moment and not the later pull.
                sim.advanceTo(p.arrivalMs);
                char payload[64] = {};
                std::memcpy(payload, &p.seq, 4);
                // Without sizing, the packet goes directly to the channel and the arrival
                // statistics never run, so they set no buffer size and hold nothing back.
                if (options.arrivalSizing)
                    stats.update(target, format, channelId, p.timestamp, payload, sizeof payload,
                                 static_cast<int32_t>(p.arrivalMs));
                else
                    target.deliver(channelId, p.timestamp, payload, sizeof payload, true);
            }
            sim.advanceTo(pull);
            KivVoice::AudioFramePtr out;
            char kind = '-';
            int32_t seq = -1;
            if (manager.getData(out) && out) {
                // A frame without a readable tag did not come unchanged from the tag decoder, so
                // it is booked as the jitter buffer's own concealment.
                if (!readTag(*out, kind, seq)) kind = 'J';
            }
            ticks.push_back(kind);
            if (kind == 'D') {
                // Equality counts as well, so a packet played twice also clears inOrder.
                if (seq <= lastPlayed) report.inOrder = false;
                lastPlayed = std::max(lastPlayed, seq);
                report.playedSeqs.push_back(seq);
                buffering.push_back(static_cast<double>(pull - arrivalOf[seq]));
                playout.push_back(static_cast<double>(pull - sendOf[seq]));
                playoutOf[seq] = static_cast<double>(pull - sendOf[seq]);
            }
        }
        KivVoice::VoiceRenderChannelPtr channel;
        manager.getChannel(channelId, channel);
        report.framesSkipped = channel->framesSkipped();

        // The span: from the first block played to the last packet played.
        size_t first = 0, last = 0;
        bool any = false;
        for (size_t i = 0; i < ticks.size(); ++i) {
            if (ticks[i] != '-' && !any) {
                first = i;
                any = true;
            }
            if (ticks[i] == 'D') last = i;
        }
        int span = 0, own = 0;
        if (any) {
            for (size_t i = first; i <= last; ++i) {
                ++span;
                switch (ticks[i]) {
                    case 'D': ++own; break;
                    case 'F': ++report.fecTicks; break;
                    case 'C': ++report.codecConcealTicks; break;
                    case 'J': ++report.bufferConcealTicks; break;
                    default: ++report.silentTicks; break;
                }
            }
        }
        report.played = static_cast<int>(report.playedSeqs.size());
        const double n = static_cast<double>(report.packets);
        report.road.concealmentRatio = span > 0 ? static_cast<double>(span - own) / span : 0.0;
        // Found by subtraction, so it covers packets the buffer threw away as well as those that
        // came too late.
        report.road.lateLossRatio = (report.packets - report.networkLost - report.played) / n;
        report.road.bufferingDelay = delayStats(buffering);
        report.road.playoutDelay = delayStats(playout);
        // Unlike concealmentRatio, this treats a tick rebuilt by forward error correction as good,
        // which makes it comparable with fixedDelayBadShare().
        report.badShare = span > 0 ? static_cast<double>(span - own - report.fecTicks) / span : 0.0;
        report.fixedAtMeanDelayMs = static_cast<int>(std::lround(report.road.playoutDelay.mean));
        report.fixedAtMeanBadShare = fixedDelayBadShare(trace, report.fixedAtMeanDelayMs);
        if (!playout.empty()) {
            double sum = 0;
            // Depends on playout being in play order. With 1000 packets played it averages those
            // from index 666 on, by which time the buffer has had two thirds of the stream to
            // settle.
            const size_t from = playout.size() * 2 / 3;
            for (size_t i = from; i < playout.size(); ++i) sum += playout[i];
            report.lateDelayMs = sum / static_cast<double>(playout.size() - from);
        }
        spikeRecovery(trace, playoutOf, report);
    }
    // Taken from the captured log text, so rewording that message would turn the figure into 0
    // without an error.
    report.road.skipEvents = static_cast<int>(log.count("Skip "));
    // The clock setting is shared by the whole process; left simulated, it would stand still for
    // whatever runs next. The early return above comes before the switch and needs no reset.
    kivsim::Clock::useRealTime();
    return report;
}

namespace {

std::string figuresJson(const Figures& f) {
    char buf[512];
    // snprintf cuts the text at the buffer's end without a sign of it, so added figures need a
    // look at the buffer size to keep the JSON whole.
    std::snprintf(buf, sizeof buf,
                  "{\"concealment_ratio\": %.5f, \"late_loss_ratio\": %.5f, \"buffering_delay_ms\": "
                  "{\"mean\": %.2f, \"p95\": %.2f, \"p99\": %.2f}, \"playout_delay_ms\": "
                  "{\"mean\": %.2f, \"p95\": %.2f, \"p99\": %.2f}, \"skip_events\": %d}",
                  f.concealmentRatio, f.lateLossRatio, f.bufferingDelay.mean, f.bufferingDelay.p95,
                  f.bufferingDelay.p99, f.playoutDelay.mean, f.playoutDelay.p95, f.playoutDelay.p99, f.skipEvents);
    return buf;
}

}  // namespace

// The special values of spikeRecoveredS, -1 and -2, are written as plain numbers, so a reader has
// to tell them from seconds. The list of played sequence numbers is left out.
std::string toJson(const Report& r) {
    std::ostringstream out;
    out << "{\"trace\": \"" << r.trace << "\", \"packets\": " << r.packets << ", \"network_lost\": " << r.networkLost
        << ", \"played\": " << r.played << ", \"in_order\": " << (r.inOrder ? "true" : "false")
        << ", \"fec_ticks\": " << r.fecTicks << ", \"codec_conceal_ticks\": " << r.codecConcealTicks
        << ", \"buffer_conceal_ticks\": " << r.bufferConcealTicks << ", \"silent_ticks\": " << r.silentTicks
        << ", \"frames_skipped\": " << r.framesSkipped << ", \"road\": " << figuresJson(r.road)
        << ", \"oracle_delay_ms\": " << r.oracleDelayMs << ", \"oracle\": " << figuresJson(r.oracle)
        << ", \"bad_share\": " << r.badShare << ", \"oracle_bad_share\": " << r.oracleBadShare
        << ", \"fixed_at_mean_delay_ms\": " << r.fixedAtMeanDelayMs
        << ", \"fixed_at_mean_bad_share\": " << r.fixedAtMeanBadShare << ", \"late_delay_ms\": " << r.lateDelayMs
        << ", \"spike_before_ms\": " << r.spikeBeforeMs << ", \"spike_recovered_s\": " << r.spikeRecoveredS << "}";
    return out.str();
}

}  // namespace KivTrace
