// The system thread of Core Audio notifications: one queue, delivered in
// order on a thread of its own, with registrations that can be retired while
// a notification runs.
#include <condition_variable>
#include <deque>
#include <thread>

#include "coreaudio_internal.h"
#include "kivsim/coreaudio.h"

namespace kivsim {
namespace detail {

namespace {

struct Item {
    std::shared_ptr<SinkRegistration> reg;
    std::function<void()> fn;
};

struct Hub {
    std::mutex m;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Item> queue;
    bool started = false;
    bool held = false;
    int busy = 0;
    size_t registered = 0;
    std::thread::id thread;

    void start() {
        if (started) return;
        started = true;
        std::thread([this] { run(); }).detach();
    }

    void run() {
        std::unique_lock<std::mutex> l(m);
        thread = std::this_thread::get_id();
        for (;;) {
            wake.wait(l, [&] { return !held && !queue.empty(); });
            Item item = std::move(queue.front());
            queue.pop_front();
            const bool deliver = item.reg->active;
            if (deliver) ++item.reg->running;
            ++busy;
            l.unlock();
            if (deliver) item.fn();
            item.fn = nullptr;  // bound objects go before the count drops
            l.lock();
            if (deliver) --item.reg->running;
            --busy;
            idle.notify_all();
        }
    }
};

Hub& hub() {
    static Hub* h = new Hub();  // its thread may outlive static destructors
    return *h;
}

}  // namespace

SinkList& endpointClientsLocked() {
    static auto* list = new SinkList();
    return *list;
}

std::shared_ptr<SinkRegistration> registerSink(IUnknown* sink) {
    sink->AddRef();
    auto reg = std::make_shared<SinkRegistration>();
    reg->sink = sink;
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
    h.wake.notify_one();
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
        if (std::this_thread::get_id() != h.thread) h.idle.wait(l, [&] { return reg->running == 0; });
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
    if (std::this_thread::get_id() == h.thread) return false;
    h.idle.wait(l, [&] { return h.queue.empty() && h.busy == 0; });
    return true;
}

void CoreAudio::holdNotifications(bool hold) {
    Hub& h = hub();
    std::lock_guard<std::mutex> l(h.m);
    h.held = hold;
    if (!hold) h.wake.notify_all();
}

size_t CoreAudio::registeredSinks() {
    Hub& h = hub();
    std::lock_guard<std::mutex> l(h.m);
    return h.registered;
}

}  // namespace kivsim
