// The delay a listener hears: packets of one 40 ms stream reach the renderer
// through putPacket after a per-packet network delay, and the virtual
// speaker's output tells when each packet's audio was heard. After a delay
// spike or a burst the delay must come back to what it was, and under steady
// jitter it must not creep upwards; at every point it stays within what the
// jitter-buffer limits in force allow.
#include "audio/render/KivAudioRenderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "PlaybackHarness.h"
#include "TraceHarness.h"

using KivVoice::KivAudioRenderer;
using playtest::SimScope;

namespace {

const int kPacketMs = 40;
const int kBaseDelayMs = 60;
// What the output adds beyond the jitter buffer: the 45 ms write-ahead, up to
// one 20 ms segment written before the next wake, and the device's cursor
// granularity.
const int kOutputAllowanceMs = 90;

// Network delay of packet `seq` (sent at seq * 40 ms); negative: lost.
typedef std::function<int(int seq)> Pattern;

struct Heard {
    std::map<int, double> delayMs;  // per packet heard: heard time minus send time
    std::map<int, int> reportedMs;  // per packet: getChannelLatency right after it arrived
    std::map<int, int64_t> arrivalMs;
    std::map<int, double> heardAtMs;  // when the end of the packet's audio was heard
    int maxFramesLimit = 0;         // largest jitter-buffer maximum seen
    int lastMinFrames = 0;
};

Heard play(const Pattern& delayOf, int packets) {
    SimScope sim;
    Heard heard;
    {
        KivAudioRenderer renderer;
        renderer.channels().setDecoderFactory(KivTrace::makeTagDecoder);
        renderer.start();
        EXPECT_TRUE(kivsim::Clock::waitForThreads(1));
        const int64_t t0 = kivsim::Clock::nowMs() + 100;
        std::multimap<int64_t, int> arrivals;  // arrival time -> seq, in sending order for ties
        for (int seq = 0; seq < packets; ++seq) {
            const int d = delayOf(seq);
            if (d >= 0) arrivals.emplace(t0 + static_cast<int64_t>(seq) * kPacketMs + d, seq);
        }
        const int64_t end = arrivals.rbegin()->first + 1500;
        for (int64_t now = kivsim::Clock::nowMs(); now < end; now = kivsim::Clock::nowMs()) {
            while (!arrivals.empty() && arrivals.begin()->first <= now) {
                const int seq = arrivals.begin()->second;
                arrivals.erase(arrivals.begin());
                char payload[16] = {};
                std::memcpy(payload, &seq, 4);
                renderer.putPacket(1, 1000 + seq * kPacketMs, payload, sizeof payload);
                heard.reportedMs[seq] = renderer.getChannelLatency(1);
                heard.arrivalMs[seq] = now;
            }
            if (now % 100 == 0) {
                KivVoice::VoiceRenderChannelPtr channel;
                renderer.channels().getChannel(1, channel);
                heard.maxFramesLimit = std::max(heard.maxFramesLimit, channel->maxBufferFrames());
                heard.lastMinFrames = channel->minBufferFrames();
            }
            kivsim::Clock::advance(1);
        }
        playtest::whileAdvancing([&]() { renderer.stop(); });
        // The speaker's output: each tag is the end of its packet's 40 ms.
        const std::vector<int16_t> out = sim.played();
        for (size_t i = 0; i + KivTrace::kTagSamples <= out.size(); ++i) {
            char kind = 0;
            int32_t seq = -1;
            if (!KivTrace::readTagSamples(&out[i], kind, seq) || kind != 'D') continue;
            if (seq < 0 || seq >= packets || heard.delayMs.count(seq)) continue;
            const double endMs = sim.sink->timeOfByte((i + KivTrace::kTagSamples - 1) * 2) / 1e6;
            const double startMs = endMs - kPacketMs;
            heard.delayMs[seq] = startMs - static_cast<double>(t0 + static_cast<int64_t>(seq) * kPacketMs);
            heard.heardAtMs[seq] = endMs;
        }
    }
    return heard;
}

double medianOver(const Heard& h, int fromSeq, int toSeq) {
    std::vector<double> v;
    for (const auto& item : h.delayMs)
        if (item.first >= fromSeq && item.first < toSeq) v.push_back(item.second);
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct PatternCase {
    const char* name;
    Pattern delay;
    int eventSeq;     // packet of the spike or burst; -1: none
    int worstDelayMs; // largest network delay of the calm stream around the event
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class ListenerDelay : public ::testing::TestWithParam<PatternCase> {};

const int kPackets = 600;  // 24 s
const int kEvent = 150;    // 6 s in

std::vector<PatternCase> patternCases() {
    return {
        // One packet 420 ms later than the rest: it overtakes nothing but
        // is overtaken by ten, and is dropped as outdated.
        {"single_spike", [](int seq) { return kBaseDelayMs + (seq == kEvent ? 420 : 0); }, kEvent, kBaseDelayMs},
        // The path stalls for 600 ms and then delivers what it queued in one
        // burst, in order.
        {"burst_after_stall",
         [](int seq) {
             const int sent = seq * kPacketMs, stallStart = kEvent * kPacketMs, stallEnd = stallStart + 600;
             return sent >= stallStart && sent < stallEnd ? stallEnd - sent + kBaseDelayMs : kBaseDelayMs;
         },
         kEvent, kBaseDelayMs},
        // 0 to 80 ms of jitter on every packet, from a fixed seed.
        {"steady_jitter",
         [](int seq) {
             std::mt19937 rng(static_cast<uint32_t>(seq) * 2654435761u + 7u);
             return kBaseDelayMs + static_cast<int>(rng() % 81);
         },
         -1, kBaseDelayMs + 80},
    };
}

TEST_P(ListenerDelay, ComesBackAndStaysWithinTheLimits) {
    const PatternCase& c = GetParam();
    const Heard h = play(c.delay, kPackets);
    // Nearly every packet is heard: the one 420 ms late packet is dropped as
    // outdated, and after the 600 ms stall its delay (15 frames) is shed
    // again. No more than one packet in a row is left out anywhere: no cut
    // of a run of speech.
    EXPECT_GE(h.delayMs.size(), static_cast<size_t>(kPackets * 97 / 100)) << "packets heard";
    int previous = -1, longestGap = 0;
    for (const auto& item : h.delayMs) {
        if (previous >= 0) longestGap = std::max(longestGap, item.first - previous - 1);
        previous = item.first;
    }
    EXPECT_LE(longestGap, 1) << "packets left out in a row";
    // The limits bound the wait: the frames the buffer may hold, one being
    // played, and what the output adds.
    const double ceiling = c.worstDelayMs + (h.maxFramesLimit + 1) * kPacketMs + kOutputAllowanceMs;
    if (c.eventSeq >= 0) {
        const double before = medianOver(h, 25, c.eventSeq);  // after the first second
        ASSERT_GT(before, 0);
        // Ten seconds after the event the delay is back within 1.2 times what
        // it was, for every packet heard from then on.
        const int settled = c.eventSeq + 10000 / kPacketMs;
        for (const auto& item : h.delayMs) {
            if (item.first < settled) continue;
            EXPECT_LE(item.second, 1.2 * before) << "packet " << item.first << ", before the event " << before;
        }
    } else {
        // Steady jitter: the last third is not later than the middle third.
        const double middle = medianOver(h, kPackets / 3, 2 * kPackets / 3);
        const double last = medianOver(h, 2 * kPackets / 3, kPackets);
        EXPECT_LE(last, middle + kPacketMs) << "middle " << middle;
    }
    // In the calm after the first seconds the sizing has set its minimum: the
    // delay heard is what that minimum asks for, plus the network and the output.
    const double calm = c.worstDelayMs + (h.lastMinFrames + 1) * kPacketMs + kOutputAllowanceMs;
    const double lastPart = medianOver(h, kPackets - 100, kPackets);
    EXPECT_LE(lastPart, calm) << "minimum " << h.lastMinFrames;
    for (const auto& item : h.delayMs) {
        if (item.first < 25) continue;
        if (c.eventSeq >= 0 && item.first >= c.eventSeq && item.first < c.eventSeq + 20) continue;  // the event itself
        EXPECT_LE(item.second, ceiling) << "packet " << item.first;
    }
}

// What getChannelLatency reports right after a packet arrived is how long
// that packet's audio then waits until it is heard at the speaker, give or
// take one packet time and one output segment, also while packets are held
// back for reordering (and the missing packet they wait for is still to come).
TEST(ReportedLatency, LatencyCountsPacketsHeldForReordering) {
    // Every tenth packet comes 70 ms late, behind the one after it.
    const Heard h = play([](int seq) { return kBaseDelayMs + (seq % 10 == 5 ? 70 : 0); }, 300);
    int compared = 0;
    for (const auto& item : h.heardAtMs) {
        const int seq = item.first;
        if (seq < 50 || !h.reportedMs.count(seq)) continue;  // after the sizing has settled
        const double waited = item.second - static_cast<double>(h.arrivalMs.at(seq));
        EXPECT_NEAR(waited, h.reportedMs.at(seq), kPacketMs + 20) << "packet " << seq;
        ++compared;
    }
    EXPECT_GT(compared, 200);
}

INSTANTIATE_TEST_SUITE_P(Patterns, ListenerDelay, ::testing::ValuesIn(patternCases()),
                         [](const ::testing::TestParamInfo<PatternCase>& info) { return info.param.name; });

}  // namespace
