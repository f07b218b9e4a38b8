// The capture chain's WebRTC-based filter. A module built without the WebRTC
// library has none: the chain then runs without it.
#pragma once

#include <memory>

#include "kivvoice/KivVoiceCaptureFilterBase.h"

namespace KivVoice {

class WebRTCPreprocessor;

struct BuiltinWebRtc {
    std::shared_ptr<WebRTCPreprocessor> filter;               // null without the library
    std::shared_ptr<KivVoiceCaptureFilterBase> chainEntry;    // the same object, for the chain
};

// The filter with the library's gain control off.
BuiltinWebRtc makeBuiltinWebRtc();

// Prepares the filter (when there is one) for the capture format.
void prepareBuiltinWebRtc(WebRTCPreprocessor* filter, int frameSamples, int sampleRate, int channels);

}  // namespace KivVoice
