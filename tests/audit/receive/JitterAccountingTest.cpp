// Every frame pushed into a jitter buffer has exactly one fate: delivered,
// refused as too late, thrown away, replaced by a later push of its key,
// dropped by a reset, or still held. The buffer only ever throws frames away
// from its oldest end, so a small model (a map of what should be held) can
// follow it exactly: after every operation the model and the buffer's
// counters must agree, and a delivered frame must be the model's oldest.
// Random runs mix in-order, late, duplicate and far-ahead keys with limit
// changes, resets, timeline shifts (a stream re-base) and runs near the wrap
// of the 32-bit keys and play clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "audio/render/JitterBuffer.h"
#include "audio/render/RenderTestSupport.h"

using KivVoice::AudioFramePtr;
using KivVoice::JitterBuffer;

namespace {

const int32_t kFrameBytes = 1920;  // 24000 Hz mono, 40 ms

class Buffer : public JitterBuffer {
public:
    Buffer() {
        KivVoice::AudioCodecInfo format;
        configure(format, kFrameBytes);
    }
    using JitterBuffer::shiftKeys;
};

struct Totals {
    int received = 0, delivered = 0, tooLate = 0, skipped = 0;
    static Totals of(Buffer& jb) {
        Totals t;
        t.received = jb.framesReceived();
        t.delivered = jb.framesDelivered();
        t.tooLate = jb.framesTooLate();
        t.skipped = jb.framesSkipped();
        return t;
    }
};

TEST(JitterAccounting, EveryFrameHasOneFateAtEveryStep) {
    KivTest::TestClocks clocks;
    int deliveredTotal = 0;
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        Buffer jb;
        // What the buffer should hold, by key on an unwrapped timeline.
        std::map<int64_t, AudioFramePtr> model;
        std::vector<AudioFramePtr> keepAlive;  // no frame address is reused
        std::set<const KivVoice::AudioFrame*> pushed, delivered;
        int replaced = 0, dropped = 0;

        int64_t clock = seed % 4 == 0 ? 2147483000LL : (seed % 4 == 1 ? -2147483000LL : 0);
        int64_t nextKey = clock;
        auto wrap = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); };

        for (int op = 0; op < 4000; ++op) {
            const Totals before = Totals::of(jb);
            const int r = static_cast<int>(rng() % 200);
            if (r < 100) {
                int64_t key = nextKey;
                const int kind = static_cast<int>(rng() % 10);
                if (kind == 0) key = nextKey - 40 * (1 + static_cast<int64_t>(rng() % 5));
                if (kind == 1) key = nextKey + 40 * static_cast<int64_t>(rng() % 30);
                if (kind >= 3) nextKey += 40;
                AudioFramePtr frame = KivTest::constantFrame(kFrameBytes / 2, static_cast<int16_t>(op));
                keepAlive.push_back(frame);
                pushed.insert(frame.get());
                jb.push(wrap(key), frame);
                const Totals after = Totals::of(jb);
                ASSERT_EQ(after.received, before.received + 1);
                ASSERT_EQ(after.delivered, before.delivered);
                if (after.tooLate == before.tooLate + 1) {
                    ASSERT_EQ(after.skipped, before.skipped) << "a refused frame is counted once";
                } else {
                    ASSERT_EQ(after.tooLate, before.tooLate);
                    if (model.count(key)) ++replaced;
                    model[key] = frame;
                    int overflow = 0;
                    while (model.size() > static_cast<size_t>(JitterBuffer::kFrameLimit)) {
                        model.erase(model.begin());
                        ++overflow;
                    }
                    ASSERT_EQ(after.skipped - before.skipped, overflow) << "the cap drops the oldest frames";
                }
            } else if (r < 185) {
                AudioFramePtr out;
                jb.pop(wrap(clock), out);
                clock += 40;
                const Totals after = Totals::of(jb);
                ASSERT_EQ(after.received, before.received);
                ASSERT_EQ(after.tooLate, before.tooLate);
                const int thrown = after.skipped - before.skipped;
                ASSERT_GE(thrown, 0);
                ASSERT_LE(static_cast<size_t>(thrown), model.size());
                for (int i = 0; i < thrown; ++i) model.erase(model.begin());
                const bool stored = out && pushed.count(out.get());
                ASSERT_EQ(after.delivered - before.delivered, stored ? 1 : 0);
                if (stored) {
                    ASSERT_FALSE(model.empty());
                    ASSERT_EQ(out.get(), model.begin()->second.get()) << "the oldest held frame is the one delivered";
                    ASSERT_TRUE(delivered.insert(out.get()).second) << "a frame was delivered twice";
                    model.erase(model.begin());
                }
            } else if (r < 192) {
                const int32_t minFrames = static_cast<int32_t>(rng() % 6);
                jb.setBufferSize(minFrames, minFrames + 1 + static_cast<int32_t>(rng() % 30));
            } else if (r < 194) {
                dropped += static_cast<int>(model.size());
                model.clear();
                jb.reset();
            } else if (r < 197) {
                // The stream re-based: the whole timeline moves.
                const int32_t delta = 40 * (static_cast<int32_t>(rng() % 200) - 100);
                jb.shiftKeys(delta);
                std::map<int64_t, AudioFramePtr> moved;
                for (auto& item : model) moved.emplace(item.first + delta, item.second);
                model.swap(moved);
                nextKey += delta;
            } else {
                // Frames pile up while nobody pops.
                for (int i = 0; i < 30; ++i, nextKey += 40) {
                    AudioFramePtr frame = KivTest::constantFrame(4, 1);
                    keepAlive.push_back(frame);
                    pushed.insert(frame.get());
                    const Totals b = Totals::of(jb);
                    jb.push(wrap(nextKey), frame);
                    const Totals a = Totals::of(jb);
                    if (a.tooLate != b.tooLate) continue;
                    if (model.count(nextKey)) ++replaced;
                    model[nextKey] = frame;
                    while (model.size() > static_cast<size_t>(JitterBuffer::kFrameLimit)) model.erase(model.begin());
                }
            }
            ASSERT_EQ(static_cast<size_t>(jb.heldFrames()), model.size()) << "op " << op;
            const Totals t = Totals::of(jb);
            ASSERT_EQ(t.received, t.delivered + t.tooLate + t.skipped + replaced + dropped + jb.heldFrames())
                << "op " << op;
            ASSERT_EQ(static_cast<int>(delivered.size()), t.delivered);
        }
        deliveredTotal += jb.framesDelivered();
    }
    EXPECT_GT(deliveredTotal, 60 * 200) << "the runs must actually play";
}

}  // namespace
