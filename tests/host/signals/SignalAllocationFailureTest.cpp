// Allocation failures inside a signal lookup, injected at every allocation in
// turn: the error reaches the caller, the manager's mutex is free afterwards
// (the failed lookup does not try to remove the signal under it), and the
// table keeps either nothing or a signal still waiting to be handed out,
// which the next lookup hands out; nothing leaks.
#include <gtest/gtest.h>

#include <new>

#include "common/AllocationFailure.h"
#include "SignalTestSupport.h"

using kivtest::arm;
using kivtest::disarm;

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
