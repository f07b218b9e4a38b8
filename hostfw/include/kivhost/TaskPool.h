// The host's task pool: one thread per thread name, started on first use.
// A task handed to Run runs on the thread of its name, then its completion.
// The handle Run returns is the only means to withdraw a task: releasing its
// last copy before the task has started drops the task and its completion; a
// task that has started runs to its end and its completion runs too.
//
// Manual-step mode (tests): no thread of the pool runs anything; the test
// runs the queued tasks of a name on its own thread with runPending, during
// which IsInThread(name) answers true.
#pragma once

#include <cstddef>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "kivhost/Export.h"

namespace KivTaskManager {

struct CallbackStruct_t {
    boost::function<void()> callback;
    std::string text;
};

class KIVHOST_API TaskPool {
public:
    // The process-wide pool (never destroyed).
    static boost::shared_ptr<TaskPool> getInstance();

    // Whether the calling thread is the pool's thread of that name.
    bool IsInThread(const std::string& threadName) const;

    // Queues `task` on the thread of that name; `completion` runs after it on
    // the same thread. The two flags are accepted for the host's signature and
    // change nothing here.
    boost::shared_ptr<void> Run(CallbackStruct_t task, bool flag, std::string threadName,
                                CallbackStruct_t completion, bool flag2);

    // ---- control for tests -------------------------------------------------
    void setManualStep(bool manual);
    // Runs queued tasks of that name on the calling thread, at most `limit`
    // (withdrawn ones are skipped without counting); returns how many ran.
    size_t runPending(const std::string& threadName, size_t limit = static_cast<size_t>(-1));
    // Tasks of that name queued and not withdrawn.
    size_t pendingCount(const std::string& threadName) const;
    // Blocks until every task queued on that thread so far has run or been
    // withdrawn (not in manual-step mode, where it returns at once).
    void waitIdle(const std::string& threadName);

    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    ~TaskPool();

private:
    TaskPool();
    struct Impl;
    Impl* impl_;
};

}  // namespace KivTaskManager
