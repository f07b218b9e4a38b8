// Encoders of the sending road: each captured frame of 16-bit PCM becomes one
// voice packet. Both encoders work on a fixed format of their own, set by
// init (24000 Hz, mono, 40 ms); the stream format does not reach them.
//
// Calling order: init once, then create (codec state), then any number of
// encode calls, with create again at every start and stop of capture. No
// locks: only the frame processor calls an encoder.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace KivVoice {

// Output record of encode, owned by the caller and reused from call to call;
// the encoder grows its storage when it is too small.
struct EncodedBuffer {
    uint8_t* data = nullptr;
    int32_t capacity = 0;  // bytes allocated at data
    int32_t length = 0;    // bytes of the packet now in data
    int32_t consumed = 0;  // input bytes the last call used up; 0 = nothing encoded

    EncodedBuffer() = default;
    ~EncodedBuffer() { std::free(data); }
    EncodedBuffer(const EncodedBuffer&) = delete;
    EncodedBuffer& operator=(const EncodedBuffer&) = delete;

    // Grows the storage to at least `bytes`; false when it cannot.
    bool ensure(int32_t bytes) {
        if (capacity >= bytes) return true;
        void* grown = std::realloc(data, size_t(bytes));
        if (!grown) return false;
        data = static_cast<uint8_t*>(grown);
        capacity = bytes;
        return true;
    }
};

class IAudioEncoder {
public:
    virtual ~IAudioEncoder() {}
    // Fixes the format: 24000 Hz, mono, 40 ms packets, VBR on.
    virtual void init() = 0;
    // Encodes from `pcm` (`bytes` bytes of 16-bit samples) into `out`. Sets
    // out->consumed to 0 on entry and adds the input bytes used; consumed 0
    // means nothing was encoded, otherwise the first out->length bytes of
    // out->data are the packet (0 when the codec failed).
    virtual void encode(const int16_t* pcm, int32_t bytes, EncodedBuffer* out) = 0;
    // Destroys any codec state and makes a new one.
    virtual void create() = 0;
};

}  // namespace KivVoice
