// Writes the frame's peak magnitude and energy into the levels record.
#pragma once

#include "kivvoice/KivVoiceCaptureFilterBase.h"

namespace KivVoice {

class EnergyAndAmplitudeFilter : public KivVoiceCaptureFilterBase {
public:
    // Priority "auto_adjust_priority" minus 1; always active.
    EnergyAndAmplitudeFilter();
    ~EnergyAndAmplitudeFilter() override;

    // amplitude = largest |sample| (32768 for -32768), energy = sum of the
    // magnitudes / energyRate. The frame is measured as one run of samples
    // whatever its channel count; it is not changed. Without a levels record,
    // for an empty frame or with no channel count set, nothing is written.
    bool onProcess(const char* pcm, int bytes, captureDataInfo_t* info) override;
    void onSettingChanged() override;

    int32_t channelCount = 0;
    int32_t energyRate = 0;
};

}  // namespace KivVoice
