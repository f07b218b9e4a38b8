// The module's two device signals: declared by the load-time set-up, kept by
// its holder, emitted by name, and gone with their connections orphaned once
// the holder is released and the host holds no reference either.
#include <gtest/gtest.h>

#include "SignalTestSupport.h"
#include "host/DeviceSignals.h"
#include "host/NamedSignals.h"

namespace {

using namespace sigtest;
using KivVoice::kSignalCaptureDeviceChanged;
using KivVoice::kSignalCaptureDeviceListUpdated;

// Calls the set-up, emission and release functions directly and watches their effect on the signal
// table. Set-up stores references in a holder, the host side looks the signals up and connects
// recorder slots, and emission by name reaches those slots for as long as some reference keeps the
// signal alive. The table is shared by the whole process, so each test ends with its signals
// released.
const char* const kNames[] = {kSignalCaptureDeviceListUpdated, kSignalCaptureDeviceChanged};

TEST(DeviceSignals, NamesAreTheOnesTheHostConnectsTo) {
    // The names are written out because the host finds the signals by text; changing a constant
    // would still compile but break that lookup.
    EXPECT_STREQ(kSignalCaptureDeviceListUpdated, "KivBaseCaptureDeviceListUpdated");
    EXPECT_STREQ(kSignalCaptureDeviceChanged, "KivBaseCaptureDeviceChanged");
}

TEST(DeviceSignals, DeclaredAtSetUpHeldTwiceAndEmittedToTheHost) {
    // Needs a state with no set-up in force, so an earlier test must have released its signals.
    EXPECT_FALSE(KivVoice::namedSignalHolder());
    KivVoice::registerNamedSignals();
    auto holder = KivVoice::namedSignalHolder();
    ASSERT_TRUE(holder);
    {
        std::lock_guard<std::mutex> lock(holder->mutex);
        // Two signals with two references each make four objects, which agrees with the count of 2
        // per entry below.
        ASSERT_EQ(holder->objects.size(), 4u);
    }

    Recorder recorder;
    int host = 0;
    std::shared_ptr<DeviceConnection> connections[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(kNames[i]);
        // Taken before the lookup, so the count does not include the test's own reference.
        EntryView view = entryOf(kNames[i]);
        ASSERT_TRUE(view.present);
        EXPECT_FALSE(view.pending);
        EXPECT_EQ(view.sharedCount, 2) << "two references per signal in the holder";
        auto signal = manager().getSignal(kNames[i]);
        EXPECT_EQ(signal.get(), view.signal) << "a lookup finds the signal made at set-up";
        // The local signal reference ends with each pass; the connection that stays behind does
        // not keep the signal alive.
        connections[i] = nsNamedSigslot::connect<void(_GUID)>(*signal, &host, recorder.slot(kNames[i]));
    }

    // Emitted in the reverse of the connection order and with different numbers, so a mixed-up
    // signal or payload would show in the recorded text.
    KivVoice::emitNamedSignal(kSignalCaptureDeviceChanged, guid(42));
    KivVoice::emitNamedSignal(kSignalCaptureDeviceListUpdated, guid(43));
    EXPECT_EQ(recorder.calls(),
              (std::vector<std::string>{"KivBaseCaptureDeviceChanged:42", "KivBaseCaptureDeviceListUpdated:43"}));
    EXPECT_FALSE(recorder.corrupted());

    // This copy shares the holder, so keeping it would keep the signals alive past the release.
    holder.reset();
    KivVoice::releaseNamedSignals();
    EXPECT_FALSE(KivVoice::namedSignalHolder());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(kNames[i]);
        EXPECT_FALSE(entryOf(kNames[i]).present);
        // The test still owns the connections, so their flag can be read after the signals are
        // gone.
        EXPECT_TRUE(connections[i]->orphaned);
    }
    recorder.clear();
    KivVoice::emitNamedSignal(kSignalCaptureDeviceChanged, guid(44));
    EXPECT_TRUE(recorder.calls().empty());
    EXPECT_FALSE(entryOf(kSignalCaptureDeviceChanged).present) << "emitting does not declare it again";
}

TEST(DeviceSignals, HostReferenceKeepsASignalAfterRelease) {
    KivVoice::registerNamedSignals();
    auto hostSignal = manager().getSignal(kSignalCaptureDeviceListUpdated);
    Recorder recorder;
    int host = 0;
    auto connection = nsNamedSigslot::connect<void(_GUID)>(*hostSignal, &host, recorder.slot("host"));
    KivVoice::releaseNamedSignals();

    EXPECT_FALSE(entryOf(kSignalCaptureDeviceChanged).present);
    // The holder's two references are gone from a total of three, leaving the host's one.
    EXPECT_EQ(entryOf(kSignalCaptureDeviceListUpdated).sharedCount, 1);
    KivVoice::emitNamedSignal(kSignalCaptureDeviceListUpdated, guid(5));
    EXPECT_EQ(recorder.calls(), std::vector<std::string>{"host:5"});
    EXPECT_FALSE(connection->orphaned);

    // Set up again while the host still holds the old signal: the old one is found.
    KivVoice::registerNamedSignals();
    EXPECT_EQ(manager().getSignal(kSignalCaptureDeviceListUpdated), hostSignal);
    // Drops the references of the second set-up, so that hostSignal is again the last one when it
    // is reset.
    KivVoice::releaseNamedSignals();

    hostSignal.reset();
    EXPECT_FALSE(entryOf(kSignalCaptureDeviceListUpdated).present);
    EXPECT_TRUE(connection->orphaned);
}

}  // namespace
