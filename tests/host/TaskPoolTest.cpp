// The host task pool: named threads, completions, withdrawal by handle.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "kivhost/TaskPool.h"

namespace {

using KivTaskManager::CallbackStruct_t;
using KivTaskManager::TaskPool;

// Drives one shared pool by queuing lambdas, wrapped by this helper with an empty string as second
// member, and holding the handles that Run returns. A test then either waits for the named thread
// through a promise and waitIdle, or switches to manual stepping and drains the queue with
// runPending. Because the pool outlives each test, every test uses its own thread name and the
// fixture undoes manual mode. The lambdas capture locals by reference, so the tests wait for the
// work to finish before those locals go out of scope.
CallbackStruct_t task(std::function<void()> f) { return CallbackStruct_t{boost::function<void()>(f), ""}; }

class TaskPoolTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so a test that stops early can't leave the shared pool in
    // manual mode, where later tests would wait for tasks that nobody steps.
    void TearDown() override { pool->setManualStep(false); }
    boost::shared_ptr<TaskPool> pool = TaskPool::getInstance();
};

TEST_F(TaskPoolTest, TaskRunsOnItsNamedThreadThenItsCompletion) {
    const std::string name = "KIV_THREADNAME_VOICE_CALLBACK";
    EXPECT_FALSE(pool->IsInThread(name));
    EXPECT_EQ(pool.get(), TaskPool::getInstance().get());

    std::promise<void> done;
    std::thread::id taskThread, completionThread;
    // Both flags start at the opposite of the expected value, so a task that never set them would
    // fail the checks.
    bool inNamed = false, inOther = true;
    std::vector<std::string> order;
    auto handle = pool->Run(
        task([&] {
            taskThread = std::this_thread::get_id();
            inNamed = pool->IsInThread(name);
            inOther = pool->IsInThread("KIV_THREADNAME_TIMER");
            order.push_back("task");
        }),
        true, name,
        task([&] {
            completionThread = std::this_thread::get_id();
            order.push_back("completion");
            // Comes last in the completion, so the waiting test sees all earlier writes to the
            // ids, flags and order without a lock.
            done.set_value();
        }),
        false);
    ASSERT_TRUE(handle);
    done.get_future().wait();
    // The promise is set inside the completion, which may still be returning; this waits until the
    // pool is done with it.
    pool->waitIdle(name);
    EXPECT_NE(taskThread, std::this_thread::get_id());
    EXPECT_EQ(taskThread, completionThread);
    EXPECT_TRUE(inNamed);
    EXPECT_FALSE(inOther);
    EXPECT_EQ(order, (std::vector<std::string>{"task", "completion"}));

    // Every task of one name runs on the same thread, in the order queued.
    std::mutex m;
    std::vector<int> seen;
    std::vector<std::thread::id> threads;
    // The handles are kept because dropping one would withdraw a task that has not started, and
    // fewer than twenty would run.
    std::vector<boost::shared_ptr<void>> handles;
    for (int i = 0; i < 20; ++i)
        handles.push_back(pool->Run(task([&, i] {
                                        // Keeps the two vectors intact even if tasks ran on
                                        // several threads, so that such a failure shows up in the
                                        // checks below.
                                        std::lock_guard<std::mutex> lock(m);
                                        seen.push_back(i);
                                        threads.push_back(std::this_thread::get_id());
                                    }),
                                    true, name, CallbackStruct_t(), false));
    pool->waitIdle(name);
    // Stops here on a wrong count, since the loop below indexes both vectors up to 19.
    ASSERT_EQ(seen.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(seen[i], i);
        // Compares with the thread of the first task, so the named thread must also survive being
        // idle in between.
        EXPECT_EQ(threads[i], taskThread);
    }
}

TEST_F(TaskPoolTest, ReleasedHandleWithdrawsATaskNotStarted) {
    const std::string name = "withdraw";
    // Nothing starts until runPending, so both tasks are certain to be still queued when the
    // handle is released.
    pool->setManualStep(true);
    // The kept task adds 1 and the dropped one 10, so a final 1 means only the kept one ran; 11
    // would mean both did.
    int ran = 0, completed = 0;
    auto keep = pool->Run(task([&] { ++ran; }), true, name, task([&] { ++completed; }), false);
    auto drop = pool->Run(task([&] { ran += 10; }), true, name, task([&] { completed += 10; }), false);
    auto dropCopy = drop;
    EXPECT_EQ(pool->pendingCount(name), 2u);
    drop.reset();
    EXPECT_EQ(pool->pendingCount(name), 2u) << "a copy of the handle still holds the task";
    dropCopy.reset();
    EXPECT_EQ(pool->pendingCount(name), 1u);
    EXPECT_EQ(pool->runPending(name), 1u);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(completed, 1);
    // The kept handle is still alive here, so the count covers tasks waiting to start, not handles
    // held.
    EXPECT_EQ(pool->pendingCount(name), 0u);
}

TEST_F(TaskPoolTest, HandleReleasedWhileRunningLetsTheTaskFinish) {
    const std::string name = "release-while-running";
    pool->setManualStep(true);
    // Declared before Run so that the task can reset it by reference. Manual stepping ensures the
    // assignment is finished before the task touches it.
    boost::shared_ptr<void> handle;
    int completed = 0;
    bool inThreadDuringStep = false;
    handle = pool->Run(task([&] {
                           inThreadDuringStep = pool->IsInThread(name);
                           handle.reset();  // the task's owner lets go while it runs
                       }),
                       true, name, task([&] { ++completed; }), false);
    EXPECT_EQ(pool->runPending(name), 1u);
    EXPECT_TRUE(inThreadDuringStep) << "a stepped task sees itself on its named thread";
    EXPECT_FALSE(pool->IsInThread(name));
    // Letting go of the handle cancels only a task that has not started; once running, it still
    // gets its completion.
    EXPECT_EQ(completed, 1);
}

TEST_F(TaskPoolTest, ManualStepQueuesUntilSwitchedBack) {
    const std::string name = "manual-then-auto";
    pool->setManualStep(true);
    std::promise<std::thread::id> ranOn;
    auto handle = pool->Run(task([&] { ranOn.set_value(std::this_thread::get_id()); }), true, name,
                            CallbackStruct_t(), false);
    EXPECT_EQ(pool->pendingCount(name), 1u);
    pool->setManualStep(false);
    // Blocks until the task queued in manual mode has run, so switching back must also start work
    // that was already waiting.
    std::thread::id id = ranOn.get_future().get();
    EXPECT_NE(id, std::this_thread::get_id());
    pool->waitIdle(name);
    EXPECT_EQ(pool->pendingCount(name), 0u);
}

TEST_F(TaskPoolTest, ManyThreadsHandingOffAtOnce) {
    const std::string name = "many";
    std::atomic<int> ran{0}, completed{0};
    std::mutex handlesMutex;
    std::vector<boost::shared_ptr<void>> handles;
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto h = pool->Run(task([&] { ++ran; }), true, name, task([&] { ++completed; }), false);
                // For each sender exactly 25 of its 50 values of i match, so 8 * 25 = 200 handles
                // are kept out of 400 tasks, which gives the bounds below.
                if ((i + t) % 2 == 0) {
                    std::lock_guard<std::mutex> lock(handlesMutex);
                    handles.push_back(h);
                }
                // Odd ones are dropped at once: withdrawn unless already started.
            }
        });
    }
    // Joining first means nothing more can be queued once waitIdle returns.
    for (auto& s : senders) s.join();
    pool->waitIdle(name);
    // A withdrawn task takes its completion with it, so the two counters agree however many were
    // dropped in time.
    EXPECT_EQ(ran.load(), completed.load());
    EXPECT_GE(ran.load(), 200) << "every task whose handle is kept runs";
    EXPECT_LE(ran.load(), 400);
}

TEST_F(TaskPoolTest, ThrowingTaskDoesNotStopItsThread) {
    const std::string name = "throws";
    // The handle stays in scope to the end, so the throwing task can't be withdrawn before it
    // runs.
    auto bad = pool->Run(task([] { throw std::runtime_error("task failed"); }), true, name, CallbackStruct_t(),
                         false);
    std::promise<void> after;
    // Uses the same thread name, so the promise is fulfilled only if that thread outlived the
    // exception.
    auto good = pool->Run(task([&] { after.set_value(); }), true, name, CallbackStruct_t(), false);
    after.get_future().wait();
    pool->waitIdle(name);
}

}  // namespace
