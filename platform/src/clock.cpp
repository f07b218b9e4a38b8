// The virtual clock, its timer queue and the registry of managed threads.
#include <cstdio>

#include "core.h"

namespace kivsim {
namespace detail {

// Keeps a nanosecond clock that is either simulated or real, a queue of timers, and a count of
// managed threads that are running. In simulated time, advanceNs waits until that count is zero,
// runs the due timers in order and moves the time; in real time a detached ticker thread runs
// them. blockLocked and wakeLocked keep the count right as threads sleep and wake. Everything
// hangs on core().m, and the Core object is not destroyed, so threads that end late can still
// unregister.
Core& core() {
    static Core* c = new Core();
    return *c;
}

namespace {

// Unregisters the thread when it ends.
struct ThreadSlot {
    ThreadRec* rec = nullptr;
    ~ThreadSlot() {
        if (!rec) return;
        Core& c = core();
        std::lock_guard<std::mutex> l(c.m);
        if (rec->managed) {
            // A blocked or driving thread has already been taken out of running, so subtracting it
            // again would make the count wrong.
            if (!rec->blocked && rec->driving == 0) --c.running;
            --c.managed;
        }
        if (rec->comCount > 0) ++c.comThreadsEndedInitialised;
        c.threads.erase(rec);
        c.idleCv.notify_all();
        delete rec;
    }
};

thread_local ThreadSlot tSlot;

void tickerMain() {
    Core& c = core();
    std::unique_lock<std::mutex> l(c.m);
    for (;;) {
        if (c.simulated || c.timers.empty()) {
            c.tickerCv.wait(l);
            continue;
        }
        auto first = c.timers.begin();
        int64_t now = nowLocked();
        if (first->first.at > now) {
            // Converts clock time to steady time: with realOffset 2000 and a timer at 5000, it is
            // due 3000 ns after realBase. After waking, the loop starts over, as the queue may
            // have changed.
            auto due = c.realBase + std::chrono::nanoseconds(first->first.at - c.realOffset);
            c.tickerCv.wait_until(l, due);
            continue;
        }
        // Taken out of the queue before it runs, because the callback may add or cancel timers. It
        // runs with core().m held and must not lock it.
        auto fn = std::move(first->second);
        c.timers.erase(first);
        fn();
    }
}

void dumpThreadsLocked(const char* what) {
    Core& c = core();
    std::fprintf(stderr, "kivsim: %s gave up: %zu managed, %zu running at %lld ns\n", what, c.managed, c.running,
                 static_cast<long long>(nowLocked()));
    for (ThreadRec* t : c.threads) {
        if (!t->managed) continue;
        std::fprintf(stderr, "kivsim:   thread %s%s\n", t->blocked ? "blocked" : "running",
                     t->driving ? " (driving)" : "");
    }
}

// The calling thread stops counting while it drives the clock.
struct DriverScope {
    ThreadRec* t;
    explicit DriverScope(ThreadRec* rec) : t(rec) {
        // Just the outermost scope changes running; nested ones only raise driving.
        if (t->managed && !t->blocked && t->driving == 0) --core().running;
        ++t->driving;
    }
    ~DriverScope() {
        --t->driving;
        if (t->managed && !t->blocked && t->driving == 0) ++core().running;
    }
};

}  // namespace

ThreadRec* self() {
    // The first call on a thread locks core().m, so callers here fetch the record before taking
    // that lock.
    if (!tSlot.rec) {
        auto* rec = new ThreadRec();
        rec->id = std::this_thread::get_id();
        Core& c = core();
        std::lock_guard<std::mutex> l(c.m);
        c.threads.insert(rec);
        tSlot.rec = rec;
    }
    return tSlot.rec;
}

int64_t nowLocked() {
    Core& c = core();
    if (c.simulated) return c.simNow;
    auto d = std::chrono::steady_clock::now() - c.realBase;
    return c.realOffset + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

TimerKey addTimerLocked(int64_t at, std::function<void()> fn) {
    Core& c = core();
    // The sequence number keeps timers with the same due time distinct.
    TimerKey key{at, ++c.timerSeq};
    bool first = c.timers.empty() || key < c.timers.begin()->first;
    c.timers.emplace(key, std::move(fn));
    if (!c.simulated) {
        if (!c.tickerStarted) {
            c.tickerStarted = true;
            std::thread(tickerMain).detach();
        }
        if (first) c.tickerCv.notify_all();
    }
    return key;
}

void cancelTimerLocked(TimerKey& key) {
    // The key is reset afterwards, so cancelling twice is harmless.
    if (!key.valid()) return;
    core().timers.erase(key);
    key = TimerKey{};
}

void manageLocked(ThreadRec* t) {
    if (t->managed) return;
    Core& c = core();
    t->managed = true;
    ++c.managed;
    if (t->driving == 0) ++c.running;
    // waitForThreads may be waiting for the managed count to rise.
    c.idleCv.notify_all();
}

DWORD blockLocked(std::unique_lock<std::mutex>& lock, ThreadRec* t) {
    Core& c = core();
    manageLocked(t);
    // Cleared before the wait; the loop below then ignores spurious wakeups until wakeLocked sets
    // it.
    t->woken = false;
    t->blocked = true;
    if (t->driving == 0 && --c.running == 0) c.idleCv.notify_all();
    while (!t->woken) t->cv.wait(lock);
    return t->result;
}

void wakeLocked(ThreadRec* t, DWORD result) {
    if (!t->blocked || t->woken) return;
    Core& c = core();
    t->woken = true;
    t->blocked = false;
    t->result = result;
    // Counted by the waker, not by the woken thread. Otherwise advanceNs could see zero running
    // threads before the woken one is scheduled, and move time too early.
    if (t->driving == 0) ++c.running;
    t->cv.notify_one();
}

bool waitIdleLocked(std::unique_lock<std::mutex>& lock, size_t minManaged) {
    Core& c = core();
    auto start = std::chrono::steady_clock::now();
    auto limit = std::chrono::milliseconds(c.cfg.idleWatchdogMs);
    while (c.running > 0 || c.managed < minManaged) {
        c.idleCv.wait_for(lock, std::chrono::milliseconds(50));
        // The watchdog measures steady time even when the clock is simulated.
        if (std::chrono::steady_clock::now() - start > limit) {
            dumpThreadsLocked("waitIdle");
            return false;
        }
    }
    return true;
}

}  // namespace detail

using namespace detail;

void Clock::useSimulated(const ClockConfig& config) {
    ThreadRec* me = self();
    (void)me;
    Core& c = core();
    std::lock_guard<std::mutex> l(c.m);
    int64_t now = nowLocked();
    // Keep pending timers at their distance from now; time restarts at 0.
    std::map<TimerKey, std::function<void()>> moved;
    for (auto& e : c.timers) {
        // With now at 700, a timer due at 1000 moves to 300. An overdue one becomes negative and
        // is due at once.
        TimerKey k{e.first.at - now, e.first.seq};
        moved.emplace(k, std::move(e.second));
    }
    c.timers.swap(moved);
    c.cfg = config;
    c.simulated = true;
    c.simNow = 0;
    c.tickerCv.notify_all();
}

void Clock::useRealTime(const ClockConfig& config) {
    Core& c = core();
    std::lock_guard<std::mutex> l(c.m);
    // Read before simulated changes, since nowLocked depends on it; real time then continues from
    // this value.
    int64_t now = nowLocked();
    c.cfg = config;
    c.simulated = false;
    c.realBase = std::chrono::steady_clock::now();
    c.realOffset = now;
    if (!c.timers.empty() && !c.tickerStarted) {
        c.tickerStarted = true;
        std::thread(tickerMain).detach();
    }
    c.tickerCv.notify_all();
}

bool Clock::isSimulated() {
    std::lock_guard<std::mutex> l(core().m);
    return core().simulated;
}

const ClockConfig& Clock::config() { return core().cfg; }

int64_t Clock::nowNs() {
    std::lock_guard<std::mutex> l(core().m);
    return nowLocked();
}

int64_t Clock::nowMs() { return nowNs() / 1000000; }

// Widened before multiplying: 5000 ms is 5,000,000,000 ns, too large for 32 bits.
bool Clock::advance(uint32_t ms) { return advanceNs(static_cast<int64_t>(ms) * 1000000); }

bool Clock::advanceNs(int64_t ns) {
    ThreadRec* me = self();
    Core& c = core();
    std::unique_lock<std::mutex> l(c.m);
    if (!c.simulated) {
        l.unlock();
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
        return true;
    }
    // Declared after the lock, so its destructor restores running while the lock is still held.
    DriverScope driving(me);
    int64_t target = c.simNow + (ns > 0 ? ns : 0);
    if (!waitIdleLocked(l, 0)) return false;
    for (;;) {
        // The wait releases the lock, so another thread may have switched to real time meanwhile.
        if (!c.simulated) return true;
        auto first = c.timers.begin();
        if (first == c.timers.end() || first->first.at > target) break;
        // Time steps to each timer's due moment but does not go back for an overdue one.
        if (first->first.at > c.simNow) c.simNow = first->first.at;
        auto fn = std::move(first->second);
        c.timers.erase(first);
        fn();
        // Lets woken threads finish and add timers before the next one is chosen.
        if (!waitIdleLocked(l, 0)) return false;
    }
    if (c.simNow < target) c.simNow = target;
    return waitIdleLocked(l, 0);
}

bool Clock::waitIdle() { return waitForThreads(0); }

bool Clock::waitForThreads(size_t count) {
    ThreadRec* me = self();
    Core& c = core();
    std::unique_lock<std::mutex> l(c.m);
    // Without this, a managed caller would count as running and wait for itself.
    DriverScope driving(me);
    return waitIdleLocked(l, count);
}

size_t Clock::managedThreads() {
    std::lock_guard<std::mutex> l(core().m);
    return core().managed;
}

size_t Clock::runningThreads() {
    std::lock_guard<std::mutex> l(core().m);
    return core().running;
}

void Clock::manageThisThread() {
    ThreadRec* me = self();
    std::lock_guard<std::mutex> l(core().m);
    manageLocked(me);
}

void Clock::releaseThisThread() {
    ThreadRec* me = self();
    Core& c = core();
    std::lock_guard<std::mutex> l(c.m);
    if (!me->managed) return;
    if (!me->blocked && me->driving == 0) --c.running;
    me->managed = false;
    --c.managed;
    c.idleCv.notify_all();
}

std::vector<ThreadPriorityRecord> Clock::priorityLog() {
    std::lock_guard<std::mutex> l(core().m);
    return core().priorities;
}

void Clock::clearPriorityLog() {
    std::lock_guard<std::mutex> l(core().m);
    core().priorities.clear();
}

}  // namespace kivsim
