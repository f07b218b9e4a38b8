// Named signals in the process-wide manager: lookup, emission by name to the
// connected slots, removal when the last reference goes, orphaned signals,
// and slots that call back into the layer while an emission runs.
#include <gtest/gtest.h>

#include "SignalTestSupport.h"
#include "host/NamedSignals.h"

namespace {

using namespace sigtest;
using Strings = std::vector<std::string>;

// Three connections a (owner A), b (owner B), c (owner A) on one signal.
struct ConnectedSignal {
    // Declared first and so destroyed last, after the signal and the connections whose slots write
    // into it.
    Recorder recorder;
    // Only the addresses matter: they are the owner keys given to connect, and a and c share one.
    int ownerA = 0, ownerB = 0;
    // The struct's only reference to the signal, so the table entry goes when the struct does.
    std::shared_ptr<DeviceSignal> signal;
    // The signal does not keep these alive: resetting one is enough to stop its slot. d stays
    // empty unless a case fills it.
    std::shared_ptr<DeviceConnection> a, b, c, d;

    explicit ConnectedSignal(const std::string& name) : signal(manager().getSignal(name)) {
        // The order of these three calls is the order in which the slots are later called.
        a = nsNamedSigslot::connect<void(_GUID)>(*signal, &ownerA, recorder.slot("a"));
        b = nsNamedSigslot::connect<void(_GUID)>(*signal, &ownerB, recorder.slot("b"));
        c = nsNamedSigslot::connect<void(_GUID)>(*signal, &ownerA, recorder.slot("c"));
    }
};

TEST(NamedSignal, EmissionByNameReachesLiveEnabledSlotsInConnectionOrder) {
    struct Case {
        const char* what;
        // Applied after a, b and c are connected and before the first emission.
        std::function<void(ConnectedSignal&)> change;
        Strings expected;
    };
    // Expected entries read slot:payload. Disconnecting by the key of owner A removes both a and
    // c, leaving b:7, while passing the connection c removes only that one and leaves a:7 and b:7.
    const Case cases[] = {
        {"all connected", [](ConnectedSignal&) {}, {"a:7", "b:7", "c:7"}},
        {"one connection disabled", [](ConnectedSignal& s) { s.b->enabled = false; }, {"a:7", "c:7"}},
        {"connection re-enabled", [](ConnectedSignal& s) { s.b->enabled = false; s.b->enabled = true; },
         {"a:7", "b:7", "c:7"}},
        {"signal disabled", [](ConnectedSignal& s) { s.signal->enabled = false; }, {}},
        {"owner let its connection go", [](ConnectedSignal& s) { s.b.reset(); }, {"a:7", "c:7"}},
        {"owner key disconnected", [](ConnectedSignal& s) { nsNamedSigslot::disconnect(*s.signal, static_cast<void*>(&s.ownerA)); },
         {"b:7"}},
        {"one connection disconnected", [](ConnectedSignal& s) { nsNamedSigslot::disconnect(*s.signal, s.c); },
         {"a:7", "b:7"}},
        {"later connection goes last",
         [](ConnectedSignal& s) { s.d = nsNamedSigslot::connect<void(_GUID)>(*s.signal, &s.ownerB, s.recorder.slot("d")); },
         {"a:7", "b:7", "c:7", "d:7"}},
        {"connection without a slot is skipped",
         [](ConnectedSignal& s) { s.d = nsNamedSigslot::connect<void(_GUID)>(*s.signal, &s.ownerB, std::function<void(_GUID)>()); },
         {"a:7", "b:7", "c:7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Built anew for each case under the same name. The inner scope destroys it before the
            // entry is checked, so no connection or disabled flag carries over to the next case.
            ConnectedSignal s("test.emission");
            c.change(s);
            manager().emit(guid(7), "test.emission");
            EXPECT_EQ(s.recorder.calls(), c.expected);
            EXPECT_FALSE(s.recorder.corrupted()) << "every slot gets the whole 16-byte payload";

            // The same through the module's entry and directly on the signal.
            s.recorder.clear();
            KivVoice::emitNamedSignal("test.emission", guid(7));
            s.signal->emit(guid(7));
            // Two more emissions should give the expected list twice, for example a:7, c:7, a:7,
            // c:7 with b disabled, and still nothing with the signal disabled. So the flags count
            // on the direct path as well as by name.
            Strings twice = c.expected;
            twice.insert(twice.end(), c.expected.begin(), c.expected.end());
            EXPECT_EQ(s.recorder.calls(), twice);
        }
        EXPECT_FALSE(entryOf("test.emission").present) << "the last reference took the entry with it";
    }
}

TEST(NamedSignal, OneSignalPerNameUntilItsLastReferenceGoes) {
    auto first = manager().getSignal("test.lookup");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getName(), "test.lookup");
    EXPECT_TRUE(first->enabled);
    EXPECT_FALSE(first->orphaned);
    auto again = manager().getSignal("test.lookup");
    auto other = manager().getSignal("test.lookup.other");
    EXPECT_EQ(again, first);
    EXPECT_NE(other, first);

    EntryView view = entryOf("test.lookup");
    EXPECT_TRUE(view.present);
    EXPECT_FALSE(view.pending) << "handed out: the entry keeps only a weak reference";
    EXPECT_EQ(view.signal, first.get());
    // The two references are first and again; the entry itself adds none.
    EXPECT_EQ(view.sharedCount, 2);

    int owner = 0;
    bool called = false;
    auto kept = nsNamedSigslot::connect<void(_GUID)>(*first, &owner, [&](_GUID) { called = true; });
    // The second reference still holds the signal, so neither the entry nor the connection changes
    // yet.
    first.reset();
    EXPECT_TRUE(entryOf("test.lookup").present);
    EXPECT_FALSE(kept->orphaned);
    again.reset();
    EXPECT_FALSE(entryOf("test.lookup").present);
    EXPECT_TRUE(kept->orphaned) << "a connection kept by the host learns that its signal went";
    EXPECT_FALSE(called) << "going away calls no slot";

    // A later lookup makes a new signal, without the old connections.
    auto fresh = manager().getSignal("test.lookup");
    ASSERT_TRUE(fresh);
    // The old connection is still held by kept, yet it belongs to the signal that went and is not
    // carried over to the new one.
    EXPECT_EQ(nsNamedSigslot::connectionCount(*fresh), 0u);
    manager().emit(guid(1), "test.lookup");
    EXPECT_FALSE(called);
    fresh.reset();
    other.reset();
    EXPECT_FALSE(entryOf("test.lookup").present);
    EXPECT_FALSE(entryOf("test.lookup.other").present);
}

TEST(NamedSignal, EmittingNeverDeclaresOrRevivesASignal) {
    // An unknown name is quietly ignored, and the check below shows that no entry was made for it.
    manager().emit(guid(1), "test.undeclared");
    KivVoice::emitNamedSignal("test.undeclared", guid(1));
    EXPECT_FALSE(entryOf("test.undeclared").present);

    // Declared, nobody connected.
    auto signal = manager().getSignal("test.unconnected");
    manager().emit(guid(2), "test.unconnected");
    // Only the local reference remains. One left behind by the emission would keep the entry in
    // the table after the last holder let go.
    EXPECT_EQ(entryOf("test.unconnected").sharedCount, 1) << "the emission let its own reference go";

    // Created but not yet handed out: not emitted, still pending afterwards.
    {
        // addSignal is called with the manager's mutex held by the caller; the scope releases it
        // before the emission that follows.
        std::lock_guard<std::mutex> lock(manager().mutex);
        manager().addSignal("test.pending");
    }
    manager().emit(guid(3), "test.pending");
    EntryView pending = entryOf("test.pending");
    // No caller holds the signal at this point, so a pending entry must keep it alive by itself
    // until the first lookup.
    EXPECT_TRUE(pending.present);
    EXPECT_TRUE(pending.pending);
    auto handed = manager().getSignal("test.pending");
    EXPECT_EQ(handed.get(), pending.signal) << "the first lookup hands out the pending signal";
    EXPECT_FALSE(entryOf("test.pending").pending);
    // The lookup passed ownership to the caller, so this is the last reference and the entry goes
    // with it.
    handed.reset();
    EXPECT_FALSE(entryOf("test.pending").present);
}

TEST(NamedSignal, OrphanedSignalLeavesTheTableAloneAndTheNameStaysUsable) {
    auto signal = manager().getSignal("test.orphan");
    // Kept only to compare addresses; it must not be dereferenced once the signal has been reset
    // below.
    DeviceSignal* old = signal.get();
    int owner = 0;
    auto kept = nsNamedSigslot::connect<void(_GUID)>(*signal, &owner, [](_GUID) {});
    // Set by hand before the last reference goes, which makes the signal's end skip the removal of
    // its entry.
    signal->orphaned = true;
    signal.reset();
    EXPECT_TRUE(kept->orphaned);
    EntryView view = entryOf("test.orphan");
    EXPECT_TRUE(view.present) << "the table is not touched for an orphaned signal";
    EXPECT_EQ(view.signal, old);
    // The entry still shows the old address, but its weak reference has expired, so the address
    // alone doesn't tell whether a signal is alive.
    EXPECT_EQ(view.sharedCount, 0);
    manager().emit(guid(1), "test.orphan");  // the dead entry is not emitted

    // The name still yields a working signal, which takes the entry over.
    Recorder recorder;
    auto renewed = manager().getSignal("test.orphan");
    ASSERT_TRUE(renewed) << "a lookup never hands out nothing";
    auto connection = nsNamedSigslot::connect<void(_GUID)>(*renewed, &owner, recorder.slot("r"));
    manager().emit(guid(4), "test.orphan");
    EXPECT_EQ(recorder.calls(), Strings{"r:4"});
    // The renewed signal was never marked orphaned, so this time the last release does remove the
    // entry.
    renewed.reset();
    EXPECT_FALSE(entryOf("test.orphan").present);
}

// A slot may call back into the layer: no lock of the layer is held while it runs.
TEST(NamedSignal, SlotsMayEmitLookUpConnectAndLetGoDuringAnEmission) {
    const std::string name = "test.reentrant";
    Recorder recorder;
    int owner = 0;

    {
        SCOPED_TRACE("slot emits the same and another signal");
        auto signal = manager().getSignal(name);
        auto other = manager().getSignal("test.reentrant.other");
        auto otherConnection = nsNamedSigslot::connect<void(_GUID)>(*other, &owner, recorder.slot("o"));
        // Limits the recursion. The payload 10 call raises depth to 1 and emits 11, that one
        // raises it to 2 and emits 12, and the third stops at 3. Each call emits the other signal
        // only after its nested emission returns, so all three o:9 entries follow s:12.
        int depth = 0;
        auto inner = nsNamedSigslot::connect<void(_GUID)>(*signal, &owner, recorder.slot("s", [&] {
            if (++depth < 3) manager().emit(guid(depth + 10), name);
            KivVoice::emitNamedSignal("test.reentrant.other", guid(9));
        }));
        manager().emit(guid(10), name);
        EXPECT_EQ(recorder.calls(), (Strings{"s:10", "s:11", "s:12", "o:9", "o:9", "o:9"}));
        // The recorder is shared by the three blocks, so each one empties it before the next
        // compares its calls.
        recorder.clear();
    }
    EXPECT_FALSE(entryOf(name).present);
    EXPECT_FALSE(entryOf("test.reentrant.other").present);

    {
        SCOPED_TRACE("slot looks the signal up and connects, then disconnects itself");
        auto signal = manager().getSignal(name);
        // Declared ahead of the slot that captures them by reference; self is filled when connect
        // returns, before any emission reads it.
        std::shared_ptr<DeviceConnection> late, self;
        self = nsNamedSigslot::connect<void(_GUID)>(*signal, &owner, recorder.slot("self", [&] {
            auto found = manager().getSignal(name);
            // The slot connects late at most once, under the address of late as a key of its own.
            if (!late) late = nsNamedSigslot::connect<void(_GUID)>(*found, &late, recorder.slot("late"));
            nsNamedSigslot::disconnect(*found, self);
        }));
        auto after = nsNamedSigslot::connect<void(_GUID)>(*signal, &recorder, recorder.slot("after"));
        manager().emit(guid(1), name);
        // The first emission had self and after in its snapshot, so late, connected meanwhile, is
        // not called. The second finds self gone and late at the end, hence after:2, late:2.
        EXPECT_EQ(recorder.calls(), (Strings{"self:1", "after:1"})) << "an emission runs on its snapshot";
        recorder.clear();
        manager().emit(guid(2), name);
        EXPECT_EQ(recorder.calls(), (Strings{"after:2", "late:2"}));
        recorder.clear();
    }
    EXPECT_FALSE(entryOf(name).present);

    {
        SCOPED_TRACE("slot lets the last reference to the signal go");
        auto signal = manager().getSignal(name);
        std::shared_ptr<DeviceConnection> second;
        // signal is the only reference outside the emission, so from here on the signal lives on
        // the one that the emission by name took for itself.
        auto first = nsNamedSigslot::connect<void(_GUID)>(*signal, &owner, recorder.slot("first", [&] { signal.reset(); }));
        second = nsNamedSigslot::connect<void(_GUID)>(*signal, &owner, recorder.slot("second", [&] {
            EXPECT_TRUE(entryOf(name).present) << "the emission keeps the signal until it is done";
        }));
        manager().emit(guid(5), name);
        EXPECT_EQ(recorder.calls(), (Strings{"first:5", "second:5"}));
        EXPECT_FALSE(entryOf(name).present) << "removed once the emission let go";
        // Both connections are still owned by the test, so they outlive the signal and can report
        // that it went.
        EXPECT_TRUE(first->orphaned);
        EXPECT_TRUE(second->orphaned);
        recorder.clear();
    }
    // Covers the nested emissions, lookups and removals above: none of them may leave the
    // manager's mutex locked.
    EXPECT_TRUE(managerMutexIsFree());
}

}  // namespace
