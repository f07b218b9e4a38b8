// Named signals used from several threads at once: emissions while slots
// connect and disconnect, and lookups while a signal's last reference goes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "SignalTestSupport.h"
#include "host/NamedSignals.h"

namespace {

using namespace sigtest;

// Plain std::threads drive the process-wide manager under one fixed name, and the results are
// judged after the join from atomic counters. The emission test holds its signal throughout, so
// emitters and connectors meet on the same object. The lookup test holds no reference outside its
// loops, so the table entry may go and be made anew between rounds. Both end by requiring that the
// entry has gone.
TEST(NamedSignalThreads, EmissionsWhileOtherThreadsConnectAndDisconnect) {
    const std::string name = "test.threads.emit";
    auto signal = manager().getSignal(name);
    std::atomic<long> permanentCalls{0};
    std::atomic<long> transientCalls{0};
    std::atomic<bool> badPayload{false};
    int owner = 0;
    auto permanent = nsNamedSigslot::connect<void(_GUID)>(*signal, &owner, [&](_GUID g) {
        // The last byte of guid(n) follows from n, so rebuilding the value from Data1 exposes a
        // mixed payload: guid(300) must end in 0x2C.
        if (!(g == guid(g.Data1))) badPayload = true;
        ++permanentCalls;
    });

    constexpr int kEmitters = 2, kConnectors = 4, kEmissions = 2000, kRounds = 300;
    std::vector<std::thread> threads;
    for (int e = 0; e < kEmitters; ++e) {
        threads.emplace_back([&, e] {
            for (int i = 0; i < kEmissions; ++i) {
                // Odd rounds use the free function, even ones the manager. The numbers of the two
                // emitters don't overlap: emitter 1 sends 2000 to 3999.
                if (i % 2) KivVoice::emitNamedSignal(name, guid(e * kEmissions + i));
                else manager().emit(guid(e * kEmissions + i), name);
            }
        });
    }
    for (int t = 0; t < kConnectors; ++t) {
        threads.emplace_back([&] {
            int mine = 0;
            for (int i = 0; i < kRounds; ++i) {
                auto found = manager().getSignal(name);
                auto connection = nsNamedSigslot::connect<void(_GUID)>(*found, &mine, [&](_GUID) { ++transientCalls; });
                if (i % 3 == 0) connection->enabled = false;
                // The owner address is a local of this thread, so disconnecting by owner can't
                // take off another thread's connection or the permanent one. Disabled connections
                // go both ways: round 0 by handle, round 3 by owner.
                if (i % 2) nsNamedSigslot::disconnect(*found, static_cast<void*>(&mine));
                else nsNamedSigslot::disconnect(*found, connection);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    // 2 emitters times 2000 emissions make 4000. The transient count depends on timing and is not
    // compared.
    EXPECT_EQ(permanentCalls.load(), long(kEmitters) * kEmissions) << "no emission lost a connection it should reach";
    EXPECT_FALSE(badPayload);
    EXPECT_EQ(nsNamedSigslot::connectionCount(*signal), 1u);
    // The threads' references ended with the join, so this is the last one. The connection handle
    // outlives the signal and reports it.
    signal.reset();
    EXPECT_FALSE(entryOf(name).present);
    EXPECT_TRUE(permanent->orphaned);
}

// Lookups racing with the drop of a signal's last reference always get a
// signal, and the table ends up without the name once everybody let go.
TEST(NamedSignalThreads, LookupsWhileTheLastReferenceGoes) {
    const std::string name = "test.threads.lookup";
    constexpr int kThreads = 6, kRounds = 3000;
    std::atomic<long> empty{0};
    std::atomic<long> reached{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto signal = manager().getSignal(name);
                if (!signal) {
                    ++empty;
                    continue;
                }
                if (t == 0) {
                    auto connection = nsNamedSigslot::connect<void(_GUID)>(*signal, &reached, [&](_GUID) { ++reached; });
                    // The signal is still held here, so the name leads to the one just connected.
                    manager().emit(guid(i), name);
                } else {
                    manager().emit(guid(i), name);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(empty.load(), 0);
    // A lower bound: a signal that another thread keeps alive over several rounds may carry more
    // than one of these connections.
    EXPECT_GE(reached.load(), kRounds) << "each round's own emission reached its connection";
    EXPECT_FALSE(entryOf(name).present);
    EXPECT_TRUE(managerMutexIsFree());
}

}  // namespace
