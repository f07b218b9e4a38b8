// The soak's memory verdict on resident memory series of the shape real runs
// show: growth while every fault kind runs for the first time, flat after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MemoryVerdict.h"

using kivsoak::judgeMemory;
using kivsoak::MemorySample;
using kivsoak::MemoryVerdict;

namespace {

const int64_t kMinute = 60000;

// Samples every minute from 2 s on, plus one at the end of the warm-up.
std::vector<MemorySample> series(int64_t warmupEndMs, long warmupEndKb, const std::vector<long>& perMinuteKb) {
    std::vector<MemorySample> out;
    for (size_t i = 0; i < perMinuteKb.size(); ++i) {
        const int64_t at = i == 0 ? 2000 : int64_t(i) * kMinute;
        if (at > warmupEndMs && (out.empty() || out.back().atMs <= warmupEndMs))
            out.push_back(MemorySample{warmupEndMs, warmupEndKb});
        out.push_back(MemorySample{at, perMinuteKb[i]});
    }
    return out;
}

struct Row {
    const char* name;
    std::vector<MemorySample> samples;
    int64_t warmupEndMs;
    MemoryVerdict::Kind kind;
    long growthKb;  // checked when judged
};

TEST(SoakMemoryVerdict, JudgesOnlyWhatFollowsTheWarmUp) {
    const std::vector<Row> rows = {
        // The figures of a two-minute run: 9.2 MB rising to 13.3 MB while every
        // kind runs once. Compared half against half it failed; it is too short.
        {"short run that only warms up", series(100000, 13300, {9200, 12800, 13300}), 100000,
         MemoryVerdict::Kind::TooShort, 0},
        // Long runs stay at 12 to 13.5 MB after the warm-up.
        {"long run flat after the warm-up", series(100000, 13000, {9200, 12500, 13100, 13400, 12900, 13500, 13200}),
         100000, MemoryVerdict::Kind::Flat, 500},
        // A leak of 1.5 MB a minute after the warm-up.
        {"leak after the warm-up", series(100000, 13000, {9200, 12500, 13600, 15100, 16600, 18100, 19600}), 100000,
         MemoryVerdict::Kind::Grew, 6600},
        // Growth inside the warm-up alone is no leak, however large.
        {"large warm-up, flat after", series(300000, 40000, {9200, 20000, 30000, 38000, 40000, 40100, 40200, 40300, 40100}),
         300000, MemoryVerdict::Kind::Flat, 200},
        // Two later samples, but less than the judged span needs.
        {"judged span too short", series(100000, 13000, {9200, 12500, 13000, 19000}), 100000,
         MemoryVerdict::Kind::TooShort, 0},
        {"no sample before the end of the warm-up", {{200000, 9000}, {300000, 9000}, {400000, 9000}}, 100000,
         MemoryVerdict::Kind::TooShort, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const MemoryVerdict v = judgeMemory(r.samples, r.warmupEndMs, 3 * kMinute);
        EXPECT_EQ(int(v.kind), int(r.kind));
        EXPECT_EQ(v.warmupMs, r.warmupEndMs);
        if (r.kind != MemoryVerdict::Kind::TooShort) {
            EXPECT_EQ(v.growthKb, r.growthKb);
        }
    }
}

TEST(SoakMemoryVerdict, SaysHowMuchTheWarmUpGrewAndWhatIsAllowed) {
    const MemoryVerdict v = judgeMemory(series(100000, 13300, {9200, 12800, 13000, 13100, 13200, 13300}), 100000,
                                        3 * kMinute);
    EXPECT_EQ(v.warmupGrowthKb, 13300 - 9200);
    EXPECT_EQ(v.allowanceKb, 2048 + 13300 / 10);
    EXPECT_EQ(v.judgedMs, 5 * kMinute - 100000);
    EXPECT_EQ(int(v.kind), int(MemoryVerdict::Kind::Flat));
}

}  // namespace
