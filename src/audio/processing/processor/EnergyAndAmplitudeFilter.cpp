/*
 * Guards each frame's preconditions, then leaves the measuring to writeFrameLevels.
 */
#include "audio/processing/processor/EnergyAndAmplitudeFilter.h"

#include "audio/processing/processor/FilterSettings.h"
#include "audio/processing/processor/FrameLevels.h"

namespace KivVoice {

EnergyAndAmplitudeFilter::EnergyAndAmplitudeFilter() {
    priority = FilterSettings::getInt("auto_adjust_priority") - 1;
}

EnergyAndAmplitudeFilter::~EnergyAndAmplitudeFilter() {}

bool EnergyAndAmplitudeFilter::onProcess(const char* pcm, int bytes, captureDataInfo_t* info) {
    if (!info) return false;
    // energyRate is a divisor in writeFrameLevels, so zero has to stop here. An odd last byte is
    // ignored: 5 bytes measure as 2 samples.
    if (!pcm || bytes < 2 || channelCount <= 0 || energyRate <= 0) return false;
    writeFrameLevels(reinterpret_cast<const int16_t*>(pcm), bytes / 2, energyRate, info);
    return true;
}

void EnergyAndAmplitudeFilter::onSettingChanged() {}

}  // namespace KivVoice
