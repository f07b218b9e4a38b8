// The system threads of Core Audio notifications: one queue, delivered in
// order on a thread of its own, or, in the crossing mode, by several threads
// that take queued notifications in any order and may run them at once;
// registrations can be retired while a notification runs.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include "coreaudio_internal.h"
#include "kivsim/coreaudio.h"

namespace kivsim {
namespace detail {

namespace {

const int kCrossingThreads = 4;

struct Item {
    std::shared_ptr<SinkRegistration> reg;
    std::function<void()> fn;
};

// The sink whose notification the calling thread delivers (null: none).
thread_local IUnknown* tDelivering = nullptr;
thread_local const SinkRegistration* tDeliveringReg = nullptr;
thread_local bool tOnHub = false;

bool crossingFromEnvironment() {
    const char* v = std::getenv("KIVSIM_CROSSING_NOTIFICATIONS");
    return v && *v && std::strcmp(v, "0") != 0;
}

struct Hub {
    std::mutex m;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Item> queue;
    bool started = false;
    bool held = false;
    bool crossing = crossingFromEnvironment();
    int busy = 0;
    size_t registered = 0;
    std::minstd_rand pick{12345};

    void start() {
        if (started) return;
        started = true;
        for (int i = 0; i < kCrossingThreads; ++i) std::thread([this, i] { run(i); }).detach();
    }

    // Thread 0 alone delivers in order; in the crossing mode every thread
    // takes any queued notification.
    bool mayTake(int index) const { return !held && !queue.empty() && (index == 0 || crossing); }

    void run(int index) {
        {
            // A system thread of the audio service: in the multithreaded apartment.
            ThreadRec* me = self();
            std::lock_guard<std::mutex> l(core().m);
            me->comCount = 1;
            me->comModel = COINIT_MULTITHREADED;
        }
        tOnHub = true;
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            wake.wait(l, [&] { return mayTake(index); });
            size_t at = 0;
            if (crossing && queue.size() > 1) at = static_cast<size_t>(pick() % queue.size());
            Item item = std::move(queue[at]);
            queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(at));
            const bool deliver = item.reg->active;
            if (deliver) ++item.reg->running;
            ++busy;
            l.unlock();
            if (deliver) {
                tDelivering = item.reg->sink;
                tDeliveringReg = item.reg.get();
                item.fn();
                tDelivering = nullptr;
                tDeliveringReg = nullptr;
            }
            item.fn = nullptr;  // bound objects go before the count drops
            l.lock();
            if (deliver) --item.reg->running;
            --busy;
            idle.notify_all();
        }
    }
};

Hub& hub() {
    static Hub* h = new Hub();  // its threads may outlive static destructors
    return *h;
}

std::atomic<uint64_t> g_unregisterInsideOwnCallback{0};
std::atomic<uint64_t> g_callbackRuleViolations{0};



}  // namespace

SinkList& endpointClientsLocked() {
    static auto* list = new SinkList();
    return *list;
}

bool refuseUnregisterInsideOwnCallback(IUnknown* sink, const char* call) {
    if (!sink || tDelivering != sink) return false;
    ++g_unregisterInsideOwnCallback;
    std::fprintf(stderr, "kivsim: %s from inside a notification to the same sink (deadlocks on Windows)\n", call);
    return true;
}

void reportCallbackRuleViolation(const char* call, const char* rule) {
    ++g_callbackRuleViolations;
    std::fprintf(stderr, "kivsim: %s %s (forbidden on Windows)\n", call, rule);
}

bool refuseRegistrationInsideNotification(SinkKind kind, const char* call) {
    if (!tDeliveringReg) return false;
    if (tDeliveringReg->kind == SinkKind::EndpointClient && kind == SinkKind::EndpointClient) {
        reportCallbackRuleViolation(call, "inside an IMMNotificationClient method");
        return true;
    }
    if (tDeliveringReg->kind == SinkKind::SessionNotification) {
        reportCallbackRuleViolation(call, "inside an IAudioSessionNotification callback");
        return true;
    }
    return false;
}

bool sessionSinkOutsideMtaLocked(const ThreadRec* me, const char* call) {
    if (me->comCount > 0 && me->comModel == COINIT_MULTITHREADED) return false;
    reportCallbackRuleViolation(call, "outside the multithreaded apartment: its session notifications never arrive");
    return true;
}

std::shared_ptr<SinkRegistration> registerSink(IUnknown* sink, SinkKind kind) {
    sink->AddRef();
    auto reg = std::make_shared<SinkRegistration>();
    reg->sink = sink;
    reg->kind = kind;
    Hub& h = hub();
    std::lock_guard<std::mutex> l(h.m);
    ++h.registered;
    return reg;
}

void postNotification(const std::shared_ptr<SinkRegistration>& reg, std::function<void()> fn) {
    Hub& h = hub();
    std::lock_guard<std::mutex> l(h.m);
    if (!reg->active) return;
    h.queue.push_back(Item{reg, std::move(fn)});
    h.start();
    h.wake.notify_all();  // in order, only thread 0 takes it
}

void deliverNow(const std::shared_ptr<SinkRegistration>& reg, std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    postNotification(reg, [fn, done] {
        fn();
        done->store(true);
    });
    Hub& h = hub();
    std::unique_lock<std::mutex> l(h.m);
    if (tOnHub) return;
    // The flag is set before the delivering thread takes the lock to signal idle.
    h.idle.wait(l, [&] { return done->load() || h.held || !reg->active; });
}

void postToAll(const SinkList& list, const std::function<void(IUnknown*)>& fn) {
    for (const auto& reg : list) {
        IUnknown* sink = reg->sink;
        postNotification(reg, [fn, sink] { fn(sink); });
    }
}

void retireSink(const std::shared_ptr<SinkRegistration>& reg) {
    Hub& h = hub();
    {
        std::unique_lock<std::mutex> l(h.m);
        reg->active = false;
        // Waits for a notification to the sink that runs on another thread.
        if (tDelivering != reg->sink) h.idle.wait(l, [&] { return reg->running == 0; });
        --h.registered;
    }
    reg->sink->Release();
}

std::shared_ptr<SinkRegistration> takeSink(SinkList& list, IUnknown* sink) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if ((*it)->sink == sink) {
            std::shared_ptr<SinkRegistration> reg = *it;
            list.erase(it);
            return reg;
        }
    return nullptr;
}

}  // namespace detail

using namespace detail;

bool CoreAudio::drainNotifications() {
    Hub& h = hub();
    std::unique_lock<std::mutex> l(h.m);
    if (h.held) return false;
    if (tOnHub) return false;
    h.idle.wait(l, [&] { return h.queue.empty() && h.busy == 0; });
    return true;
}

void CoreAudio::holdNotifications(bool hold) {
    Hub& h = hub();
    std::lock_guard<std::mutex> l(h.m);
    h.held = hold;
    if (!hold) h.wake.notify_all();
}

void CoreAudio::setCrossingNotifications(bool crossing) {
    Hub& h = hub();
    std::lock_guard<std::mutex> l(h.m);
    h.crossing = crossing;
    h.wake.notify_all();
}

bool CoreAudio::crossingNotifications() {
    Hub& h = hub();
    std::lock_guard<std::mutex> l(h.m);
    return h.crossing;
}

uint64_t CoreAudio::unregistrationsInsideOwnCallback() { return g_unregisterInsideOwnCallback.load(); }

uint64_t CoreAudio::callbackRuleViolations() { return g_callbackRuleViolations.load(); }

size_t CoreAudio::registeredSinks() {
    Hub& h = hub();
    std::lock_guard<std::mutex> l(h.m);
    return h.registered;
}

}  // namespace kivsim
