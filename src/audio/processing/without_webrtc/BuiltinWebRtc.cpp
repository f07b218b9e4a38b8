// The module built without the WebRTC library: no WebRTC-based filter.
#include "audio/processing/processor/BuiltinWebRtc.h"

#include <atomic>

#include "kivhost/Logger.h"

namespace KivVoice {

BuiltinWebRtc makeBuiltinWebRtc() {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) Logger::LogA(1, "KivVoice", "webrtc_filter_not_built");
    return BuiltinWebRtc();
}

void prepareBuiltinWebRtc(WebRTCPreprocessor*, int, int, int) {}

}  // namespace KivVoice
