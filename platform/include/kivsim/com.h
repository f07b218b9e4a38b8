// Control of the layer's COM: the class registry behind CoCreateInstance and
// counters for leak checks.
//
// Usage:
//   kivsim::ComClasses::add(CLSID_Thing, [](IUnknown* outer, REFIID iid, void** out) {
//       return makeThing(iid, out);    // any HRESULT
//   });
//   EXPECT_EQ(kivsim::Com::threadState().count, 0);   // calling thread
//   EXPECT_EQ(kivsim::Com::liveObjects(), 0);          // layer objects alive
//   EXPECT_EQ(kivsim::Com::liveTaskMemBlocks(), 0);
//   EXPECT_EQ(kivsim::Com::unbalancedUninitialisations(), before);
//
// COM is a counter per thread, as on Windows. Calls on Core Audio objects
// (endpoints, sessions, topologies, policy objects) made from a thread
// without COM fail with CO_E_NOTINITIALIZED; the system's notification
// threads have COM (multithreaded).
#pragma once

#include <cstdint>
#include <functional>

#include "kivwin/com.h"

namespace kivsim {

using ClassFactoryFn = std::function<HRESULT(IUnknown* outer, REFIID iid, void** object)>;

class KIVWIN_API ComClasses {
public:
    // Replaces an earlier registration of the same class.
    static void add(REFCLSID clsid, ClassFactoryFn factory);
    static void remove(REFCLSID clsid);
};

struct ComThreadState {
    int count = 0;       // successful initialisations not yet undone
    DWORD model = 0;     // COINIT_* of the first one (valid while count > 0)
};

class KIVWIN_API Com {
public:
    static ComThreadState threadState();
    // Threads that ended with COM still initialised.
    static uint64_t threadsEndedInitialised();
    // CoUninitialize calls on a thread without COM (each is also written to
    // the standard error stream).
    static uint64_t unbalancedUninitialisations();
    // Objects of the layer (devices, buffers, ...) not yet released to zero.
    static int64_t liveObjects();
    static int64_t liveTaskMemBlocks();
};

}  // namespace kivsim
