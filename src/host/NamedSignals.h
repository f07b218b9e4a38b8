// The module's named-signal layer: signals found or made by name in the host's
// process-wide signal manager (kivhost/SignalManager2.h), which the host
// connects its callbacks to and the module emits with a device GUID.
//
// This file gives the module's one entry for emitting; the manager's table
// operations (getSignal, addSignal, removeSignal, emit) and the signal's own
// emission are defined in NamedSignals.cpp.
//
// No lock of this layer is held while a slot runs: a slot may itself emit,
// look signals up, connect or disconnect.
#pragma once

#include <string>

#include "kivhost/SignalManager2.h"

namespace KivVoice {

// Emits the named signal of the process-wide manager with the payload. A name
// that was never declared, or whose signal is already gone, does nothing (and
// is not created by this call).
void emitNamedSignal(std::string name, const _GUID& payload);

}  // namespace KivVoice
