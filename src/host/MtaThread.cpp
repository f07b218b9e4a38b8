/*
 * Hands functions from calling threads to one worker through a mutex-guarded queue of pointers. A
 * caller queues its job, sleeps until the worker marks it done, then rethrows whatever the
 * function threw. The destructor raises the stop flag, which ends the worker's loop.
 */
#include "host/MtaThread.h"

#include <exception>
#include <system_error>

#include "host/ComScope.h"
#include "kivhost/Logger.h"

namespace KivVoice {

// Lives on the caller's stack; the queued pointer stays valid because call() returns only after
// done is set.
struct MtaThread::Job {
    const std::function<void()>* fn;
    std::exception_ptr failure;
    bool done = false;
};

MtaThread::~MtaThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (!thread_.joinable()) return;
    if (std::this_thread::get_id() == id_)
        thread_.detach();  // its last call dropped the owner: it ends once that call returns
    else
        thread_.join();
}

void MtaThread::call(const std::function<void()>& fn) {
    Job job{&fn, nullptr, false};
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (thread_.joinable() && std::this_thread::get_id() == id_) {
            lock.unlock();
            fn();
            return;
        }
        if (!thread_.joinable() && !stopping_) {
            try {
                thread_ = std::thread([this] { run(); });
                id_ = thread_.get_id();
            } catch (const std::system_error& e) {
                Logger::LogA(3, "KivVoice", "mta_thread_failed|%s", e.what());
            }
        }
        if (!thread_.joinable() || stopping_) {
            lock.unlock();
            fn();
            return;
        }
        queue_.push_back(&job);
        wake_.notify_all();
        // Callers and worker share this condition variable, so wake-ups go to all and each waiter
        // tests its own predicate.
        wake_.wait(lock, [&job] { return job.done; });
    }
    if (job.failure) std::rethrow_exception(job.failure);
}

void MtaThread::run() {
    const ComScope com;  // undone once the loop has ended and the lock is let go
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Stopping alone does not end the loop: jobs already queued still run first.
        if (queue_.empty()) break;
        Job* job = queue_.front();
        queue_.pop_front();
        lock.unlock();
        try {
            (*job->fn)();
        } catch (...) {
            job->failure = std::current_exception();
        }
        lock.lock();
        job->done = true;
        wake_.notify_all();
    }
}

}  // namespace KivVoice
