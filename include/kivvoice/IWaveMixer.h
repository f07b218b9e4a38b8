// Mixer of 16-bit PCM buffers offered to the host through the object broker.
// Buffers are added one by one (all of the length of the first) and mixed
// into one; the positive side is limited, the negative side compressed.
#pragma once

#include <cstdint>

namespace KivVoice {

class IWaveMixer {
public:
    virtual ~IWaveMixer() {}
    // Adds a copy of `bytes` bytes of interleaved 16-bit PCM. A buffer whose
    // length differs from the first one added, a null pointer or a negative
    // length is ignored.
    virtual void addInput(const char* pcm, int32_t bytes) = 0;
    // Mixes every buffer added so far into `out` (at most `bytes` bytes);
    // returns the bytes written, 0 without inputs or for a null or negative output.
    virtual int32_t mix(void* out, int32_t bytes) = 0;
};

}  // namespace KivVoice
