// Voice-activity measure: an energy detector against an adaptive noise
// reference, written as voiceLevel (0.05 for silence up to 1.0 for voice).
#pragma once

#include <vector>

#include "kivvoice/KivVoiceCaptureFilterBase.h"

namespace KivVoice {

class VadFilter : public KivVoiceCaptureFilterBase {
public:
    // Priority "vad_priority", active "vad_active"; logs "vad|act=%d".
    VadFilter();
    ~VadFilter() override;

    // Without a levels record or for an empty frame nothing is written.
    bool onProcess(const char* pcm, int bytes, captureDataInfo_t* info) override;
    // Keeps the configured sensitivity: format hand-overs and gain changes
    // do not touch it.
    void onSettingChanged() override;

    // Reads "vad_sensitivity"; a missing key, or one that does not convert,
    // keeps the sensitivity of 1.0.
    void loadSensitivity();

    int32_t noiseReference() const { return noiseRef; }
    float getSensitivity() const { return sensitivity; }

private:
    int32_t noiseRef = 1000;
    std::vector<float> quietHistory;  // mean magnitudes of the last non-voice frames, at most 3
    uint32_t lastVoiceTick = 0;
    uint32_t lastNoiseUpdateTick = 0;
    float sensitivity = 1.0f;
};

}  // namespace KivVoice
