// The platform layer's one clock: tick count, performance counter, wall clock,
// Sleep, wait time-outs and every virtual device's cursor follow it.
//
// Usage (a test or tool; module code never includes kivsim/):
//
//   kivsim::Clock::useSimulated();          // virtual time 0, stands still
//   capturer.open();                        // module starts its thread
//   kivsim::Clock::waitForThreads(1);       // until that thread waits in the layer
//   kivsim::Clock::advance(10000);          // 10 s of virtual time, step by step
//   capturer.close();
//   kivsim::Clock::useRealTime();           // back to the wall clock (the default)
//
// Simulated mode. Time moves only inside advance(): it steps from one due
// timer (a sleep or wait time-out, a device's cursor or notification) to the
// next, fires one timer at a time and, after each, waits until the layer is
// idle again before it goes on. Runs are therefore repeatable: the same calls
// give the same bytes.
//
// Managed threads and "idle". The layer cannot see thread creation, so it
// counts a thread as managed from its first blocking call (a wait that does
// not return at once, Sleep with a non-zero time) or SetThreadPriority, or
// from manageThisThread(), until the thread ends or calls releaseThisThread().
// A managed thread is either blocked (inside a layer wait or sleep that is not
// yet satisfied) or running (anything else, including being blocked on a
// mutex of its own). A wake (SetEvent, a time-out) marks the woken thread
// running at the moment of the wake, under the layer's lock, so there is no
// moment at which a woken thread still counts as blocked. The layer is idle
// when no managed thread is running. The thread that calls advance(),
// waitIdle() or waitForThreads() is never counted while it does so.
//
// A thread that has just been created but has not yet made its first layer
// call is not counted: after starting such a thread call waitForThreads(n)
// (n = how many managed threads should exist) before advancing.
//
// A managed thread that never blocks again in the layer (it spins, or waits
// on something outside the layer forever) keeps the layer from becoming idle;
// waitIdle() then gives up after idleWatchdogMs of wall time, prints the
// managed threads to stderr and returns false. Such a thread should call
// releaseThisThread().
//
// Real-time mode follows the steady wall clock; advance() then just sleeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "kivwin/types.h"

namespace kivsim {

struct ClockConfig {
    // GetTickCount at virtual time 0 (try values near 2^31 or 2^32 to test wrapping).
    uint32_t tickStartMs = 0x00100000u;
    // Step of GetTickCount in microseconds: 1000, or 15625 as on many machines.
    uint32_t tickGranularityUs = 1000;
    // QueryPerformanceFrequency; the counter starts at qpcStart (above 0).
    int64_t qpcFrequency = 10000000;
    int64_t qpcStart = 10000000LL * 1000;
    // GetSystemTimeAsFileTime at virtual time 0 (default 2024-01-01 00:00 UTC).
    uint64_t fileTimeStart = 133485408000000000ULL;
    // Wall-clock guard of waitIdle() against a thread that never blocks.
    uint32_t idleWatchdogMs = 30000;
};

struct ThreadPriorityRecord {
    std::thread::id thread;
    int priority;
    int64_t atNs;  // virtual time of the call
};

class KIVWIN_API Clock {
public:
    // Simulated mode: virtual time restarts at 0 (pending timers keep their
    // distance from now).
    static void useSimulated(const ClockConfig& config = ClockConfig());
    // Real-time mode (the default at load): time continues from its current value.
    static void useRealTime(const ClockConfig& config = ClockConfig());
    static bool isSimulated();
    static const ClockConfig& config();

    // Virtual time since the last useSimulated() / start-up.
    static int64_t nowNs();
    static int64_t nowMs();

    // Simulated: moves time forward by ms, firing every timer that falls due on
    // the way, and returns once the layer is idle at the new time. Returns
    // false when the idle watchdog gave up. Real-time: sleeps.
    static bool advance(uint32_t ms);
    static bool advanceNs(int64_t ns);
    // Waits until no managed thread is running.
    static bool waitIdle();
    // Waits until at least count threads are managed and none is running.
    static bool waitForThreads(size_t count);

    static size_t managedThreads();
    static size_t runningThreads();
    static void manageThisThread();
    static void releaseThisThread();

    // Every SetThreadPriority call, in order.
    static std::vector<ThreadPriorityRecord> priorityLog();
    static void clearPriorityLog();
};

}  // namespace kivsim
