// The source from which the play thread pulls the next block of output.
#pragma once

#include "audio/dsp/AudioFrame.h"

namespace KivVoice {

class IVoiceDataProvider {
public:
    virtual ~IVoiceDataProvider() {}
    // True with a block in out; false when there is nothing to play.
    virtual bool getData(AudioFramePtr& out) = 0;
};

}  // namespace KivVoice
