/*
 * Makes the WebRTC capture filter with its gain-control flag cleared, leaving its other flags as
 * constructed, and later hands it the capture format at a fixed 16 bits.
 */
#include "audio/processing/processor/BuiltinWebRtc.h"

#include "audio/processing/processor/WebRTCPreprocessor.h"

namespace KivVoice {

BuiltinWebRtc makeBuiltinWebRtc() {
    BuiltinWebRtc made;
    made.filter = std::make_shared<WebRTCPreprocessor>();
    made.filter->setFlags(made.filter->getFlags() & ~WebRTCPreprocessor::kFlagGainControl);
    made.chainEntry = made.filter;
    return made;
}

void prepareBuiltinWebRtc(WebRTCPreprocessor* filter, int frameSamples, int sampleRate, int channels) {
    if (filter) filter->init(frameSamples, sampleRate, 16, channels);
}

}  // namespace KivVoice
