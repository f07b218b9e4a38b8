// The pitch shifter's interface, obtained by hosts from the object broker.
// It raises the pitch of a mono 16-bit PCM stream in place, low frequencies
// by up to about 1.7 times, the top of the band not at all. Its only setting
// is the sample rate. One object serves one stream and one caller at a time.
#pragma once

#include <cstdint>

namespace KivVoice {

class IKivPitchFilter {
public:
    virtual ~IKivPitchFilter() {}
    // Stores the stream's rate in Hz; the next block uses the transform size
    // of that rate. A block at a transform size other than the running
    // stream's starts a fresh stream.
    virtual void setSampleRate(int32_t rate) = 0;
    // Shifts byteCount / 2 mono samples in place (an odd last byte is left as
    // it is). The output lags the input by the transform's latency. A null
    // buffer, a negative count or more than 8192 samples are refused with a
    // log line and the buffer is left as it was.
    virtual void process(int16_t* samples, int32_t byteCount) = 0;
    // Forgets the stream: the next block starts a fresh one.
    virtual void reset() = 0;
};

}  // namespace KivVoice
