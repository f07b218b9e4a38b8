// The signal manager's shared state and the host's connect/disconnect helpers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kivhost/SignalManager2.h"

namespace {

using Framework::DeviceConnection;
using Framework::DeviceSignal;

GUID guid(uint32_t n) { return GUID{n, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}; }

// What an emission does with the connection list: calls every live, enabled slot in order.
void emitTo(DeviceSignal& signal, const GUID& payload) {
    auto snapshot = std::atomic_load(&signal.connections);
    for (auto& element : *snapshot) {
        auto connection = element.second.lock();
        if (connection && connection->enabled) connection->slot(payload);
    }
}

TEST(SignalManager, ProcessWideInstanceIsMadeOnce) {
    auto& first = SingletonT<Framework::SignalManager2>::getInstance();
    auto& second = SingletonT<Framework::SignalManager2>::getInstance();
    ASSERT_TRUE(first);
    EXPECT_EQ(&first, &second);
    std::lock_guard<std::mutex> lock(first->mutex);
    EXPECT_TRUE(first->table.empty());
}

TEST(SignalManager, ConnectDisconnectAndOrphaning) {
    std::vector<std::string> calls;
    int ownerA = 0, ownerB = 0;
    std::shared_ptr<DeviceConnection> a1, a2, b1;
    {
        DeviceSignal signal("KivBaseCaptureDeviceChanged");
        EXPECT_TRUE(signal.enabled);
        EXPECT_FALSE(signal.orphaned);
        EXPECT_EQ(signal.getName(), "KivBaseCaptureDeviceChanged");
        a1 = nsNamedSigslot::connect<void(_GUID)>(signal, &ownerA, [&](GUID g) { calls.push_back("a1:" + std::to_string(g.Data1)); });
        b1 = nsNamedSigslot::connect<void(_GUID)>(signal, &ownerB, [&](GUID g) { calls.push_back("b1:" + std::to_string(g.Data1)); });
        a2 = nsNamedSigslot::connect<void(_GUID)>(signal, &ownerA, [&](GUID g) { calls.push_back("a2:" + std::to_string(g.Data1)); });
        EXPECT_EQ(nsNamedSigslot::connectionCount(signal), 3u);

        auto before = std::atomic_load(&signal.connections);
        emitTo(signal, guid(7));
        EXPECT_EQ(calls, (std::vector<std::string>{"a1:7", "b1:7", "a2:7"}));

        calls.clear();
        b1->enabled = false;
        emitTo(signal, guid(8));
        EXPECT_EQ(calls, (std::vector<std::string>{"a1:8", "a2:8"}));
        b1->enabled = true;

        nsNamedSigslot::disconnect(signal, static_cast<void*>(&ownerA));
        EXPECT_EQ(nsNamedSigslot::connectionCount(signal), 1u);
        EXPECT_EQ(before->size(), 3u) << "a snapshot taken before is never changed";
        calls.clear();
        emitTo(signal, guid(9));
        EXPECT_EQ(calls, (std::vector<std::string>{"b1:9"}));

        nsNamedSigslot::disconnect(signal, b1);
        EXPECT_EQ(nsNamedSigslot::connectionCount(signal), 0u);

        // A connection kept by the host while the signal goes is marked orphaned.
        b1 = nsNamedSigslot::connect<void(_GUID)>(signal, &ownerB, [](GUID) {});
    }
    EXPECT_TRUE(b1->orphaned);
    EXPECT_FALSE(a1->orphaned) << "already disconnected";
}

TEST(SignalManager, ConcurrentConnectsAreNotLost) {
    DeviceSignal signal("concurrent");
    std::vector<std::shared_ptr<DeviceConnection>> kept[8];
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                kept[t].push_back(nsNamedSigslot::connect<void(_GUID)>(signal, &kept[t], [](GUID) {}));
                emitTo(signal, guid(1));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(nsNamedSigslot::connectionCount(signal), 800u);
}

TEST(SignalManager, EntryLayoutHoldsAPendingSignal) {
    Framework::SignalEntry entry;
    auto* signal = new DeviceSignal("pending");
    entry.signal = signal;
    entry.pending = decltype(entry.pending)(signal, [](nsNamedSigslot::SignalBase* base) {
        delete static_cast<DeviceSignal*>(base);
    });
    EXPECT_TRUE(entry.shared.expired());
    EXPECT_EQ(static_cast<DeviceSignal*>(entry.pending.get()), signal);
    // Destroying the entry frees the pending signal (no leak under the sanitizers).
}

}  // namespace
