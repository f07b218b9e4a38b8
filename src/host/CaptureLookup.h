// Typed lookup of the module's own capture object through the host's broker.
#pragma once

#include <memory>

#include "kivvoice/IKivAudioCapture.h"

namespace KivVoice {

// The capture object the host obtained through the broker and still holds;
// when none is alive the broker creates one. Empty when the class cannot be
// found.
std::shared_ptr<IKivAudioCapture> getAudioCapture();

}  // namespace KivVoice
