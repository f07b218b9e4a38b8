// A host that loads the voice module by name finds the two device signals the
// module declared in the process-wide signal manager, connects to them and
// receives their emissions; when the module unloads, the signals leave the
// table and the host's connections are marked orphaned.
//
// The host carries the same table operations as the module (this program
// compiles them in); only the table itself is shared with the module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "SignalTestSupport.h"
#include "kivwin/libloader.h"

namespace {

using namespace sigtest;

const char* const kNames[] = {"KivBaseCaptureDeviceListUpdated", "KivBaseCaptureDeviceChanged"};

TEST(DeviceSignalsEndToEnd, LoadedModuleDeclaresTheSignalsAndTheHostReceivesTheirEmissions) {
    for (const char* name : kNames) ASSERT_FALSE(entryOf(name).present) << name << " before loading";

    HMODULE module = LoadLibraryW(L"kivvoice.dll");
    ASSERT_NE(module, nullptr);

    Recorder recorder;
    int host = 0;
    std::shared_ptr<DeviceConnection> connections[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(kNames[i]);
        EntryView view = entryOf(kNames[i]);
        ASSERT_TRUE(view.present) << "declared while the module loaded";
        EXPECT_FALSE(view.pending);
        EXPECT_EQ(view.sharedCount, 2) << "the module holds two references to each";
        auto signal = manager().getSignal(kNames[i]);
        ASSERT_TRUE(signal);
        EXPECT_EQ(signal.get(), view.signal) << "the host finds the module's signal, not a new one";
        connections[i] = nsNamedSigslot::connect<void(_GUID)>(*signal, &host, recorder.slot(kNames[i]));
    }
    // The host drops its references; the connections stay while the module holds the signals.
    manager().emit(guid(77), "KivBaseCaptureDeviceChanged");
    manager().emit(guid(78), "KivBaseCaptureDeviceListUpdated");
    EXPECT_EQ(recorder.calls(),
              (std::vector<std::string>{"KivBaseCaptureDeviceChanged:77", "KivBaseCaptureDeviceListUpdated:78"}));
    EXPECT_FALSE(recorder.corrupted());
    for (const char* name : kNames) EXPECT_EQ(entryOf(name).sharedCount, 2) << name;
}

// Unloading happens at process exit: a handler registered before the module is
// loaded runs after the module's static destructors.
std::shared_ptr<DeviceConnection>* g_keptConnections = nullptr;

void checkAfterUnload() {
    for (const char* name : kNames)
        if (entryOf(name).present) _exit(2);
    for (int i = 0; i < 2; ++i)
        if (!g_keptConnections[i]->orphaned) _exit(3);
    if (!managerMutexIsFree()) _exit(4);
}

void loadConnectAndExit() {
    std::atexit(checkAfterUnload);
    if (LoadLibraryW(L"kivvoice.dll") == nullptr) _exit(5);
    g_keptConnections = new std::shared_ptr<DeviceConnection>[2];
    static int host = 0;
    for (int i = 0; i < 2; ++i) {
        auto signal = manager().getSignal(kNames[i]);
        if (!signal || entryOf(kNames[i]).sharedCount != 3) _exit(6);
        g_keptConnections[i] = nsNamedSigslot::connect<void(_GUID)>(*signal, &host, [](_GUID) {});
    }
    std::exit(0);
}

TEST(DeviceSignalsEndToEndDeathTest, UnloadTakesTheSignalsOutOfTheTableAndOrphansHostConnections) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process that loads the module once
    EXPECT_EXIT(loadConnectAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
