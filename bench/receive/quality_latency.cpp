// Mouth-to-ear latency of one call per stored network trace, measured through
// the public objects: the virtual microphone speaks into the capture object,
// every packet it hands out is delayed (or lost) as the trace's packet of the
// same rank was, and the renderer plays it on the virtual speaker. The
// speaker's output is lined up, second by second, with what the microphone
// heard in virtual time; beside it the program samples where the time sits
// (packets held for reordering, frames in the jitter buffer and its limits,
// the play offset, the audio queued in the output, the latency the renderer
// reports).
//
// The capture object runs on the one virtual clock, so a trace's sender clock
// offset (the drift traces) is not reproduced here: every packet gets the
// trace's network delay of its rank, and the drift itself is left to the
// trace harness (quality_traces), which plays the trace's own send times.
//
// Prints a table per trace beside a fixed-delay playout at the same late loss
// (the trace's 99th-percentile network delay plus the road's fixed parts, as
// measured on the clean trace), writes JSON to the file named by
// KIV_BENCH_OUT and one tab-separated timeline per trace into the folder
// named by KIV_LATENCY_DIR (default: beside the JSON file), for
// scripts/plot-latency.sh.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Analysis.h"
#include "CallSession.h"
#include "TraceHarness.h"
#include "audio/capture/KivAudioCapture.h"
#include "audio/render/playback/PlaybackHarness.h"
#include "audio/render/KivAudioRenderer.h"
#include "common/GeneratedSpeech.h"
#include "kivsim/clock.h"
#include "kivsim/devices.h"

namespace {

const int kRate = 24000;
const int kPacketMs = 40;
const int kWindowMs = 1000;   // one timeline point per second of output
const int kMaxLagMs = 2000;   // longest mouth-to-ear delay searched
const int kDecimation = 8;    // the search runs at 3 kHz
const double kMinCorrelation = 0.5;

// The microphone: speech made at bench time, looped on the virtual clock, so that the
// sample heard at virtual time t is speech[t * rate mod length] whenever the
// stream started.
class ClockedSpeech : public kivsim::Source {
public:
    explicit ClockedSpeech(std::vector<int16_t> speech) : speech_(std::move(speech)) {}
    void fill(int16_t* out, size_t frames, int channels, int rate, int64_t firstFrame,
              int64_t streamStartNs) override {
        const int64_t start = streamStartNs * rate / 1000000000LL + firstFrame;
        for (size_t i = 0; i < frames; ++i) {
            const int64_t at = (start + static_cast<int64_t>(i)) * kRate / rate;
            const int16_t s = speech_[static_cast<size_t>(at % static_cast<int64_t>(speech_.size()))];
            for (int c = 0; c < channels; ++c) out[i * channels + c] = s;
        }
    }

private:
    std::vector<int16_t> speech_;
};

struct Point {
    double second = 0;
    double networkMs = -1;   // mean network delay of the packets sent in this second
    int heldPackets = 0;     // held back for reordering
    int jitterFrames = 0;
    int jitterMin = 0, jitterMax = 0;
    double playOffsetMs = 0;  // change of the play offset since the first anchor
    double queuedMs = 0;      // pulled from the channels but not yet heard
    int reportedMs = 0;       // getChannelLatency
    double mouthToEarMs = -1; // -1: no reliable alignment in this second
    double correlation = 0;
};

struct CallRun {
    std::string trace;
    std::vector<Point> points;
    int32_t skipped = 0, tooLate = 0, received = 0, delivered = 0;
    double mean = 0, p95 = 0;
    int spikeSecond = -1;         // second in which the largest network delay was sent
    double before = -1;           // median mouth-to-ear before it
    double recoveredAfterS = -1;  // seconds after the spike until within 1.5x of before, up to the next spike (-1: never)
    double firstTenS = 0, lastTenS = 0;
};

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<double> decimate(const int16_t* s, size_t n) {
    std::vector<double> out(n / kDecimation);
    for (size_t i = 0; i < out.size(); ++i) {
        double sum = 0;
        for (int k = 0; k < kDecimation; ++k) sum += s[i * kDecimation + k];
        out[i] = sum / kDecimation;
    }
    return out;
}

// Lines each second of the speaker's output up with the microphone's speech.
void measureMouthToEar(const kivsim::MemorySink& speaker, const std::vector<int16_t>& speech,
                       std::vector<Point>& points) {
    const std::vector<BYTE> bytes = speaker.bytes();
    std::vector<int16_t> out(bytes.size() / 2);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
    const std::vector<double> speechD = decimate(speech.data(), speech.size() - speech.size() % kDecimation);
    const int64_t loopD = static_cast<int64_t>(speechD.size());
    const size_t window = static_cast<size_t>(kRate) * kWindowMs / 1000;
    const int64_t maxLagD = static_cast<int64_t>(kRate) * kMaxLagMs / 1000 / kDecimation;
    // Each point's window: the output heard in [second, second + 1).
    for (Point& p : points) {
        const int64_t fromNs = static_cast<int64_t>(p.second * 1e9);
        size_t lo = 0, hi = out.size();
        while (lo < hi) {  // first sample heard at or after fromNs
            const size_t mid = (lo + hi) / 2;
            if (speaker.timeOfByte(mid * 2) < fromNs)
                lo = mid + 1;
            else
                hi = mid;
        }
        size_t i0 = lo;
        if (i0 + window + kDecimation >= out.size()) continue;
        // The sample heard at time t was passed once the next one began.
        int64_t abs0 = speaker.timeOfByte(i0 * 2) * kRate / 1000000000LL - 1;
        const int64_t align = (kDecimation - abs0 % kDecimation) % kDecimation;
        i0 += static_cast<size_t>(align);
        abs0 += align;
        const std::vector<double> o = decimate(out.data() + i0, window);
        double oo = 0;
        for (double v : o) oo += v * v;
        if (oo <= 0) continue;
        const int64_t base = abs0 / kDecimation;
        double best = -2;
        int64_t bestLag = 0;
        for (int64_t lag = 0; lag <= maxLagD; ++lag) {
            double os = 0, ss = 0;
            for (size_t n = 0; n < o.size(); ++n) {
                int64_t j = (base + static_cast<int64_t>(n) - lag) % loopD;
                if (j < 0) j += loopD;
                const double s = speechD[static_cast<size_t>(j)];
                os += o[n] * s;
                ss += s * s;
            }
            const double c = ss > 0 ? os / std::sqrt(oo * ss) : 0;
            if (c > best) {
                best = c;
                bestLag = lag;
            }
        }
        p.correlation = best;
        if (best >= kMinCorrelation) p.mouthToEarMs = bestLag * kDecimation * 1000.0 / kRate;
    }
}

void summarise(const KivTrace::Trace& trace, CallRun& run) {
    std::vector<double> all;
    for (const Point& p : run.points)
        if (p.mouthToEarMs >= 0) all.push_back(p.mouthToEarMs);
    const kivcall::Summary s = kivcall::summarise(all);
    run.mean = s.mean;
    run.p95 = s.p95;
    // The largest spike: the packet with the longest network delay.
    int64_t worst = -1, worstSend = 0;
    const int64_t firstSend = trace.packets.empty() ? 0 : trace.packets.front().sendMs;
    for (const KivTrace::TracePacket& p : trace.packets) {
        if (!p.lost() && p.arrivalMs - p.sendMs > worst) {
            worst = p.arrivalMs - p.sendMs;
            worstSend = p.sendMs;
        }
    }
    run.spikeSecond = static_cast<int>((worstSend - firstSend) / 1000);
    // The next spike (network delay 200 ms above the median again, after
    // more than a second without): the delay it brings is its own, not a
    // failure to come back from the largest one.
    std::vector<double> network;
    for (const KivTrace::TracePacket& p : trace.packets)
        if (!p.lost()) network.push_back(static_cast<double>(p.arrivalMs - p.sendMs));
    double nextSpikeSecond = 1e9;
    if (!network.empty()) {
        const double threshold = median(network) + 200;
        int64_t lastSpiked = worstSend;
        for (const KivTrace::TracePacket& p : trace.packets) {
            if (p.lost() || p.sendMs <= worstSend || static_cast<double>(p.arrivalMs - p.sendMs) < threshold) continue;
            if (p.sendMs - lastSpiked > 1000) {
                nextSpikeSecond = static_cast<double>((p.sendMs - firstSend) / 1000);
                break;
            }
            lastSpiked = p.sendMs;
        }
    }
    std::vector<double> before, first, last;
    const double end = run.points.empty() ? 0 : run.points.back().second;
    for (const Point& p : run.points) {
        if (p.mouthToEarMs < 0) continue;
        if (p.second >= 1 && p.second < run.spikeSecond) before.push_back(p.mouthToEarMs);
        if (p.second >= 1 && p.second < 11) first.push_back(p.mouthToEarMs);
        if (p.second > end - 10) last.push_back(p.mouthToEarMs);
    }
    run.before = median(before);
    run.firstTenS = median(first);
    run.lastTenS = median(last);
    if (run.before > 0) {
        // From when on the delay stays within 1.5x of what it was before.
        double recovered = -1;
        for (const Point& p : run.points) {
            if (p.second >= nextSpikeSecond) break;
            if (p.second <= run.spikeSecond || p.mouthToEarMs < 0) continue;
            if (p.mouthToEarMs <= 1.5 * run.before) {
                if (recovered < 0) recovered = p.second - run.spikeSecond;
            } else {
                recovered = -1;
            }
        }
        run.recoveredAfterS = recovered;
    }
}

CallRun runCall(const KivTrace::Trace& trace, const std::vector<int16_t>& speech) {
    CallRun run;
    run.trace = trace.name;
    kivsim::Clock::useSimulated(playtest::laterClock());  // the stores of played audio outlive a call
    kivsim::Devices::reset();
    const GUID mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
    const GUID speakers = kivsim::Devices::defaultDevice(kivsim::Flow::Render);
    kivsim::Devices::setSource(mic, std::make_shared<ClockedSpeech>(speech));
    auto speaker = std::make_shared<kivsim::MemorySink>();
    kivsim::Devices::setSink(speakers, speaker);

    auto capture = std::make_shared<KivVoice::KivAudioCapture>();
    auto renderer = std::make_shared<KivVoice::KivAudioRenderer>();
    KivVoice::AudioCodecInfo format;  // Opus, 24000 Hz mono, 40 ms
    kivcall::PacketQueue queue;
    capture->setCodecInfo(format);
    capture->setDataHandler(&queue);
    renderer->setFormat(format);
    KivVoice::VoiceRenderStatistics before{}, after{};
    renderer->getStatistics(&before);
    renderer->start();
    capture->start(1000);
    kivsim::Clock::waitForThreads(2);

    const uint64_t id = 1;
    std::multimap<int64_t, kivcall::SentPacket> inFlight;  // arrival time -> packet
    std::map<int, std::pair<double, int>> networkPerSecond;
    size_t rank = 0;
    bool anyArrived = false;
    int64_t firstAnchor = -1;
    const int64_t startMs = kivsim::Clock::nowMs();
    const int64_t durationMs = static_cast<int64_t>(trace.packets.size()) * kPacketMs + 2000;
    int64_t nextPoint = startMs + kWindowMs;
    for (;;) {
        kivsim::Clock::advance(1);
        const int64_t now = kivsim::Clock::nowMs();
        for (kivcall::SentPacket& item : queue.take()) {
            if (rank >= trace.packets.size()) break;
            const KivTrace::TracePacket& tp = trace.packets[rank++];
            if (tp.lost()) continue;
            const int64_t delay = tp.arrivalMs - tp.sendMs;
            auto& slot = networkPerSecond[static_cast<int>((item.capturedMs - startMs) / 1000)];
            slot.first += static_cast<double>(delay);
            slot.second += 1;
            inFlight.emplace(item.capturedMs + delay, std::move(item));
        }
        while (!inFlight.empty() && inFlight.begin()->first <= now) {
            const kivcall::SentPacket& item = inFlight.begin()->second;
            renderer->putPacket(id, item.timestamp, item.data.data(), static_cast<int32_t>(item.data.size()));
            anyArrived = true;
            inFlight.erase(inFlight.begin());
        }
        if (now >= nextPoint) {
            Point p;
            p.second = static_cast<double>(nextPoint - startMs) / 1000.0;
            nextPoint += kWindowMs;
            if (anyArrived) {
                const KivVoice::ChannelStats* stats = renderer->channelStatsFor(id);
                if (stats) p.heldPackets = static_cast<int>(stats->heldPackets.size());
                KivVoice::VoiceRenderChannelPtr channel;
                renderer->channels().getChannel(id, channel);
                p.jitterFrames = channel->heldFrames();
                p.jitterMin = channel->minBufferFrames();
                p.jitterMax = channel->maxBufferFrames();
                const int64_t offset = channel->playOffset();
                if (firstAnchor < 0 && offset >= 0) firstAnchor = offset;
                p.playOffsetMs = firstAnchor < 0 ? 0.0 : static_cast<double>(offset - firstAnchor);
                p.reportedMs = renderer->getChannelLatency(id);
            }
            const double pulledMs = static_cast<double>(renderer->channels().playClock());
            const double heardMs = static_cast<double>(speaker->size()) / 2.0 * 1000.0 / kRate;
            p.queuedMs = pulledMs - heardMs;
            run.points.push_back(p);
        }
        if (now - startMs >= durationMs) break;
    }
    for (Point& p : run.points) {
        auto it = networkPerSecond.find(static_cast<int>(p.second) - 1);
        if (it != networkPerSecond.end() && it->second.second > 0) p.networkMs = it->second.first / it->second.second;
    }
    // The point at second s describes the second before it: its output window
    // starts one second earlier (virtual time counts from the call's start).
    for (Point& p : run.points) p.second -= 1.0;
    for (Point& p : run.points) p.second += static_cast<double>(startMs) / 1000.0;
    measureMouthToEar(*speaker, speech, run.points);
    for (Point& p : run.points) p.second -= static_cast<double>(startMs) / 1000.0;

    kivcall::whileTimeMoves([&]() { capture->stop(); });
    kivcall::whileTimeMoves([&]() { renderer->stop(); });
    renderer->getStatistics(&after);
    capture.reset();
    kivcall::whileTimeMoves([&]() { renderer.reset(); });
    kivsim::Clock::useRealTime();
    run.skipped = after.framesSkipped - before.framesSkipped;
    run.tooLate = after.framesTooLate - before.framesTooLate;
    run.received = after.framesReceived - before.framesReceived;
    run.delivered = after.framesDelivered - before.framesDelivered;
    summarise(trace, run);
    return run;
}

std::string dirOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool writeTimeline(const std::string& path, const CallRun& run) {
    std::ofstream out(path);
    if (!out) return false;
    out << "# second\tnetwork_ms\theld_packets\tjitter_frames\tjitter_min\tjitter_max\tplay_offset_ms\t"
           "output_queued_ms\treported_ms\tmouth_to_ear_ms\tcorrelation\n";
    for (const Point& p : run.points) {
        char line[256];
        std::snprintf(line, sizeof line, "%.0f\t%.1f\t%d\t%d\t%d\t%d\t%.0f\t%.1f\t%d\t%s\t%.3f\n", p.second,
                      p.networkMs, p.heldPackets, p.jitterFrames, p.jitterMin, p.jitterMax, p.playOffsetMs,
                      p.queuedMs, p.reportedMs,
                      p.mouthToEarMs >= 0 ? std::to_string(p.mouthToEarMs).c_str() : "NaN", p.correlation);
        out << line;
    }
    return static_cast<bool>(out);
}

}  // namespace

int main() {
    const std::vector<int16_t> speech = kivbench::generateSpeech(kivbench::kNearTalker, kRate);
    if (speech.empty()) {
        std::fprintf(stderr, "cannot make the bench speech (espeak-ng)\n");
        return 1;
    }

    std::vector<KivTrace::Trace> traces;
    std::string error;
    if (!KivTrace::readCatalogue(traces, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::vector<KivTrace::Report> harness;
    std::vector<CallRun> runs;
    for (const KivTrace::Trace& trace : traces) {
        harness.push_back(KivTrace::runTrace(trace));
        runs.push_back(runCall(trace, speech));
    }

    // The road's fixed parts (capture framing, output write-ahead, the
    // smallest buffering): the clean trace's mouth-to-ear less its network delay.
    double fixedMs = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].trace != "clean") continue;
        double sum = 0;
        int n = 0;
        for (const KivTrace::TracePacket& p : traces[i].packets)
            if (!p.lost()) sum += static_cast<double>(p.arrivalMs - p.sendMs), ++n;
        fixedMs = runs[i].mean - (n ? sum / n : 0);
    }

    std::printf("Mouth-to-ear at the virtual speaker (ms), one 40 s call per trace; fixed delay = p99 network "
                "delay + %.0f ms fixed parts\n",
                fixedMs);
    std::printf("%-17s | %7s %7s %6s | %7s %7s %6s | %7s %5s | %6s %7s %7s | %s\n", "trace", "m2e_avg", "m2e_p95",
                "rep", "late%", "conc%", "skips", "fixed", "ratio", "spike", "before", "recov_s", "first10/last10");
    std::ostringstream json;
    json << "{\"fixed_parts_ms\": " << fixedMs << ", \"traces\": [";
    const char* outPath = std::getenv("KIV_BENCH_OUT");
    std::string dir = outPath && *outPath ? dirOf(outPath) : std::string(".");
    if (const char* d = std::getenv("KIV_LATENCY_DIR")) dir = d;
    int status = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const CallRun& r = runs[i];
        const KivTrace::Report& h = harness[i];
        const double fixed = fixedMs + h.oracleDelayMs;
        double reported = 0;
        int n = 0;
        for (const Point& p : r.points)
            if (p.reportedMs > 0) reported += p.reportedMs, ++n;
        reported = n ? reported / n : 0;
        std::printf("%-17s | %7.0f %7.0f %6.0f | %6.2f%% %6.2f%% %6d | %7.0f %5.2f | %6d %7.0f %7.0f | %.0f/%.0f\n",
                    r.trace.c_str(), r.mean, r.p95, reported, 100 * h.road.lateLossRatio,
                    100 * h.road.concealmentRatio, h.road.skipEvents, fixed, fixed > 0 ? r.mean / fixed : 0,
                    r.spikeSecond, r.before, r.recoveredAfterS, r.firstTenS, r.lastTenS);
        json << (i ? ",\n  " : "\n  ") << "{\"trace\": \"" << r.trace << "\", \"mouth_to_ear_ms\": {\"mean\": " << r.mean
             << ", \"p95\": " << r.p95 << "}, \"reported_latency_ms_mean\": " << reported
             << ", \"late_loss_ratio\": " << h.road.lateLossRatio
             << ", \"concealment_ratio\": " << h.road.concealmentRatio << ", \"skip_events\": " << h.road.skipEvents
             << ", \"harness_playout_delay_ms\": {\"mean\": " << h.road.playoutDelay.mean
             << ", \"p95\": " << h.road.playoutDelay.p95 << "}, \"fixed_delay\": {\"network_p99_ms\": "
             << h.oracleDelayMs << ", \"mouth_to_ear_ms\": " << fixed
             << ", \"late_loss_ratio\": " << h.oracle.lateLossRatio
             << ", \"concealment_ratio\": " << h.oracle.concealmentRatio << "}, \"ratio_to_fixed\": "
             << (fixed > 0 ? r.mean / fixed : 0) << ", \"spike_second\": " << r.spikeSecond
             << ", \"before_spike_ms\": " << r.before << ", \"recovered_after_s\": " << r.recoveredAfterS
             << ", \"first_10s_ms\": " << r.firstTenS << ", \"last_10s_ms\": " << r.lastTenS
             << ", \"frames\": {\"received\": " << r.received << ", \"delivered\": " << r.delivered
             << ", \"skipped\": " << r.skipped << ", \"too_late\": " << r.tooLate << "}, \"timeline\": [";
        for (size_t k = 0; k < r.points.size(); ++k) {
            const Point& p = r.points[k];
            json << (k ? ", " : "") << "{\"s\": " << p.second << ", \"network_ms\": " << p.networkMs
                 << ", \"held_packets\": " << p.heldPackets << ", \"jitter_frames\": " << p.jitterFrames
                 << ", \"jitter_min\": " << p.jitterMin << ", \"jitter_max\": " << p.jitterMax
                 << ", \"play_offset_ms\": " << p.playOffsetMs << ", \"output_queued_ms\": " << p.queuedMs
                 << ", \"reported_ms\": " << p.reportedMs << ", \"mouth_to_ear_ms\": "
                 << (p.mouthToEarMs >= 0 ? std::to_string(p.mouthToEarMs) : std::string("null")) << "}";
        }
        json << "]}";
        const std::string path = dir + "/latency_" + r.trace + ".tsv";
        if (!writeTimeline(path, r)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            status = 1;
        }
    }
    json << "\n]}\n";
    std::printf("(m2e: mouth-to-ear; rep: mean of getChannelLatency; late/conc/skips: the trace harness's road; "
                "ratio: m2e_avg / fixed;\n spike: second of the largest network delay; recov_s: seconds after it "
                "until the delay stays within 1.5x of before up to the next spike, -1 never)\n");
    if (outPath && *outPath) {
        std::ofstream out(outPath);
        out << json.str();
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", outPath);
            return 1;
        }
    }
    return status;
}
