// Events, waits, sleeping and the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kivsim/clock.h"
#include "kivwin/libloader.h"
#include "kivwin/synch.h"

namespace {

// The clock is shared by the whole process, so each test switches it to virtual time and hands
// back real time afterwards. Virtual time moves when a test advances it.
class SyncTest : public ::testing::Test {
protected:
    void SetUp() override { kivsim::Clock::useSimulated(); }
    void TearDown() override { kivsim::Clock::useRealTime(); }
};

// The two flags go to CreateEvent as its manual-reset and initial-state arguments.
struct EventSpec {
    bool manual;
    bool signalled;
};

// `signalledAfter` needs one entry per event, because the check indexes it with the position of
// the event.
struct WaitAnyCase {
    const char* name;
    std::vector<EventSpec> events;
    DWORD expected;
    std::vector<bool> signalledAfter;
};

TEST_F(SyncTest, WaitAnyReturnsLowestSignalledIndexAndConsumesOnlyThatEvent) {
    // In the third row events 1 and 2 are set: the wait returns WAIT_OBJECT_0 + 1 and resets event
    // 1, while event 2 stays set. In the fourth row event 0 wins but is manual, so it stays set,
    // and event 1 is left alone.
    const std::vector<WaitAnyCase> cases = {
        {"none signalled", {{false, false}, {false, false}}, WAIT_TIMEOUT, {false, false}},
        {"one auto", {{false, false}, {false, true}, {false, false}}, WAIT_OBJECT_0 + 1, {false, false, false}},
        {"two auto: lowest wins, other stays", {{false, false}, {false, true}, {false, true}}, WAIT_OBJECT_0 + 1,
         {false, false, true}},
        {"manual stays signalled", {{true, true}, {false, true}}, WAIT_OBJECT_0, {true, true}},
        {"stop entry last", {{false, false}, {false, false}, {false, false}, {false, true}}, WAIT_OBJECT_0 + 3,
         {false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HANDLE> h;
        for (const auto& e : c.events) h.push_back(CreateEvent(nullptr, e.manual, e.signalled, nullptr));
        // A time-out of 0 makes this a poll, so the row without a signal returns at once and no
        // clock has to move.
        EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(h.size()), h.data(), FALSE, 0), c.expected);
        // This probe is itself a wait and resets an auto event that is still set. That does not
        // disturb the result, as each handle is probed once and then closed.
        for (size_t i = 0; i < h.size(); ++i)
            EXPECT_EQ(WaitForSingleObject(h[i], 0) == WAIT_OBJECT_0, c.signalledAfter[i]) << "event " << i;
        for (HANDLE x : h) EXPECT_TRUE(CloseHandle(x));
    }
}

TEST_F(SyncTest, WaitAllNeedsEverySignalAndConsumesAll) {
    HANDLE h[2] = {CreateEvent(nullptr, FALSE, TRUE, nullptr), CreateEvent(nullptr, FALSE, FALSE, nullptr)};
    EXPECT_EQ(WaitForMultipleObjects(2, h, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(h[0], 0), WAIT_OBJECT_0) << "a failed wait-all consumes nothing";
    // The probe above reset h[0], so both events have to be set again before the wait-all can
    // succeed.
    SetEvent(h[0]);
    SetEvent(h[1]);
    EXPECT_EQ(WaitForMultipleObjects(2, h, TRUE, 0), WAIT_OBJECT_0);
    // A wait for any of the two would succeed if either were still set, so the time-out shows that
    // both were reset.
    EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 0), WAIT_TIMEOUT);
    CloseHandle(h[0]);
    CloseHandle(h[1]);
}

// `good` is a signalled auto event that takes part in most of the bad calls. Finding it still set
// at the end shows that none of them consumed it before failing.
TEST_F(SyncTest, BadWaitArgumentsFail) {
    HANDLE good = CreateEvent(nullptr, FALSE, TRUE, nullptr);
    HANDLE closed = CreateEvent(nullptr, FALSE, TRUE, nullptr);
    CloseHandle(closed);
    // Windows allows at most 64 handles in one wait, so 65 is the smallest count that is too
    // large.
    std::vector<HANDLE> many(65, good);
    HANDLE withNull[2] = {good, nullptr};
    HANDLE withClosed[2] = {good, closed};
    HANDLE twice[2] = {good, good};
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7777));
    EXPECT_EQ(WaitForMultipleObjects(0, &good, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(65, many.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(1, nullptr, FALSE, 0), WAIT_FAILED);
    // `good` at index 0 could satisfy this wait at once, so WAIT_FAILED shows that the whole array
    // is checked before any signal is looked at.
    EXPECT_EQ(WaitForMultipleObjects(2, withNull, FALSE, INFINITE), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(2, withClosed, FALSE, INFINITE), WAIT_FAILED);
    for (BOOL all : {FALSE, TRUE}) {
        // Cleared so that the code read below must come from this call.
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(2, twice, all, INFINITE), WAIT_FAILED) << "the same handle twice";
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // Nothing could signal this handle, so a wait that blocked instead of failing would hang the
    // test.
    EXPECT_EQ(WaitForSingleObject(bogus, INFINITE), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(closed));
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_EQ(WaitForSingleObject(good, 0), WAIT_OBJECT_0) << "failed waits consumed the good event";
    CloseHandle(good);
}

// The sleeper is due at 30 ms and the waiter at 50 ms. The advances stop at 29, 30, 49 and 149,
// which puts a check just before and at the sleeper's time, and just before and well past the
// waiter's.
TEST_F(SyncTest, TimeOutsAndSleepsFollowVirtualTime) {
    HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    std::atomic<DWORD> waitResult{0};
    // -1 marks a thread that has not finished, as virtual time starts at 0.
    std::atomic<int64_t> waitEndedAt{-1}, sleepEndedAt{-1};
    std::thread waiter([&] {
        waitResult = WaitForSingleObject(ev, 50);
        waitEndedAt = kivsim::Clock::nowMs();
    });
    std::thread sleeper([&] {
        Sleep(30);
        sleepEndedAt = kivsim::Clock::nowMs();
    });
    // Both threads must be blocked before time moves; a thread that began its wait later would
    // count from a later start.
    ASSERT_TRUE(kivsim::Clock::waitForThreads(2));
    ASSERT_TRUE(kivsim::Clock::advance(29));
    EXPECT_EQ(sleepEndedAt.load(), -1);
    ASSERT_TRUE(kivsim::Clock::advance(1));
    EXPECT_EQ(sleepEndedAt.load(), 30);
    ASSERT_TRUE(kivsim::Clock::advance(19));
    EXPECT_EQ(waitEndedAt.load(), -1);
    // This goes from 49 to 149 in one step, yet the waiter must read 50 when it wakes.
    ASSERT_TRUE(kivsim::Clock::advance(100));
    EXPECT_EQ(waitEndedAt.load(), 50) << "the time-out fires at its own time inside a longer advance";
    EXPECT_EQ(waitResult.load(), WAIT_TIMEOUT);
    waiter.join();
    sleeper.join();
    CloseHandle(ev);
}

// `other` stays unset at index 0, so a waiter woken by `ev` reports WAIT_OBJECT_0 + 1. That tells
// it apart from one that timed out.
TEST_F(SyncTest, SetEventWakesOneWaiterOfAnAutoEventAndAllOfAManualOne) {
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        HANDLE other = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        HANDLE ev = CreateEvent(nullptr, manual, FALSE, nullptr);
        std::atomic<int> woken{0};
        std::vector<DWORD> results(2, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                HANDLE h[2] = {other, ev};
                // Each thread writes its own element of a vector sized beforehand, and the results
                // are read after the joins, so no lock is needed.
                results[static_cast<size_t>(i)] = WaitForMultipleObjects(2, h, FALSE, 1000);
                ++woken;
            });
        ASSERT_TRUE(kivsim::Clock::waitForThreads(2));
        SetEvent(ev);
        // Lets the woken threads run until they end or block again; without it the count could be
        // read too early.
        ASSERT_TRUE(kivsim::Clock::waitIdle());
        EXPECT_EQ(woken.load(), manual ? 2 : 1);
        // With an auto event one waiter is still blocked. Its 1000 ms must run out here or the
        // join below would not return.
        ASSERT_TRUE(kivsim::Clock::advance(1000));
        for (auto& t : threads) t.join();
        int signalled = 0;
        for (DWORD r : results) signalled += r == WAIT_OBJECT_0 + 1;
        EXPECT_EQ(signalled, manual ? 2 : 1);
        // A manual event stays set after both waits, while the auto event was reset by the waiter
        // it released.
        EXPECT_EQ(WaitForSingleObject(ev, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        CloseHandle(ev);
        CloseHandle(other);
    }
}

TEST_F(SyncTest, TickCountWrapsAndSteps) {
    struct Case {
        uint32_t start;
        uint32_t granularityUs;
        uint32_t advanceMs;
        DWORD expected;
    };
    // Tick counts are 32 bits wide: 0xFFFFFF00 + 0x180 wraps to 0x80, and the third row crosses
    // the sign bit. With steps of 15.625 ms, 20 ms holds one step and gives 1015, while 47 ms
    // holds three (46.875 ms) and gives 1046.
    const Case cases[] = {
        {0xFFFFFF00u, 1000, 0x100, 0x00000000u},
        {0xFFFFFF00u, 1000, 0x180, 0x00000080u},
        {0x7FFFFFF0u, 1000, 0x20, 0x80000010u},
        {1000, 15625, 20, 1015},
        {1000, 15625, 47, 1046},
    };
    for (const auto& c : cases) {
        kivsim::ClockConfig cfg;
        cfg.tickStartMs = c.start;
        cfg.tickGranularityUs = c.granularityUs;
        // Starts the clock again for each row, so time from the row before does not add up.
        kivsim::Clock::useSimulated(cfg);
        EXPECT_EQ(GetTickCount(), c.start);
        kivsim::Clock::advance(c.advanceMs);
        EXPECT_EQ(GetTickCount(), c.expected) << std::hex << c.start << " + " << std::dec << c.advanceMs;
    }
}

TEST_F(SyncTest, PerformanceCounterFollowsConfiguredFrequency) {
    // The second frequency does not fit in 32 bits. 1234 ms must add 12,340,000 counts at the
    // first and 3,702,000,000 at the second.
    for (int64_t freq : {int64_t(10000000), int64_t(3000000000LL)}) {
        kivsim::ClockConfig cfg;
        cfg.qpcFrequency = freq;
        cfg.qpcStart = 12345;
        kivsim::Clock::useSimulated(cfg);
        LARGE_INTEGER f, a, b;
        ASSERT_TRUE(QueryPerformanceFrequency(&f));
        EXPECT_EQ(f.QuadPart, freq);
        ASSERT_TRUE(QueryPerformanceCounter(&a));
        EXPECT_EQ(a.QuadPart, 12345);
        kivsim::Clock::advance(1234);
        ASSERT_TRUE(QueryPerformanceCounter(&b));
        EXPECT_EQ(b.QuadPart - a.QuadPart, freq * 1234 / 1000);
        EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    }
    // The default frequency leaves room for counter * 1000 over years of uptime.
    kivsim::Clock::useSimulated();
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    // Ten years are 315,360,000 seconds, which puts the limit at about 29.2 million counts per
    // second.
    EXPECT_LE(f.QuadPart, INT64_MAX / 1000 / (10LL * 365 * 24 * 3600));
}

// Two threads hand a token back and forth with events and sleeps; the virtual
// times at which they act must be the same on every run.
std::vector<int64_t> pingPongRun() {
    // Restarting the clock puts each run at time 0, which makes two logs comparable.
    kivsim::Clock::useSimulated();
    HANDLE ping = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    std::vector<int64_t> log;
    std::mutex m;
    auto record = [&](int64_t who) {
        std::lock_guard<std::mutex> l(m);
        // Thread and time are packed into one number: thread 1 at 7 ms is 1000007, thread 2 at 10
        // ms is 2000010. Both threads append, hence the lock.
        log.push_back(who * 1000000 + kivsim::Clock::nowMs());
    };
    std::thread a([&] {
        for (int i = 0; i < 20; ++i) {
            Sleep(7);
            record(1);
            SetEvent(ping);
            // An auto event keeps its signal until a wait takes it, so the hand-over works even if
            // the other side signals before this wait begins.
            WaitForSingleObject(pong, INFINITE);
        }
    });
    std::thread b([&] {
        for (int i = 0; i < 20; ++i) {
            WaitForSingleObject(ping, INFINITE);
            Sleep(3);
            record(2);
            SetEvent(pong);
        }
    });
    kivsim::Clock::waitForThreads(2);
    // One round takes 7 + 3 = 10 ms, so the 20 rounds end at 200 ms and 500 leaves room to spare.
    kivsim::Clock::advance(500);
    a.join();
    b.join();
    CloseHandle(ping);
    CloseHandle(pong);
    return log;
}

TEST_F(SyncTest, RunsAreRepeatable) {
    std::vector<int64_t> first = pingPongRun();
    // Two entries for each of 20 rounds. This is an ASSERT because the lines below index into the
    // log.
    ASSERT_EQ(first.size(), 40u);
    EXPECT_EQ(first[0], 1000007);
    EXPECT_EQ(first[1], 2000010);
    EXPECT_EQ(first[39], 2000200);
    EXPECT_EQ(pingPongRun(), first);
}

TEST_F(SyncTest, ThreadPriorityIsRecordedForTheCallingThread) {
    // The log outlives a single test, so older entries must go before the size is checked.
    kivsim::Clock::clearPriorityLog();
    std::thread::id id;
    std::thread t([&] {
        id = std::this_thread::get_id();
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL));
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_ABOVE_NORMAL);
    });
    t.join();
    // This failing call must leave no entry, which the log size of 1 confirms.
    EXPECT_FALSE(SetThreadPriority(nullptr, THREAD_PRIORITY_HIGHEST));
    auto log = kivsim::Clock::priorityLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].thread, id);
    EXPECT_EQ(log[0].priority, THREAD_PRIORITY_ABOVE_NORMAL);
    EXPECT_EQ(kivsim::Clock::managedThreads(), 0u) << "an ended thread is no longer managed";
    EXPECT_NE(GetDesktopWindow(), nullptr);
    // GetCurrentThread gives a pseudo handle, and closing that succeeds without ending anything.
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
}

TEST_F(SyncTest, IdleWaitGivesUpOnAThreadThatNeverBlocks) {
    kivsim::ClockConfig cfg;
    // Bounds how long the clock waits for a thread that does not block, so the test fails fast
    // instead of hanging.
    cfg.idleWatchdogMs = 100;
    kivsim::Clock::useSimulated(cfg);
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
        // The spinner makes no simulated wait, so it has to register itself for the clock to count
        // it.
        kivsim::Clock::manageThisThread();
        while (!stop) std::this_thread::yield();
    });
    EXPECT_FALSE(kivsim::Clock::waitForThreads(1));
    // Must come before the join, as the spinner loops until it sees the flag. Once it has ended,
    // nothing keeps the clock from being idle.
    stop = true;
    spinner.join();
    EXPECT_TRUE(kivsim::Clock::waitIdle());
}

}  // namespace
