// The fault soak's memory verdict. Resident memory grows while every fault
// kind runs for the first time (the warm-up: heap arenas, device and codec
// state, log tables reach their size) and must stay flat afterwards. The
// verdict therefore compares every sample taken after the warm-up with the
// highest one taken until its end; a run whose time after the warm-up is too
// short to show a leak says so instead of passing or failing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kivsoak {

struct MemorySample {
    int64_t atMs;  // simulated time of the call
    long kb;       // resident memory
};

struct MemoryVerdict {
    enum class Kind { TooShort, Flat, Grew };
    Kind kind = Kind::TooShort;
    int64_t warmupMs = 0;    // of the call, until the end of the warm-up
    int64_t judgedMs = 0;    // of the call after it, up to the last sample
    long warmupGrowthKb = 0; // from the first sample to the highest of the warm-up
    long growthKb = 0;       // from the highest of the warm-up to the highest after it
    long allowanceKb = 0;    // growth allowed after the warm-up
};

// Growth allowed after the warm-up: a few MB for the allocator's own
// fluctuation, and a tenth of what the warm-up reached.
inline long memoryAllowanceKb(long warmupPeakKb) { return 2048 + warmupPeakKb / 10; }

// `samples` in time order; the warm-up ends at `warmupEndMs` (samples at or
// before it belong to it). At least `minJudgedMs` of call and two samples
// after the warm-up are needed to judge.
inline MemoryVerdict judgeMemory(const std::vector<MemorySample>& samples, int64_t warmupEndMs,
                                 int64_t minJudgedMs) {
    MemoryVerdict v;
    v.warmupMs = warmupEndMs;
    long warmupPeak = -1;
    long laterPeak = -1;
    size_t later = 0;
    int64_t lastMs = warmupEndMs;
    for (const MemorySample& s : samples) {
        if (s.atMs <= warmupEndMs) {
            warmupPeak = std::max(warmupPeak, s.kb);
        } else {
            laterPeak = std::max(laterPeak, s.kb);
            ++later;
            lastMs = std::max(lastMs, s.atMs);
        }
    }
    v.judgedMs = lastMs - warmupEndMs;
    if (warmupPeak < 0) return v;  // nothing measured before the end of the warm-up
    v.warmupGrowthKb = warmupPeak - samples.front().kb;
    v.allowanceKb = memoryAllowanceKb(warmupPeak);
    if (later < 2 || v.judgedMs < minJudgedMs) return v;
    v.growthKb = laterPeak - warmupPeak;
    v.kind = v.growthKb > v.allowanceKb ? MemoryVerdict::Kind::Grew : MemoryVerdict::Kind::Flat;
    return v;
}

}  // namespace kivsoak
