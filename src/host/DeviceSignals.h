// The module's two named device signals, both carrying a DirectSound device
// GUID. They are declared when the module loads and kept alive by one
// process-wide holder until it unloads; the device layer emits them through
// emitNamedSignal (host/NamedSignals.h) and the host connects to them.
#pragma once

#include <memory>

#include "kivhost/SignalManager2.h"

namespace KivVoice {

// A device was listed anew (payload: that endpoint's device GUID).
extern const char* const kSignalCaptureDeviceListUpdated;  // "KivBaseCaptureDeviceListUpdated"
// The current capture or render device was replaced (payload: the new device's GUID).
extern const char* const kSignalCaptureDeviceChanged;  // "KivBaseCaptureDeviceChanged"

using NamedSignalHolder = nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase>;

// The process-wide holder of the module's references to its signals; empty
// before registerNamedSignals and after releaseNamedSignals.
std::shared_ptr<NamedSignalHolder>& namedSignalHolder();

// Makes a new holder and puts into it two references to each device signal,
// found or made in the process-wide signal manager.
void registerNamedSignals();

// Drops the holder. When it held the last references, the signals leave the
// manager's table and their remaining connections are marked orphaned.
void releaseNamedSignals();

// The load-time set-up: declares the signals when constructed, releases the
// holder when destroyed (at unload).
class NamedDeviceSignals {
public:
    NamedDeviceSignals() { registerNamedSignals(); }
    ~NamedDeviceSignals() { releaseNamedSignals(); }
    NamedDeviceSignals(const NamedDeviceSignals&) = delete;
    NamedDeviceSignals& operator=(const NamedDeviceSignals&) = delete;
};

}  // namespace KivVoice
