/*
 * Scales 16-bit samples in place by a cached percentage. The base class holds settingLock around
 * both onProcess and onSettingChanged, so the gain cannot change within a frame; a new capture
 * gain takes effect only once onSettingChanged runs again.
 */
#include "audio/processing/processor/IntensifyFilter.h"

#include <cstring>

#include "audio/processing/processor/FilterSettings.h"
#include "host/CaptureLookup.h"

namespace KivVoice {

IntensifyFilter::IntensifyFilter() {
    priority = FilterSettings::getInt("voice_intensify_priority");
    setActivate(FilterSettings::getBool("voice_intensify_active"));
}

IntensifyFilter::~IntensifyFilter() {}

void IntensifyFilter::setLevelHint(int) {}

void IntensifyFilter::onSettingChanged() {
    std::shared_ptr<IKivAudioCapture> capture = getAudioCapture();
    if (capture) gain = capture->getGain();
}

bool IntensifyFilter::onProcess(const char* pcm, int bytes, captureDataInfo_t*) {
    if (gain == 100 || bytes <= 0 || !pcm) return false;
    const int channels = encodeConfig.channels;
    if (channels <= 0 || bytes % (channels * 2) != 0) return false;
    int16_t* s = reinterpret_cast<int16_t*>(const_cast<char*>(pcm));  // the owner's own frame buffer
    const int n = bytes / 2;
    if (gain <= 0) {
        std::memset(s, 0, size_t(n) * 2);
        return true;
    }
    const double factor = gain / 100.0;
    for (int i = 0; i < n; ++i) {
        // At gain 150 a sample of 30000 becomes 45000 and clips to 32767, while -3 becomes -4.5
        // and truncates to -4. Clamping comes before the narrowing cast, which could not hold
        // 45000.
        double v = double(s[i]) * factor;
        // Truncate toward zero, then saturate: a loud sample must clip, not wrap.
        if (v > 32767.0) v = 32767.0;
        if (v < -32768.0) v = -32768.0;
        s[i] = int16_t(int32_t(v));
    }
    return true;
}

}  // namespace KivVoice
