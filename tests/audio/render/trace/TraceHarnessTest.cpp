#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "TraceHarness.h"

namespace {

KivTrace::Trace load(const std::string& name) {
    KivTrace::Trace trace;
    std::string error;
    EXPECT_TRUE(KivTrace::readTraceCsv(std::string(KIV_TRACE_DIR) + "/" + name + ".csv", trace, error)) << error;
    return trace;
}

TEST(TraceHarness, StoredTracesAreTheSeededOnes) {
    for (const KivTrace::TraceSpec& spec : KivTrace::traceCatalogue()) {
        SCOPED_TRACE(spec.file);
        const KivTrace::Trace stored = load(spec.file);
        const KivTrace::Trace made =
            KivTrace::generateTrace(spec.kind, spec.seed, KivTrace::kCataloguePackets, spec.param);
        ASSERT_EQ(made.packets.size(), stored.packets.size());
        for (size_t i = 0; i < made.packets.size(); ++i) {
            EXPECT_EQ(made.packets[i].timestamp, stored.packets[i].timestamp);
            EXPECT_EQ(made.packets[i].sendMs, stored.packets[i].sendMs);
            ASSERT_EQ(made.packets[i].arrivalMs, stored.packets[i].arrivalMs) << "packet " << i;
        }
    }
}

TEST(TraceHarness, CleanTracePlaysEveryFrameInOrder) {
    const KivTrace::Trace trace = load("clean");
    const KivTrace::Report r = KivTrace::runTrace(trace);
    ASSERT_EQ(1000, r.packets);
    EXPECT_EQ(0, r.networkLost);
    ASSERT_EQ(1000, r.played);
    for (int i = 0; i < r.played; ++i) ASSERT_EQ(i, r.playedSeqs[i]);
    EXPECT_TRUE(r.inOrder);
    EXPECT_EQ(0.0, r.road.concealmentRatio);
    EXPECT_EQ(0.0, r.road.lateLossRatio);
    EXPECT_EQ(0, r.road.skipEvents);
    EXPECT_EQ(0, r.framesSkipped);
}

TEST(TraceHarness, RandomLossIsConcealedAtAboutTheLossRate) {
    for (const char* name : {"random_loss_5", "random_loss_15"}) {
        SCOPED_TRACE(name);
        const KivTrace::Trace trace = load(name);
        const KivTrace::Report r = KivTrace::runTrace(trace);
        const double p = static_cast<double>(r.networkLost) / r.packets;
        EXPECT_TRUE(r.inOrder);
        // Each lost frame costs one tick of concealment (FEC or the codec's),
        // give or take the odd extra tick while the buffer settles.
        EXPECT_NEAR(p, r.road.concealmentRatio, 0.01 + 0.1 * p);
        // A burst of filled frames can overflow a buffer sized for a calm
        // stream, which throws a few frames away; no more than that.
        EXPECT_LE(r.road.lateLossRatio, 0.005);
    }
}

// The path stalls for 600 ms and then delivers what it held in one burst,
// mixed in with the first fresh packets: all of it plays, in order.
TEST(TraceHarness, AStallsBacklogPlaysInOrder) {
    const KivTrace::Trace trace = load("delay_spike");
    const KivTrace::Report r = KivTrace::runTrace(trace);
    EXPECT_TRUE(r.inOrder);
    int stalled = 0, played = 0;
    for (const KivTrace::TracePacket& p : trace.packets) {
        if (p.lost() || p.arrivalMs - p.sendMs < 100) continue;
        ++stalled;
        if (std::find(r.playedSeqs.begin(), r.playedSeqs.end(), p.seq) != r.playedSeqs.end()) ++played;
    }
    EXPECT_GE(stalled, 14);
    EXPECT_EQ(stalled, played);
}

// The path stalls for `stallMs` from `fromMs` (send time); what was sent
// meanwhile arrives in one burst when it clears.
void stall(KivTrace::Trace& trace, int64_t fromMs, int64_t stallMs) {
    for (KivTrace::TracePacket& p : trace.packets) {
        if (p.lost() || p.sendMs < fromMs || p.sendMs >= fromMs + stallMs) continue;
        p.arrivalMs = std::max(p.arrivalMs, fromMs + stallMs + 60);
    }
}

// Recovery is judged per spike, each up to the next one: the delay a later
// spike brings is not held against the recovery from an earlier one, and
// the slowest spike is the one reported.
TEST(TraceHarness, RecoveryFromASpikeIsJudgedUpToTheNext) {
    KivTrace::Trace trace = KivTrace::generateTrace("clean", 11, 1000);
    stall(trace, 9000, 600);   // the largest
    stall(trace, 19000, 400);  // ten seconds later
    const KivTrace::Report r = KivTrace::runTrace(trace);
    EXPECT_GT(r.spikeBeforeMs, 0);
    EXPECT_GE(r.spikeRecoveredS, 0);
    EXPECT_LE(r.spikeRecoveredS, 10);

    // A spike the road never comes back from is reported as such, whichever
    // spike is the largest.
    KivTrace::Trace late = KivTrace::generateTrace("clean", 11, 1000);
    stall(late, 9000, 600);
    stall(late, 39000, 400);  // at the very end: nothing after it comes back
    EXPECT_EQ(-1, KivTrace::runTrace(late).spikeRecoveredS);

    // Nor does a spike that comes back hide an earlier one that never did:
    // after the first stall the path stays slower than 1.2x of before (not a
    // spike itself) until a second stall, after which it is fast again.
    KivTrace::Trace stuck = KivTrace::generateTrace("clean", 11, 1000);
    stall(stuck, 9000, 400);
    for (KivTrace::TracePacket& p : stuck.packets)
        if (p.sendMs >= 9400 && p.sendMs < 19000) p.arrivalMs = p.sendMs + 150;
    stall(stuck, 19000, 400);
    EXPECT_EQ(-1, KivTrace::runTrace(stuck).spikeRecoveredS);
}

// The fixed-delay reference plays 40 ms windows on its own clock: a window
// with no packet due in it is bad for it as it is for the road, so a sender
// whose clock runs slow costs it the windows it leaves empty.
TEST(TraceHarness, FixedDelayReferencePlaysOnItsOwnClock) {
    struct Row {
        const char* name;
        int intervalMs;    // between sends
        int lostSeq;       // -1: none
        int successorLateMs;  // extra delay of the packet after the lost one
        double expected;
    };
    const Row rows[] = {
        {"even stream", 40, -1, 0, 0.0},
        {"a loss rebuilt from its successor", 40, 4, 0, 0.0},
        {"a loss whose successor comes too late", 40, 4, 100, 0.1},
        {"a slow sender leaves windows empty", 50, -1, 0, 2.0 / 12},
        {"a fast sender fills every window", 30, -1, 0, 0.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KivTrace::Trace trace;
        for (int seq = 0; seq < 10; ++seq) {
            KivTrace::TracePacket p;
            p.seq = seq;
            p.timestamp = 1000 + 40 * seq;
            p.sendMs = 1000 + row.intervalMs * seq;
            p.arrivalMs = seq == row.lostSeq ? -1 : p.sendMs + 20 + (seq == row.lostSeq + 1 ? row.successorLateMs : 0);
            trace.packets.push_back(p);
        }
        EXPECT_NEAR(row.expected, KivTrace::fixedDelayBadShare(trace, 60), 1e-9);
    }
}

// Every trace runs to the end: what arrived is played in order or counted as
// late, and the road stays within reach of the oracle where it should.
TEST(TraceHarness, EveryTraceIsAccountedFor) {
    for (const KivTrace::TraceSpec& spec : KivTrace::traceCatalogue()) {
        SCOPED_TRACE(spec.file);
        const KivTrace::Report r = KivTrace::runTrace(load(spec.file));
        EXPECT_TRUE(r.inOrder);
        EXPECT_GT(r.played, 0);
        EXPECT_NEAR(r.road.lateLossRatio, static_cast<double>(r.packets - r.networkLost - r.played) / r.packets,
                    1e-9);
        EXPECT_GE(r.road.bufferingDelay.p99, r.road.bufferingDelay.p95);
        EXPECT_GE(r.road.bufferingDelay.p95, 0.0);
        EXPECT_LE(r.road.concealmentRatio, 1.0);
    }
}

}  // namespace
