#include "audio/processing/processor/EnergyAndAmplitudeFilter.h"

#include <cstdlib>

#include "audio/processing/processor/FilterSettings.h"

namespace KivVoice {

EnergyAndAmplitudeFilter::EnergyAndAmplitudeFilter() {
    priority = FilterSettings::getInt("auto_adjust_priority") - 1;
}

EnergyAndAmplitudeFilter::~EnergyAndAmplitudeFilter() {}

bool EnergyAndAmplitudeFilter::onProcess(const char* pcm, int bytes, captureDataInfo_t* info) {
    if (!info) return false;
    if (!pcm || bytes < 2 || channelCount <= 0 || energyRate <= 0) return false;
    const int16_t* s = reinterpret_cast<const int16_t*>(pcm);
    const int n = bytes / 2;
    int32_t peak = 0;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const int32_t m = std::abs(int32_t(s[i]));
        if (m > peak) peak = m;
        sum += double(m);
    }
    info->amplitude = peak;
    info->energy = sum * double(1.0f / float(energyRate));
    return true;
}

void EnergyAndAmplitudeFilter::onSettingChanged() {}

}  // namespace KivVoice
