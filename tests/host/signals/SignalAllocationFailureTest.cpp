// Allocation failures inside a signal lookup, injected at every allocation in
// turn: the error reaches the caller, the manager's mutex is free afterwards
// (the failed lookup does not try to remove the signal under it), and the
// table keeps either nothing or a signal still waiting to be handed out,
// which the next lookup hands out; nothing leaks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "SignalTestSupport.h"

namespace {
thread_local long t_failAt = 0;  // 0: never
thread_local long t_seen = 0;

void arm(long n) {
    t_seen = 0;
    t_failAt = n;
}
void disarm() { t_failAt = 0; }
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (t_failAt > 0 && ++t_seen == t_failAt) throw std::bad_alloc();
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace sigtest;

TEST(SignalAllocationFailure, EveryAllocationOfALookupMayFail) {
    const std::string name = "test.alloc";
    manager();  // the manager itself is made outside the injection
    int failures = 0;
    for (long n = 1;; ++n) {
        std::shared_ptr<DeviceSignal> signal;
        arm(n);
        try {
            signal = manager().getSignal(name);
        } catch (const std::bad_alloc&) {
            disarm();
            SCOPED_TRACE(n);
            ++failures;
            ASSERT_TRUE(managerMutexIsFree());
            EntryView view = entryOf(name);
            if (view.present) {
                EXPECT_TRUE(view.pending) << "a signal not handed out stays with its entry";
                auto handed = manager().getSignal(name);
                ASSERT_TRUE(handed);
                EXPECT_EQ(handed.get(), view.signal);
                handed.reset();
            }
            EXPECT_FALSE(entryOf(name).present);
            continue;
        }
        disarm();
        ASSERT_TRUE(signal);
        EXPECT_EQ(signal->getName(), name);
        signal.reset();
        EXPECT_FALSE(entryOf(name).present);
        break;
    }
    EXPECT_GE(failures, 3) << "the signal, its list and its shared reference are each allocated";
}

}  // namespace
