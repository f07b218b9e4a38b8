/*
 * Rates each frame's level in dB against an adaptive noise reference and writes voiceLevel: 1
 * above the threshold, a graded value otherwise. Frames judged quiet feed their mean magnitude
 * back into the reference, which shifts both level and threshold for later frames.
 */
#include "audio/processing/processor/VadFilter.h"

#include <cmath>
#include <cstdlib>

#include "audio/processing/processor/FilterSettings.h"
#include "kivhost/Logger.h"
#include "kivwin/synch.h"

namespace KivVoice {

VadFilter::VadFilter() {
    quietHistory.reserve(4);
    priority = FilterSettings::getInt("vad_priority");
    setActivate(FilterSettings::getBool("vad_active"));
    Logger::LogW(1, L"KivVoice", L"vad|act=%d", getActivate() ? 1 : 0);
}

VadFilter::~VadFilter() {}

// Reads the configuration before locking, so a running frame never waits for the lookup. Must not
// be called from onProcess or onSettingChanged: the base already holds settingLock there, and the
// mutex is not recursive.
void VadFilter::loadSensitivity() {
    const float value = float(FilterSettings::getDouble("vad_sensitivity", 1.0));
    boost::mutex::scoped_lock lock(settingLock);
    sensitivity = value;
}

void VadFilter::onSettingChanged() {}

bool VadFilter::onProcess(const char* pcm, int bytes, captureDataInfo_t* info) {
    if (!info) return false;
    const int n = bytes / 2;
    if (!pcm || n <= 0) return false;  // nothing to measure (the mean would divide by 0)
    const int16_t* s = reinterpret_cast<const int16_t*>(pcm);

    int peak = 0;
    double diffSum = 0.0;
    double magSum = 1.0;
    int prev = 0;
    for (int i = 0; i < n; ++i) {
        const int v = s[i];
        diffSum += std::abs(v - prev);
        const int m = int16_t(std::abs(v));  // -32768 stays -32768
        magSum += m;
        // The peak moves only upward, 70% of the way to each louder sample: two samples of 1000
        // give 700, then 910.
        if (m > peak) peak = int(float(m) * 0.7f + float(peak) * 0.3f);
        prev = v;
    }
    const float meanMag = float(magSum / n);
    const int32_t peakSq = peak * peak;
    const int32_t refSq = noiseRef * noiseRef;
    float level = float(10.0 * std::log10((peakSq * 0.5 + diffSum * 0.5) / refSq)) + 5.0f;

    // Sensitivity 1 gives k = 0, hence thresholds 33 and 1.1 and a floor of -70 dB.
    const float k = 1.0f - sensitivity;
    const float thrHigh = 13.0f * k + 33.0f;
    const float thrLow = 4.0f * k + 1.1f;
    const float floorDb = 5.0f * k - 70.0f;
    const float refDb = float(std::log10(float(noiseRef) * (1.0f / 32768.0f)) * 20.0);

    float thr;
    // Linear between two ends: thrHigh at refDb = floorDb, thrLow at -20 dB.
    if (floorDb < refDb && refDb < -20.0f)
        thr = thrHigh + (thrHigh - thrLow) * refDb / (floorDb + 20.0f) -
              (thrHigh - thrLow) / (1.0f - (-20.0f / floorDb));
    else if (refDb > -20.0f)
        thr = -20.0f;
    else
        thr = thrHigh;

    const uint32_t now = GetTickCount();
    if (level > thr) {
        lastVoiceTick = now;
        info->voiceLevel = 1.0f;
        return true;
    }

    quietHistory.push_back(meanMag);
    if (quietHistory.size() > 3) quietHistory.erase(quietHistory.begin());
    // Unsigned subtraction keeps both intervals right when the tick count wraps.
    if (uint32_t(now - lastVoiceTick) > 1000u || uint32_t(now - lastNoiseUpdateTick) > 500u) {
        lastNoiseUpdateTick = now;
        float sum = 0.0f;
        for (float q : quietHistory) sum += q;
        const float avg = sum / float(quietHistory.size());
        noiseRef = int32_t(float(noiseRef) * 0.7f + avg * 0.3f);
        // The lower bound keeps refSq, a divisor, above zero.
        if (noiseRef < 500) noiseRef = 500;
        if (noiseRef > 3000) noiseRef = 3000;
    }
    // Digital silence arrives here as minus infinity; clamped to 0, it yields exponent 0 and
    // voiceLevel 1/20.
    if (level < 0.0f) level = 0.0f;
    const float exponent = 1.0f - (thr - level) / thr;
    info->voiceLevel = float(std::pow(20.0, double(exponent))) / 20.0f;
    return true;
}

}  // namespace KivVoice
