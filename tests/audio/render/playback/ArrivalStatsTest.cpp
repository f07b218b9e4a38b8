// Arrival statistics and reorder hold, driven by traces of (tick, timestamp)
// arrivals; each row states what the jitter-buffer limits, the delivery order
// and the hold state must be at the end of its trace.
#include "audio/render/ArrivalStats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

using KivVoice::ArrivalStatistics;
using KivVoice::AudioCodecInfo;

namespace {

struct Recorder : KivVoice::IArrivalTarget {
    struct Limits { uint32_t min, max; };
    std::vector<Limits> limits;
    std::vector<int32_t> delivered;
    std::vector<std::vector<char>> payloads;
    int32_t stored = -1;  // frames the channel reports stored (-1: not known)
    void setChannelBufferSize(uint64_t, uint32_t mn, uint32_t mx) override { limits.push_back({mn, mx}); }
    void deliver(uint64_t, int32_t ts, const char* data, int32_t len, bool encoded) override {
        EXPECT_TRUE(encoded);
        delivered.push_back(ts);
        payloads.emplace_back(data, data + len);
    }
    int32_t framesToPlay(uint64_t) override { return stored; }
    int32_t heldBack = -1;  // packets the channel was last told are held back
    void setHeldBack(uint64_t, int32_t packets) override { heldBack = packets; }
};

AudioCodecInfo fmt(int rate, int channels) {
    AudioCodecInfo f;
    f.sampleRate = rate;
    f.channels = channels;
    return f;
}

// One step of a trace: advance the tick by `dt`, then a packet with timestamp
// `ts` arrives; or, with `forget`, the channel is removed.
struct Step {
    int32_t dt;
    int32_t ts;
    bool forget;
};

struct Trace {
    std::vector<Step> steps;
    Trace& packet(int32_t dt, int32_t ts) { steps.push_back({dt, ts, false}); return *this; }
    // `count` packets 40 ms apart in arrival and in timestamp.
    Trace& steady(int32_t firstTs, int count) { return arrivals(firstTs, count, 40); }
    // `count` packets of consecutive 40 ms timestamps arriving `every` ms apart.
    Trace& arrivals(int32_t firstTs, int count, int32_t every) {
        for (int i = 0; i < count; ++i) steps.push_back({every, firstTs + i * 40, false});
        return *this;
    }
    Trace& forget() { steps.push_back({0, 0, true}); return *this; }
};

std::vector<int32_t> range(int32_t from, int32_t to) {
    std::vector<int32_t> v;
    for (int32_t t = from; t <= to; t += 40) v.push_back(t);
    return v;
}
std::vector<int32_t> cat(std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    std::string name;
    AudioCodecInfo format;
    int32_t startTick;
    Trace trace;
    uint32_t firstMin, firstMax;    // limits set when the record is made
    uint32_t min, max;              // limits last set
    bool holding;                   // hold mode at the end
    size_t held;                    // packets still held
    std::vector<int32_t> delivered; // whole delivery order; empty = not checked
    int32_t stored = -1;            // frames the channel reports stored throughout
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ArrivalTrace : public ::testing::TestWithParam<Case> {};

TEST_P(ArrivalTrace, EndsInTheExpectedState) {
    const Case& c = GetParam();
    ArrivalStatistics stats;
    Recorder rec;
    rec.stored = c.stored;
    int32_t now = c.startTick;
    for (const Step& s : c.trace.steps) {
        if (s.forget) {
            stats.forgetChannel(7);
            continue;
        }
        now = static_cast<int32_t>(static_cast<uint32_t>(now) + static_cast<uint32_t>(s.dt));
        const char payload[3] = {char(s.ts), char(s.ts >> 8), 'p'};
        stats.update(rec, c.format, 7, s.ts, payload, 3, now);
    }
    ASSERT_FALSE(rec.limits.empty());
    EXPECT_EQ(c.firstMin, rec.limits.front().min) << "limits at creation";
    EXPECT_EQ(c.firstMax, rec.limits.front().max) << "limits at creation";
    EXPECT_EQ(c.min, rec.limits.back().min);
    EXPECT_EQ(c.max, rec.limits.back().max);
    const KivVoice::ChannelStats* s = stats.find(7);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(c.holding, s->holding()) << "reorder depth " << s->reorderDepth;
    EXPECT_EQ(c.held, s->heldPackets.size());
    EXPECT_EQ(static_cast<int32_t>(c.held), rec.heldBack) << "packets the channel is told are held back";
    if (!c.delivered.empty()) {
        EXPECT_EQ(c.delivered, rec.delivered);
    }
    // Whatever was delivered carries its own bytes.
    for (size_t i = 0; i < rec.delivered.size(); ++i) {
        ASSERT_EQ(3u, rec.payloads[i].size());
        EXPECT_EQ(char(rec.delivered[i]), rec.payloads[i][0]);
        EXPECT_EQ(char(rec.delivered[i] >> 8), rec.payloads[i][1]);
    }
}

const int32_t T0 = 100000;

std::vector<Case> cases() {
    const AudioCodecInfo mono = fmt(24000, 1);
    const Trace reordered = Trace().packet(0, 1000).packet(40, 1080).packet(40, 1040);
    std::vector<Case> v;

    // Limits of a new record per format; the first packet is delivered at once.
    v.push_back({"mono24k_first", mono, T0, Trace().packet(0, 1000), 0, 25, 0, 25, false, 0, {1000}});
    v.push_back({"mono48k_first", fmt(48000, 1), T0, Trace().packet(0, 1000), 0, 25, 0, 25, false, 0, {1000}});
    v.push_back({"stereo48k_first", fmt(48000, 2), T0, Trace().packet(0, 1000), 2, 4, 2, 4, false, 0, {1000}});
    v.push_back({"stereo32k_first", fmt(32000, 2), T0, Trace().packet(0, 1000), 3, 6, 3, 6, false, 0, {1000}});
    v.push_back({"stereo16k_first", fmt(16000, 2), T0, Trace().packet(0, 1000), 3, 6, 3, 6, false, 0, {1000}});

    // Steady 40 ms arrivals for 1.6 s: the first sizing gives 1 and
    // trunc(0.5 x 4 + 0.5 x 25) = 14 (mono); stereo keeps at least 2 and aims
    // at three times the minimum plus one: 2 and 9.
    v.push_back({"mono_steady_sizing", mono, T0, Trace().steady(1000, 41), 0, 25, 1, 14, false, 0,
                 range(1000, 2600)});
    v.push_back({"stereo_steady_sizing", fmt(48000, 2), T0, Trace().steady(1000, 41), 2, 4, 2, 9, false, 0, {}});
    // Arrivals every 100 ms: minimum 100 / 40 = 2, maximum trunc(0.5 x 6 + 0.5 x 25) = 15.
    v.push_back({"slow_arrivals", mono, T0, Trace().packet(0, 1000).arrivals(1040, 17, 100), 0, 25, 2, 15, false,
                 0, {}});
    // 300 ms gaps would ask for 7 frames, but one step raises the minimum by 4 only.
    v.push_back({"rise_capped_at_4", mono, T0, Trace().packet(0, 1000).arrivals(1040, 6, 300), 0, 25, 4, 17,
                 false, 0, {}});

    // One packet in five lost on an otherwise even path: the 80 ms arrival
    // gap around a lost packet is not jitter (the buffer conceals or rebuilds
    // the lost frame), so the sizing stays as on a clean path.
    Trace lossy;
    for (int i = 0, last = 0; i < 52; ++i) {
        if (i % 5 == 4) continue;
        lossy.packet(i == 0 ? 0 : 40 * (i - last), 1000 + 40 * i);
        last = i;
    }
    v.push_back({"lost_packets_not_jitter", mono, T0, lossy, 0, 25, 1, 14, false, 0, {}});

    // A pause of 2 s or more restarts the window and is not an arrival gap; a
    // 1900 ms one is (and sizes the minimum up by the 4-frame cap).
    v.push_back({"pause_not_counted", mono, T0, Trace().steady(1000, 20).packet(2500, 1800).steady(1840, 40), 0,
                 25, 1, 14, false, 0, {}});
    v.push_back({"gap_1900_counted", mono, T0, Trace().steady(1000, 20).packet(1900, 1800), 0, 25, 4, 17, false,
                 0, {}});
    // A forward jump of more than 80 ms in timestamp also restarts the window.
    v.push_back({"forward_jump_restarts", mono, T0, Trace().steady(1000, 20).packet(1900, 5000), 0, 25, 0, 25,
                 false, 0, {}});

    // Reordering: 1000, 1080, 1040 measures depth 2 and turns hold mode on.
    // Packets that follow the newest one handed on without a gap are not held:
    // nothing is missing before them.
    v.push_back({"reorder_depth_2_hold", mono, T0, Trace(reordered).steady(1120, 5), 0, 25, 0, 25, true, 0,
                 cat({1000, 1080, 1040}, range(1120, 1280))});
    // Behind a missing packet (1120) they are held; with depth 2 once more
    // than 4 are held the oldest goes, and the missing one is given up: the
    // rest follow it in sequence.
    v.push_back({"reorder_gap_held_up_to_depth", mono, T0, Trace(reordered).steady(1160, 4), 0, 25, 0, 25, true, 4,
                 {1000, 1080, 1040}});
    // The wait for a missing packet lasts only while the channel has frames
    // before the gap to play: once it is down to the one the next pull
    // plays, the gap is due, and the held packets go on (the channel
    // rebuilds the gap from the next one) rather than starve it; with two
    // frames left the hold waits as before.
    v.push_back({"reorder_gap_given_up_when_buffer_low", mono, T0, Trace(reordered).steady(1160, 4), 0, 25, 0, 25,
                 true, 0, cat({1000, 1080, 1040}, range(1160, 1280)), 0});
    v.push_back({"reorder_gap_given_up_with_one_frame_left", mono, T0, Trace(reordered).steady(1160, 4), 0, 25, 0,
                 25, true, 0, cat({1000, 1080, 1040}, range(1160, 1280)), 1});
    v.push_back({"reorder_gap_held_while_buffer_has_frames", mono, T0, Trace(reordered).steady(1160, 4), 0, 25, 0,
                 25, true, 4, {1000, 1080, 1040}, 2});
    v.push_back({"reorder_release_one_each", mono, T0, Trace(reordered).steady(1160, 12), 0, 25, 0, 25, true, 0,
                 cat({1000, 1080, 1040}, range(1160, 1600))});
    // Held packets leave in timestamp order whatever the arrival order; a held
    // packet behind the newest held one deepens the hold (1120 after 1200:
    // depth 3, so up to 6 are held behind the missing 1440).
    v.push_back({"reorder_sorted_release", mono, T0,
                 Trace(reordered).packet(40, 1200).packet(40, 1120).packet(40, 1160).packet(40, 1280)
                     .packet(40, 1240).packet(40, 1320).packet(40, 1360).packet(40, 1400).steady(1480, 6),
                 0, 25, 0, 25, true, 6, cat({1000, 1080, 1040}, range(1120, 1400))});
    // 20 ms packets under a 40 ms format: "without a gap" follows the
    // stream's own step, so 1120 waits for the missing 1100 instead of
    // going out ahead of it.
    v.push_back({"own_step_finer_than_format", mono, T0,
                 Trace().packet(0, 1000).packet(20, 1020).packet(20, 1060).packet(20, 1040).packet(20, 1080)
                     .packet(20, 1120).packet(20, 1100).packet(20, 1140),
                 0, 25, 0, 25, true, 0, {1000, 1020, 1060, 1040, 1080, 1100, 1120, 1140}});
    // A packet not newer than the newest one handed on is passed on at once
    // in hold mode (the channel drops it as outdated); it blocks nothing.
    v.push_back({"stale_packet_not_held", mono, T0,
                 Trace(reordered).packet(40, 1120).packet(40, 1060).packet(40, 1160), 0, 25, 0, 25, true, 0,
                 {1000, 1080, 1040, 1120, 1060, 1160}});
    // Stereo counts lateness double: the same sequence gives depth 3.
    v.push_back({"stereo_depth_3", fmt(48000, 2), T0, Trace(reordered).steady(1160, 6), 2, 4, 2, 4, true, 6,
                 {1000, 1080, 1040}});
    // A duplicate timestamp while holding: the second copy is dropped.
    v.push_back({"duplicate_while_holding", mono, T0,
                 Trace(reordered).packet(40, 1160).packet(0, 1160).packet(40, 1200), 0, 25, 0, 25, true, 2,
                 {1000, 1080, 1040}});
    // 3000 ms or more behind the reference is not reordering; neither is a
    // packet further behind than the jitter buffer's cushion reaches (the
    // minimum plus two packets): it comes after its turn and is late, and
    // holding later packets back for it would only add delay.
    v.push_back({"far_behind_ignored", mono, T0,
                 Trace().packet(0, 10000).packet(40, 10040).packet(40, 6000).packet(40, 10080), 0, 25, 0, 25,
                 false, 0, {10000, 10040, 6000, 10080}});
    v.push_back({"behind_2000_late_not_reordered", mono, T0,
                 Trace().packet(0, 10000).packet(40, 10040).packet(40, 8040).steady(10120, 3), 0, 25, 0, 25, false,
                 0, {10000, 10040, 8040, 10120, 10160, 10200}});
    v.push_back({"behind_beyond_cushion_not_reordered", mono, T0,
                 Trace().steady(1000, 10).packet(40, 1120).steady(1400, 3), 0, 25, 0, 25, false, 0,
                 cat(cat(range(1000, 1360), {1120}), range(1400, 1480))});

    // Decay every 3 s: the first step keeps depth 2 (its window saw the
    // reordering), the second brings it to 1.2 (still holding), the third to
    // 0.72: hold mode ends and any held packets go out in order with the packet
    // that ended it. While reordering, the sizing takes
    // packet time x depth off the gap but keeps at least two packet times
    // (minimum 2 where steady arrivals give 1).
    // (The last two packets come behind a missing one, so that the hold shows.)
    v.push_back({"decay_to_1_2", mono, T0, Trace(reordered).steady(1120, 149).steady(1120 + 150 * 40, 2), 0, 25, 2,
                 7, true, 2, {}});
    v.push_back({"decay_ends_hold", mono, T0, Trace(reordered).steady(1120, 227), 0, 25, 2, 6, false, 0,
                 cat({1000, 1080, 1040}, range(1120, 1120 + 226 * 40))});
    // With 200 ms gaps and depth 2 the sizing sees 200 - 80 = 120 ms: minimum 3
    // (4, the capped rise, without the correction).
    v.push_back({"reorder_sizing_subtracts", mono, T0, Trace(reordered).arrivals(1120, 12, 200), 0, 25, 3, 16,
                 true, 0, {}});

    // Removing the channel forgets its last timestamp: a stream that comes back
    // with lower timestamps is not taken for reordering.
    v.push_back({"forget_then_restart", mono, T0, Trace().steady(50000, 10).forget().steady(1000, 10), 0, 25, 0,
                 25, false, 0, cat(range(50000, 50360), range(1000, 1360))});

    // The tick count wraps at 2^32 and passes 2^31 (negative as int32): the
    // windows still run and size as on any other day.
    v.push_back({"tick_wrap_2_32", mono, static_cast<int32_t>(0xFFFFFC00u), Trace().steady(1000, 41), 0, 25, 1,
                 14, false, 0, {}});
    v.push_back({"tick_cross_2_31", mono, static_cast<int32_t>(0x7FFFFC00u), Trace().steady(1000, 41), 0, 25, 1,
                 14, false, 0, {}});
    v.push_back({"tick_wrap_reorder_decay", mono, static_cast<int32_t>(0xFFFFF000u),
                 Trace(reordered).steady(1120, 227), 0, 25, 2, 6, false, 0,
                 cat({1000, 1080, 1040}, range(1120, 1120 + 226 * 40))});
    return v;
}

// A stall raises the limits; then the path keeps losing two packets in a
// row every second. Those jumps are loss, not pauses: the sizing goes on
// and the limits come back down, instead of holding the stall's size for
// as long as the losses go on.
TEST(ArrivalSizing, LimitsComeBackDownWhilePairsOfPacketsAreLost) {
    Trace trace;
    trace.steady(1000, 40).packet(440, 2600).steady(2640, 50);
    int32_t ts = 2600 + 50 * 40;
    for (int second = 0; second < 12; ++second) {
        for (int i = 0; i < 24; ++i) trace.packet(40, ts += 40);
        trace.packet(120, ts += 120);  // two lost on the way
    }
    ArrivalStatistics stats;
    Recorder rec;
    int32_t now = 5000;
    uint32_t highest = 0;
    for (const Step& s : trace.steps) {
        now += s.dt;
        const char payload[3] = {char(s.ts), char(s.ts >> 8), 'p'};
        stats.update(rec, fmt(24000, 1), 7, s.ts, payload, 3, now);
        highest = std::max(highest, rec.limits.back().min);
    }
    EXPECT_GE(highest, 4u) << "the stall raised the minimum";
    EXPECT_LE(rec.limits.back().min, 1u);
}

INSTANTIATE_TEST_SUITE_P(Traces, ArrivalTrace, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
