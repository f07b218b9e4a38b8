// Internal state shared by the parts of the platform layer: the one lock, the
// clock, the timer queue and the registry of managed threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kivsim/clock.h"
#include "kivwin/types.h"

namespace kivsim {
namespace detail {

struct KObject;

// One per thread that has touched the layer's thread registry.
struct ThreadRec {
    std::condition_variable cv;
    std::thread::id id;
    bool managed = false;
    bool blocked = false;  // inside a layer wait that is not yet satisfied
    bool woken = false;
    int driving = 0;       // inside advance()/waitIdle(): not counted
    DWORD result = 0;
    // The current wait.
    std::vector<KObject*> waitObjects;
    bool waitAll = false;
    int priority = THREAD_PRIORITY_NORMAL;
    // COM state of the thread.
    int comCount = 0;
    DWORD comModel = 0;
};

struct TimerKey {
    int64_t at = 0;
    uint64_t seq = 0;
    bool operator<(const TimerKey& o) const { return at != o.at ? at < o.at : seq < o.seq; }
    bool valid() const { return seq != 0; }
};

struct Core {
    std::mutex m;
    bool simulated = false;
    ClockConfig cfg;
    int64_t simNow = 0;
    std::chrono::steady_clock::time_point realBase = std::chrono::steady_clock::now();
    int64_t realOffset = 0;

    std::map<TimerKey, std::function<void()>> timers;
    uint64_t timerSeq = 0;

    std::set<ThreadRec*> threads;
    size_t managed = 0;
    size_t running = 0;
    std::condition_variable idleCv;

    bool tickerStarted = false;
    std::condition_variable tickerCv;

    std::vector<ThreadPriorityRecord> priorities;
    uint64_t comThreadsEndedInitialised = 0;
};

// The layer's state; never destroyed (threads may end after static destructors).
Core& core();
// The calling thread's record (created on first use).
ThreadRec* self();

// All of the following expect core().m to be held.
int64_t nowLocked();
TimerKey addTimerLocked(int64_t at, std::function<void()> fn);
void cancelTimerLocked(TimerKey& key);
void manageLocked(ThreadRec* t);
// Blocks the calling thread until wakeLocked; returns the wake result.
DWORD blockLocked(std::unique_lock<std::mutex>& lock, ThreadRec* t);
void wakeLocked(ThreadRec* t, DWORD result);
bool waitIdleLocked(std::unique_lock<std::mutex>& lock, size_t minManaged);

// Rounds a duration in ns for a count of frames at a rate: the time at which
// frame `frames` begins (ns, rounded up so the frame is complete).
inline int64_t framesToNs(int64_t frames, int64_t rate) {
    return static_cast<int64_t>((static_cast<__int128>(frames) * 1000000000 + rate - 1) / rate);
}
inline int64_t nsToFrames(int64_t ns, int64_t rate) {
    return static_cast<int64_t>(static_cast<__int128>(ns) * rate / 1000000000);
}

}  // namespace detail
}  // namespace kivsim
