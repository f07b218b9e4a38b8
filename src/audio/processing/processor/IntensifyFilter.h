// Applies the user's gain in percent, read from the capture object.
#pragma once

#include "kivvoice/KivVoiceCaptureFilterBase.h"

namespace KivVoice {

class IntensifyFilter : public KivVoiceCaptureFilterBase {
public:
    // Priority "voice_intensify_priority", active "voice_intensify_active".
    IntensifyFilter();
    ~IntensifyFilter() override;

    // Gain 100, an empty frame or one that is not a whole number of sample
    // frames: false, unchanged. Gain 0 or less: silence. Otherwise each
    // sample is scaled (truncated toward zero) and saturated to 16 bits.
    bool onProcess(const char* pcm, int bytes, captureDataInfo_t* info) override;
    // Copies the capture object's gain (left as it was when there is none).
    void onSettingChanged() override;
    // Kept for the interface's slot order; does nothing.
    virtual void setLevelHint(int value);

    int32_t currentGain() const { return gain; }

private:
    int32_t gain = 100;
};

}  // namespace KivVoice
