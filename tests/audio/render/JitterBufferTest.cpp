#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "RenderTestSupport.h"
#include "audio/render/JitterBuffer.h"
#include "kivhost/Logger.h"

using KivVoice::AudioFramePtr;
using KivVoice::JitterBuffer;

namespace {

const int32_t kFrameBytes = 1920;  // 24000 Hz mono, 40 ms

class TestBuffer : public JitterBuffer {
public:
    TestBuffer() {
        KivVoice::AudioCodecInfo format;  // 24000 Hz mono, 40 ms
        configure(format, kFrameBytes);
    }
    using JitterBuffer::shiftKeys;
};

// Frames of one level made for a test, each remembered with its key; they
// stay alive, so that no address is reused.
struct KeyedFrames {
    std::map<const KivVoice::AudioFrame*, int> keyOf;
    std::vector<AudioFramePtr> keep;
    AudioFramePtr make(int key, int16_t level) {
        AudioFramePtr f = KivTest::constantFrame(kFrameBytes / 2, level);
        keyOf[f.get()] = key;
        keep.push_back(f);
        return f;
    }
    // The key a frame handed out was made for; -1 for one not made here.
    int key(const AudioFramePtr& f) const {
        auto found = keyOf.find(f.get());
        return found == keyOf.end() ? -1 : found->second;
    }
};

// One pop scenario. Steps, separated by spaces:
//   L<min>,<max>   setBufferSize
//   p<key>         push a new frame under the key
//   o<t>:d<key>    pop at play clock t; expect the frame last pushed under key
//   o<t>:c         pop; expect a concealment frame (new, kFrameBytes zero-based, timestamp 0)
//   o<t>:-         pop; expect nothing
//   R              reset
// Counters at the end: received, delivered, too late, skipped, held.
struct Scenario {
    const char* name;
    std::string steps;
    int received, delivered, tooLate, skipped, held;
    const char* logFragment;  // expected once or more (or null)
    int logCount;
};

void PrintTo(const Scenario& sc, std::ostream* os) { *os << sc.name; }

std::string keysFrom(int from, int count, int step = 40) {
    std::ostringstream out;
    for (int i = 0; i < count; ++i) out << " p" << (from + i * step);
    return out.str();
}

// Five frames stored, then one pop per 40 ms with a new frame pushed after
// each, so that four stay stored after every pop; the pops before `last`
// play their own frame, the pop at `last` plays `atLast`.
std::string steadyPile(int minFrames, int atLast, int last = 1520) {
    std::ostringstream out;
    out << "L" << minFrames << ",25" << keysFrom(0, 5);
    for (int t = 0; t < last; t += 40) out << " o" << t << ":d" << t << " p" << (t + 200);
    out << " o" << last << ":d" << atLast;
    return out.str();
}

std::vector<Scenario> scenarios() {
    return {
        {"default limits deliver the oldest frame whatever its key", "p1000 p5000 o0:d1000 o40:d5000", 2, 2, 0, 0, 0,
         nullptr, 0},
        {"minimum 3 waits, plays three, then conceals",
         "L3,25 p0 o0:- p40 o40:- p80 o80:d0 o120:d40 o160:d80 o200:c", 3, 3, 0, 0, 0, nullptr, 0},
        {"overflow keeps max - max/2 and plays the new oldest",
         "L0,25" + keysFrom(0, 30) + " o0:d680", 30, 1, 0, 17, 12, "Skip 17 ==>>", 1},
        {"a key not newer than the last delivered one is too late",
         "L1,25 p0 p40 p80 o0:d0 p0 p-40 o40:d40 p40", 6, 2, 3, 0, 1, nullptr, 0},
        {"after running empty any key is accepted again", "L1,25 p100 o0:d100 p100 p60 o40:d60", 3, 2, 0, 0, 1,
         nullptr, 0},
        {"a second push of a key replaces the unplayed frame", "p0 p0 o0:d0", 2, 1, 0, 0, 0, nullptr, 0},
        {"the 51st push drops the oldest", "L0,60" + keysFrom(0, 51) + " o0:d40", 51, 1, 0, 1, 49, nullptr, 0},
        {"five concealments after a frame, then silence", "p0 o0:d0 o40:c o80:c o120:c o160:c o200:c o240:- o280:-", 1,
         1, 0, 0, 0, nullptr, 0},
        {"an overdue frame is discarded and concealed (minimum set)",
         "L1,25 p0 p40 p80 o0:d0 o200:c o240:c o280:c", 3, 1, 0, 2, 0, "Wait buffer<<==", 2},
        {"early frames beyond the minimum are thrown away", "L1,25 p0 p200 p240 o0:d0 o40:c", 3, 1, 0, 1, 1, nullptr,
         0},
        {"eleven late events re-anchor on the oldest frame",
         "L1,25 p0 p5000 o0:d0 o40:c o80:c o120:c o160:c o200:c o240:- o280:- o320:- o360:- o400:- o440:- o480:d5000",
         2, 2, 0, 0, 0, nullptr, 0},
        {"no minimum: a frame is never overdue", "p0 p40 o0:d0 o4000:d40", 2, 2, 0, 0, 0, nullptr, 0},
        // A pile that never came down to the minimum for 1.5 s is surplus
        // delay: it is shed one frame at a time, never all at once. Loud
        // frames throughout: the first shed waits 600 ms for a quiet frame,
        // then takes the due one (2120) and plays the next in its place.
        {"a pile above the minimum for a whole span sheds one frame", steadyPile(1, 2160, 2120), 58, 54, 0, 1, 3,
         "Shed surplus frames: 1,", 1},
        {"a pile at the minimum stays", steadyPile(4, 1520), 43, 39, 0, 0, 4, nullptr, 0},
        // More than the maximum arrives while the buffer waits (a stalled
        // path delivering its backlog): the backlog plays instead of being
        // cut out in one piece; its delay is shed later, frame by frame.
        {"a backlog that came in while waiting plays", "L1,6 p0 o0:d0 o40:c" + keysFrom(80, 10) + " o80:d80 o120:d120",
         11, 3, 0, 0, 8, "Skip ", 0},
        {"a backlog of more than twice the maximum that came in while waiting plays on the anchor",
         "L1,4 p0 o0:d0 o40:c" + keysFrom(80, 10) + " o80:d80 o120:d120", 11, 3, 0, 0, 8, "Skip ", 0},
        {"no minimum: a pile stays", steadyPile(0, 1520), 43, 39, 0, 0, 4, nullptr, 0},
        {"reset empties the buffer and forgets the last key", "L2,25 p0 p40 o0:d0 R p0 o40:d0", 3, 2, 0, 0, 0, nullptr,
         0},
        {"keys and play clock wrap past 2^31",
         "L2,25 p2147483568 p2147483608 p-2147483648 p-2147483608 o2147483600:d2147483568 o2147483640:d2147483608 "
         "o-2147483616:d-2147483648 o-2147483576:d-2147483608 o-2147483536:c",
         4, 4, 0, 0, 0, nullptr, 0},
    };
}

class JitterBufferScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(JitterBufferScenario, PopsAsScripted) {
    KivTest::TestClocks clocks;
    const Scenario& sc = GetParam();
    Logger::Capture log;
    TestBuffer jb;
    std::map<int64_t, AudioFramePtr> pushed;  // last frame pushed per key
    std::set<const KivVoice::AudioFrame*> handedOut;
    std::vector<AudioFramePtr> keepAlive;  // so that no address is reused

    std::istringstream steps(sc.steps);
    std::string step;
    while (steps >> step) {
        SCOPED_TRACE(step);
        long long a = 0, b = 0;
        char expect = 0;
        if (step[0] == 'L') {
            ASSERT_EQ(2, std::sscanf(step.c_str(), "L%lld,%lld", &a, &b));
            jb.setBufferSize(static_cast<int32_t>(a), static_cast<int32_t>(b));
        } else if (step[0] == 'p') {
            ASSERT_EQ(1, std::sscanf(step.c_str(), "p%lld", &a));
            AudioFramePtr frame = KivTest::constantFrame(kFrameBytes / 2, 1000);
            pushed[a] = frame;
            jb.push(static_cast<int32_t>(a), frame);
        } else if (step[0] == 'R') {
            jb.reset();
        } else {
            ASSERT_GE(std::sscanf(step.c_str(), "o%lld:%c%lld", &a, &expect, &b), 2);
            AudioFramePtr out;
            jb.pop(static_cast<int32_t>(a), out);
            if (expect == '-') {
                EXPECT_FALSE(out);
            } else if (expect == 'c') {
                ASSERT_TRUE(out);
                EXPECT_EQ(kFrameBytes, static_cast<int>(out->bytes()));
                EXPECT_EQ(0, out->timestamp);
                EXPECT_EQ(0u, handedOut.count(out.get())) << "a concealment frame is new";
                for (const auto& item : pushed) EXPECT_NE(item.second.get(), out.get());
            } else {
                ASSERT_EQ('d', expect);
                ASSERT_TRUE(out);
                EXPECT_EQ(pushed[b].get(), out.get()) << "expected the frame of key " << b;
            }
            if (out) {
                handedOut.insert(out.get());
                keepAlive.push_back(out);
            }
        }
    }
    EXPECT_EQ(sc.received, jb.framesReceived());
    EXPECT_EQ(sc.delivered, jb.framesDelivered());
    EXPECT_EQ(sc.tooLate, jb.framesTooLate());
    EXPECT_EQ(sc.skipped, jb.framesSkipped());
    EXPECT_EQ(sc.held, jb.heldFrames());
    if (sc.logFragment) {
        EXPECT_EQ(static_cast<size_t>(sc.logCount), log.count(sc.logFragment));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, JitterBufferScenario, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return "case" + std::to_string(info.index);
                         });

// A large pile (a burst after a stall) comes down to the minimum one frame
// per shed, with sheds spaced out, and each shed lands on a quiet frame when
// one comes by in time; the keys played stay in order and no key next to a
// gap is shed.
TEST(JitterBufferShed, APileComesDownOneQuietFrameAtATime) {
    KivTest::TestClocks clocks;
    Logger::Capture log;
    TestBuffer jb;
    jb.setBufferSize(2, 25);
    KeyedFrames made;
    auto frameFor = [&](int key) {
        // Every fifth frame is a pause in the speech.
        return made.make(key, (key / 40) % 5 == 0 ? 0 : 3000);
    };
    int pushed = 0;
    for (; pushed < 14; ++pushed) jb.push(pushed * 40, frameFor(pushed * 40));
    int lastPlayed = -1, lastShedAt = -100000, sheds = 0;
    for (int t = 0; t < 12000; t += 40) {
        const int skippedBefore = jb.framesSkipped();
        AudioFramePtr out;
        jb.pop(t, out);
        ASSERT_TRUE(out) << t;
        const int key = made.key(out);
        ASSERT_GE(key, 0) << "a stored frame plays at " << t;
        const int shedNow = jb.framesSkipped() - skippedBefore;
        ASSERT_LE(shedNow, 1) << "one frame per shed, at " << t;
        if (shedNow == 1) {
            EXPECT_GE(t - lastShedAt, JitterBuffer::kShedSpacingMs) << t;
            EXPECT_EQ(lastPlayed + 80, key) << "one frame left out, at " << t;
            EXPECT_EQ(0, (lastPlayed / 40 + 1) % 5) << "the shed frame was a quiet one, at " << t;
            lastShedAt = t;
            ++sheds;
        }
        if (shedNow == 0 && lastPlayed >= 0) {
            EXPECT_EQ(lastPlayed + 40, key) << t;
        }
        lastPlayed = key;
        jb.push(pushed * 40, frameFor(pushed * 40));
        ++pushed;
    }
    EXPECT_EQ(12, sheds) << "from 13 left after a pop down to one: the minimum counts the frame played";
    EXPECT_EQ(2, jb.heldFrames()) << "the minimum, counting the frame pushed for the next pop";
    EXPECT_EQ(0u, log.count("Skip "));
    EXPECT_GE(log.count("Shed surplus frames"), 1u);
}

// The reorder hold upstream waits on a missing packet now and then: the
// buffer runs down to what the minimum keeps while the packets behind the
// gap are held back, then gets them all at once. Those packets are part of
// the pile, so a pile that stands above the minimum with them is shed; told
// of nothing held back, the buffer sees the dips alone and keeps the pile.
TEST(JitterBufferShed, PacketsHeldBackUpstreamCountWithThePile) {
    for (const bool told : {true, false}) {
        SCOPED_TRACE(told ? "held-back packets reported" : "held-back packets not reported");
        KivTest::TestClocks clocks;
        Logger::Capture log;
        TestBuffer jb;
        jb.setBufferSize(3, 25);
        int next = 0;
        auto pushNext = [&]() {
            jb.push(next, KivTest::constantFrame(kFrameBytes / 2, 0));
            next += 40;
        };
        for (int i = 0; i < 5; ++i) pushNext();
        int waiting = 0;  // packets held back upstream
        for (int t = 0; t < 6000; t += 40) {
            AudioFramePtr out;
            jb.pop(t, out);
            ASSERT_TRUE(out) << t;
            if (t % 1000 < 80) {  // once a second the hold waits for two pops
                ++waiting;
            } else {
                for (; waiting > 0; --waiting) pushNext();
                pushNext();
            }
            if (told) jb.setHeldBack(waiting);
        }
        EXPECT_EQ(told ? 2 : 0, jb.framesSkipped()) << "the pile stands two frames above the minimum";
        EXPECT_EQ(0u, log.count("Skip "));
    }
}

// A backlog that came in while the buffer waited is shed frame by frame, and
// stays so until its surplus is paid off: a small burst while it is still
// being played down is not cut at the maximum in one piece.
TEST(JitterBufferShed, ABacklogIsNotCutWhileItIsPlayedDown) {
    KivTest::TestClocks clocks;
    Logger::Capture log;
    TestBuffer jb;
    jb.setBufferSize(1, 6);
    int key = 0;
    auto pushNext = [&]() {
        jb.push(key, KivTest::constantFrame(kFrameBytes / 2, 0));
        key += 40;
    };
    pushNext();
    AudioFramePtr out;
    jb.pop(0, out);
    ASSERT_TRUE(out);
    out.reset();
    jb.pop(40, out);  // ran dry: waits
    while (key < 480) pushNext();  // the backlog: 11 frames, more than the maximum
    bool burst = false;
    for (int t = 80; t < 6000; t += 40) {
        const int skippedBefore = jb.framesSkipped();
        const bool backAtTheMaximum = jb.heldFrames() <= 6;
        out.reset();
        jb.pop(t, out);
        ASSERT_TRUE(out) << t;
        ASSERT_LE(jb.framesSkipped() - skippedBefore, 1) << "one frame at most per pop, at " << t;
        pushNext();
        if (!burst && backAtTheMaximum) {  // then three packets at once
            pushNext();
            pushNext();
            burst = true;
        }
    }
    EXPECT_TRUE(burst);
    EXPECT_EQ(0u, log.count("Skip "));
    EXPECT_LE(jb.heldFrames(), 2);
}

// A sized buffer whose pile stands above a maximum the sizing has just
// lowered sheds what the cut at the maximum would take one frame at a time,
// keys in order; a backlog is measured against the minimum the sizing sets
// once the stall is seen, so none of it is shed that this minimum wants.
// Each row: limits before, frames stored, when and to what the limits
// change, and the frames shed in the end.
struct PileCase {
    const char* name;
    int32_t min, max;  // limits while the frames arrive
    bool stall;        // the frames come in while the buffer waits
    int32_t changeAt, newMin, newMax;
    int expectShed;
};

void PrintTo(const PileCase& c, std::ostream* os) { *os << c.name; }

class JitterBufferPile : public ::testing::TestWithParam<PileCase> {};

TEST_P(JitterBufferPile, ShedsOneFrameAtATimeAndKeepsTheMinimum) {
    const PileCase& c = GetParam();
    KivTest::TestClocks clocks;
    Logger::Capture log;
    TestBuffer jb;
    jb.setBufferSize(c.min, c.max);
    int key = 0;
    KeyedFrames made;
    auto pushNext = [&]() {
        jb.push(key, made.make(key, 0));
        key += 40;
    };
    AudioFramePtr out;
    int t = 0;
    if (c.stall) {
        pushNext();
        jb.pop(t, out);
        ASSERT_TRUE(out);
        t += 40;
        out.reset();
        jb.pop(t, out);  // ran dry: waits
        t += 40;
    }
    while (key < 11 * 40 + (c.stall ? 40 : 0)) pushNext();
    int lastKey = -1, shed = 0;
    for (; t < 8000; t += 40) {
        if (t == c.changeAt) jb.setBufferSize(c.newMin, c.newMax);
        const int skippedBefore = jb.framesSkipped();
        out.reset();
        jb.pop(t, out);
        ASSERT_TRUE(out) << t;
        const int now = jb.framesSkipped() - skippedBefore;
        ASSERT_LE(now, 1) << "one frame at most per pop, at " << t;
        const int played = made.key(out);
        ASSERT_GE(played, 0) << "a stored frame plays at " << t;
        if (lastKey >= 0) {
            EXPECT_EQ(lastKey + 40 * (1 + now), played) << "keys in order, at " << t;
        }
        lastKey = played;
        shed += now;
        if (t >= c.changeAt) {
            EXPECT_GE(jb.heldFrames() + 1, std::min(c.newMin, 11)) << t;
        }
        pushNext();
    }
    EXPECT_EQ(0u, log.count("Skip "));
    EXPECT_EQ(c.expectShed, shed);
}

INSTANTIATE_TEST_SUITE_P(Table, JitterBufferPile,
                         ::testing::Values(PileCase{"maximum_lowered_below_the_pile", 1, 25, false, 400, 1, 6, 10},
                                           PileCase{"minimum_raised_after_a_stall", 1, 6, true, 1000, 11, 24, 0}),
                         [](const ::testing::TestParamInfo<PileCase>& info) { return info.param.name; });

// A sender whose clock runs slow: its frames come a little later on their
// slots all the time, and the buffer has to add a frame now and then. It adds
// each one after a quiet frame, before it runs dry, instead of running dry
// wherever the speech happens to be; a sender on time with jitter gets no
// frame added, even one whose packets come close to their slots. Each row:
// sender's step between frames, network delay and jitter.
struct DriftCase {
    const char* name;
    double sendStepMs;
    int networkMs, jitterMs;
    int minAdded, maxAdded;  // frames added while the buffer held frames
};

void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class JitterBufferDrift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(JitterBufferDrift, FramesAreAddedOnlyAfterQuietOnes) {
    const DriftCase& c = GetParam();
    KivTest::TestClocks clocks;
    Logger::Capture log;
    TestBuffer jb;
    jb.setBufferSize(1, 25);
    std::mt19937 rng(7);
    KeyedFrames made;
    auto quietKey = [](int key) { return (key / 40) % 8 == 0; };  // a pause every eighth frame
    int64_t now = 0, nextPop = 20;
    int next = 0, lastKey = -40, added = 0, dry = 0;
    std::map<int64_t, int> arrivals;  // arrival time -> key
    for (int n = 0; n < 800; ++n)
        arrivals.emplace(static_cast<int64_t>(c.networkMs + n * c.sendStepMs + (c.jitterMs ? rng() % c.jitterMs : 0)),
                         n * 40);
    while (now < 31000) {
        const int64_t until = std::min(nextPop, arrivals.empty() ? nextPop : arrivals.begin()->first);
        KivTest::TestClocks::advance(static_cast<uint32_t>(until - now));
        now = until;
        while (!arrivals.empty() && arrivals.begin()->first <= now) {
            const int key = arrivals.begin()->second;
            arrivals.erase(arrivals.begin());
            jb.push(key, made.make(key, quietKey(key) ? 0 : 3000));
        }
        if (now < nextPop) continue;
        AudioFramePtr out;
        jb.pop(static_cast<int32_t>(nextPop - 20), out);
        nextPop += 40;
        if (!out) continue;
        if (made.key(out) >= 0) {
            lastKey = made.key(out);
            ++next;
            continue;
        }
        // A concealment: a frame added while others wait to play, or the
        // buffer ran dry.
        if (jb.framesToPlay() > 0) {
            ++added;
            EXPECT_TRUE(quietKey(lastKey)) << "a frame added after the loud frame " << lastKey;
        } else {
            ++dry;
        }
    }
    EXPECT_GE(added, c.minAdded);
    EXPECT_LE(added, c.maxAdded);
    if (c.minAdded > 0) {
        EXPECT_LE(dry, 1) << "ran dry instead of getting frames added";
        EXPECT_GE(log.count("Added frame for a slow sender"), 1u);
    }
    EXPECT_GT(next, 700);
}

INSTANTIATE_TEST_SUITE_P(Table, JitterBufferDrift,
                         ::testing::Values(DriftCase{"sender_two_percent_slow", 40.8, 60, 0, 10, 16},
                                           DriftCase{"sender_one_percent_slow_with_jitter", 40.4, 60, 3, 4, 9},
                                           DriftCase{"sender_on_time_with_jitter", 40.0, 60, 30, 0, 0},
                                           DriftCase{"sender_on_time_close_to_its_slots", 40.0, 88, 10, 0, 0}),
                         [](const ::testing::TestParamInfo<DriftCase>& info) { return info.param.name; });

// What the reorder hold asks before it waits on for a missing packet: the
// frames the buffer will play before it needs more. None while it waits to
// fill its minimum (it plays nothing then), the stored ones while playing,
// and none again once it has run dry.
TEST(JitterBufferFramesToPlay, NoneWhileWaitingForTheMinimum) {
    KivTest::TestClocks clocks;
    TestBuffer jb;
    jb.setBufferSize(3, 25);
    AudioFramePtr out;
    jb.push(0, KivTest::constantFrame(kFrameBytes / 2, 0));
    jb.push(40, KivTest::constantFrame(kFrameBytes / 2, 0));
    jb.pop(0, out);
    EXPECT_EQ(2, jb.heldFrames());
    EXPECT_EQ(0, jb.framesToPlay()) << "waiting for the third frame";
    jb.push(80, KivTest::constantFrame(kFrameBytes / 2, 0));
    jb.pop(40, out);
    ASSERT_TRUE(out);
    EXPECT_EQ(2, jb.framesToPlay()) << "playing";
    jb.pop(80, out);
    jb.pop(120, out);
    EXPECT_EQ(0, jb.framesToPlay()) << "ran dry";
}

// Every frame pushed is accounted for exactly once: delivered, refused as too
// late, skipped, replaced by a later push of its key, dropped by a reset, or
// still held. Every frame handed out as delivered is one that was pushed and
// not handed out before.
TEST(JitterBufferInvariant, EveryPushedFrameIsCountedOnce) {
    KivTest::TestClocks clocks;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        TestBuffer jb;
        int replaced = 0, resetDropped = 0;
        std::set<const KivVoice::AudioFrame*> pushedFrames, delivered;
        std::vector<AudioFramePtr> keepAlive;  // so that no address is reused
        // Start near the wrap for some seeds.
        int32_t t = seed % 3 == 0 ? 2147483000 : 0;
        int32_t nextKey = t;
        for (int op = 0; op < 3000; ++op) {
            const int r = static_cast<int>(rng() % 100);
            if (r < 50) {
                // Mostly in order, sometimes late, duplicated or far ahead.
                int32_t key = nextKey;
                const int kind = static_cast<int>(rng() % 10);
                if (kind == 0) key = static_cast<int32_t>(static_cast<uint32_t>(nextKey) - 40u * (1 + rng() % 5));
                if (kind == 1) key = static_cast<int32_t>(static_cast<uint32_t>(nextKey) + 40u * (rng() % 30));
                if (kind >= 3) nextKey = static_cast<int32_t>(static_cast<uint32_t>(nextKey) + 40u);
                if (jb.contains(key)) ++replaced;
                AudioFramePtr frame = KivTest::constantFrame(kFrameBytes / 2, static_cast<int16_t>(op));
                pushedFrames.insert(frame.get());
                keepAlive.push_back(frame);
                jb.push(key, frame);
                ASSERT_LE(jb.heldFrames(), JitterBuffer::kFrameLimit);
            } else if (r < 95) {
                AudioFramePtr out;
                jb.pop(t, out);
                t = static_cast<int32_t>(static_cast<uint32_t>(t) + 40u);
                if (out && pushedFrames.count(out.get())) {
                    ASSERT_TRUE(delivered.insert(out.get()).second) << "a frame was delivered twice";
                }
            } else if (r < 98) {
                const int32_t minFrames = static_cast<int32_t>(rng() % 6);
                jb.setBufferSize(minFrames, minFrames + 1 + static_cast<int32_t>(rng() % 30));
            } else if (r < 99) {
                resetDropped += jb.heldFrames();
                jb.reset();
            } else {
                // Frames pile up while nobody pops.
                for (int i = 0; i < 20; ++i) {
                    if (jb.contains(nextKey)) ++replaced;
                    AudioFramePtr frame = KivTest::constantFrame(4, 1);
                    pushedFrames.insert(frame.get());
                    keepAlive.push_back(frame);
                    jb.push(nextKey, frame);
                    nextKey = static_cast<int32_t>(static_cast<uint32_t>(nextKey) + 40u);
                }
            }
        }
        EXPECT_EQ(static_cast<int>(delivered.size()), jb.framesDelivered());
        EXPECT_EQ(jb.framesReceived(), jb.framesDelivered() + jb.framesTooLate() + jb.framesSkipped() + replaced +
                                           resetDropped + jb.heldFrames());
        EXPECT_GT(jb.framesDelivered(), 100);
    }
}

// After five concealments the concealer starts again from nothing: the first
// real frame afterwards is not blended with the audio played before.
TEST(JitterBufferConcealment, ConcealedFramesFadeAndTheConcealerRestartsAfterFive) {
    KivTest::TestClocks clocks;
    TestBuffer jb;
    // A 24000 Hz tone with a 240-sample period.
    AudioFramePtr tone = boost::make_shared<KivVoice::AudioFrame>();
    tone->data.resize(kFrameBytes);
    for (int i = 0; i < kFrameBytes / 2; ++i) tone->samples()[i] = static_cast<int16_t>(i % 240 < 120 ? 8000 : -8000);
    jb.push(0, tone);
    AudioFramePtr out;
    jb.pop(0, out);
    ASSERT_EQ(tone.get(), out.get());

    int t = 40;
    std::vector<AudioFramePtr> concealed;
    for (int i = 0; i < 6; ++i, t += 40) {
        AudioFramePtr c;
        jb.pop(t, c);
        concealed.push_back(c);
    }
    ASSERT_TRUE(concealed[0]);
    // The first concealment repeats the tone, fading out within 25 ms.
    int nonZeroEarly = 0;
    for (int i = 0; i < 240; ++i) nonZeroEarly += concealed[0]->samples()[i] != 0;
    EXPECT_GT(nonZeroEarly, 200);
    EXPECT_EQ(0, concealed[0]->samples()[kFrameBytes / 2 - 1]);
    for (int i = 1; i < 5; ++i) {
        ASSERT_TRUE(concealed[i]);
        EXPECT_EQ(kFrameBytes, static_cast<int>(concealed[i]->bytes()));
    }
    EXPECT_FALSE(concealed[5]) << "the sixth empty pop yields nothing";
}

TEST(JitterBufferSizeLog, FirstChangeIsLoggedThenThrottled) {
    KivTest::TestClocks clocks(3);  // close to the epoch: the first change is logged all the same
    Logger::Capture log;
    TestBuffer jb;
    jb.setBufferSize(0, 25);  // no change
    EXPECT_EQ(0u, log.count("Set Buffer size"));
    jb.setBufferSize(2, 8);
    EXPECT_TRUE(log.contains("MediaEngine", "Set Buffer size, min: 2, max: 8"));
    KivTest::TestClocks::advance(5000);
    jb.setBufferSize(3, 8);
    EXPECT_EQ(1u, log.count("Set Buffer size"));
    EXPECT_EQ(3, jb.minBufferFrames());
    KivTest::TestClocks::advance(1000);
    jb.setBufferSize(4, 9);
    EXPECT_TRUE(log.contains("Set Buffer size, min: 4, max: 9"));
}

TEST(JitterBufferShift, ShiftedTimelineKeepsOrderAndLastKey) {
    KivTest::TestClocks clocks;
    TestBuffer jb;
    jb.setBufferSize(1, 25);
    AudioFramePtr a = KivTest::constantFrame(960, 1), b = KivTest::constantFrame(960, 2),
                  c = KivTest::constantFrame(960, 3);
    jb.push(100000, a);
    jb.push(100040, b);
    AudioFramePtr out;
    jb.pop(0, out);
    ASSERT_EQ(a.get(), out.get());
    // The stream's timestamps start again low: the timeline moves down with them.
    jb.shiftKeys(-99960);
    EXPECT_TRUE(jb.contains(80));
    EXPECT_EQ(80, b->timestamp);
    jb.push(120, c);  // follows b on the shifted timeline
    jb.push(40, KivTest::constantFrame(960, 9));  // at or below the last delivered key (now 40): too late
    EXPECT_EQ(1, jb.framesTooLate());
    out.reset();
    jb.pop(40, out);
    EXPECT_EQ(b.get(), out.get());
    out.reset();
    jb.pop(80, out);
    EXPECT_EQ(c.get(), out.get());
}

}  // namespace
