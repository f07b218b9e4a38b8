#include "kivhost/TaskPool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kivhost/Logger.h"

namespace KivTaskManager {
namespace {

enum State : int { kQueued = 0, kRunning = 1, kDone = 2, kWithdrawn = 3 };

struct Record {
    CallbackStruct_t task;
    CallbackStruct_t completion;
    std::atomic<int> state{kQueued};
};

// The name of the pool thread the calling thread is (or stands in for, while
// a test steps a queue by hand).
thread_local const std::string* t_poolThread = nullptr;

void runRecord(Record& record, const std::string& name) {
    const std::string* previous = t_poolThread;
    t_poolThread = &name;
    try {
        if (record.task.callback) record.task.callback();
        if (record.completion.callback) record.completion.callback();
    } catch (const std::exception& e) {
        Logger::LogA(3, "TaskPool", "task on %s ended with an exception: %s", name.c_str(), e.what());
    } catch (...) {
        Logger::LogA(3, "TaskPool", "task on %s ended with an exception", name.c_str());
    }
    t_poolThread = previous;
    record.state.store(kDone);
    // The bound values go now, not when the last handle goes.
    record.task = CallbackStruct_t();
    record.completion = CallbackStruct_t();
}

}  // namespace

struct TaskPool::Impl {
    struct Lane {
        std::string name;
        std::deque<std::shared_ptr<Record>> queue;
        bool started = false;
        int busy = 0;
        std::condition_variable wake;
        std::condition_variable idle;
    };

    mutable std::mutex mutex;
    bool manual = false;
    std::map<std::string, std::unique_ptr<Lane>> lanes;

    Lane& lane(const std::string& name) {
        auto& slot = lanes[name];
        if (!slot) {
            slot.reset(new Lane());
            slot->name = name;
        }
        return *slot;
    }

    void startThread(Lane& l) {
        if (l.started) return;
        l.started = true;
        std::thread([this, &l] { worker(l); }).detach();
    }

    void worker(Lane& l) {
        const std::string& name = l.name;
        t_poolThread = &name;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            l.wake.wait(lock, [&] { return !manual && !l.queue.empty(); });
            std::shared_ptr<Record> record = std::move(l.queue.front());
            l.queue.pop_front();
            ++l.busy;
            lock.unlock();
            int expected = kQueued;
            if (record->state.compare_exchange_strong(expected, kRunning)) runRecord(*record, name);
            record.reset();
            lock.lock();
            --l.busy;
            if (l.queue.empty() && l.busy == 0) l.idle.notify_all();
        }
    }
};

namespace {

// What a handle owns: releasing it withdraws a task that has not started.
struct Withdrawal {
    std::shared_ptr<Record> record;
    ~Withdrawal() {
        int expected = kQueued;
        if (record->state.compare_exchange_strong(expected, kWithdrawn)) {
            record->task = CallbackStruct_t();
            record->completion = CallbackStruct_t();
        }
    }
};

}  // namespace

TaskPool::TaskPool() : impl_(new Impl()) {}

TaskPool::~TaskPool() { delete impl_; }

boost::shared_ptr<TaskPool> TaskPool::getInstance() {
    static boost::shared_ptr<TaskPool>* pool =
        new boost::shared_ptr<TaskPool>(new TaskPool(), [](TaskPool*) {});  // lives for the whole process
    return *pool;
}

bool TaskPool::IsInThread(const std::string& threadName) const {
    return t_poolThread && *t_poolThread == threadName;
}

boost::shared_ptr<void> TaskPool::Run(CallbackStruct_t task, bool, std::string threadName,
                                      CallbackStruct_t completion, bool) {
    auto record = std::make_shared<Record>();
    record->task = std::move(task);
    record->completion = std::move(completion);
    boost::shared_ptr<void> handle(new Withdrawal{record});
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl::Lane& l = impl_->lane(threadName);
    l.queue.push_back(std::move(record));
    if (!impl_->manual) impl_->startThread(l);
    l.wake.notify_one();
    return handle;
}

void TaskPool::setManualStep(bool manual) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->manual = manual;
    if (!manual) {
        for (auto& entry : impl_->lanes) {
            Impl::Lane& l = *entry.second;
            if (!l.queue.empty()) impl_->startThread(l);
            l.wake.notify_all();
        }
    }
}

size_t TaskPool::runPending(const std::string& threadName, size_t limit) {
    size_t ran = 0;
    while (ran < limit) {
        std::shared_ptr<Record> record;
        {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            Impl::Lane& l = impl_->lane(threadName);
            if (l.queue.empty()) break;
            record = std::move(l.queue.front());
            l.queue.pop_front();
            ++l.busy;
        }
        int expected = kQueued;
        if (record->state.compare_exchange_strong(expected, kRunning)) {
            runRecord(*record, threadName);
            ++ran;
        }
        record.reset();
        std::lock_guard<std::mutex> lock(impl_->mutex);
        Impl::Lane& l = impl_->lane(threadName);
        --l.busy;
        if (l.queue.empty() && l.busy == 0) l.idle.notify_all();
    }
    return ran;
}

size_t TaskPool::pendingCount(const std::string& threadName) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->lanes.find(threadName);
    if (it == impl_->lanes.end()) return 0;
    size_t n = 0;
    for (const auto& r : it->second->queue)
        if (r->state.load() == kQueued) ++n;
    return n;
}

void TaskPool::waitIdle(const std::string& threadName) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    if (impl_->manual) return;
    Impl::Lane& l = impl_->lane(threadName);
    l.idle.wait(lock, [&] { return impl_->manual || (l.queue.empty() && l.busy == 0); });
}

}  // namespace KivTaskManager
