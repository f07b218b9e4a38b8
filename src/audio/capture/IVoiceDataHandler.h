// How the capture thread feeds captured PCM to the frame processor.
#pragma once

namespace KivVoice {

class IVoiceDataHandler {
public:
    virtual ~IVoiceDataHandler() {}
    // Appends captured bytes (one locked region of the capture buffer).
    virtual void pushData(const void* pcm, int bytes) = 0;
    // Frames, filters, encodes and delivers everything buffered.
    virtual void processData() = 0;
    virtual void setTimestamp(int timestampMs) = 0;
    virtual int getTimestamp() = 0;
};

}  // namespace KivVoice
