// Decoders of the receive road: one per remote stream, turning encoded
// packets into frames of interleaved 16-bit PCM. Besides plain decoding they
// offer the two ways a render channel fills a gap before a newly arrived
// packet: the codec's own loss concealment and a rebuild from the forward
// error correction data carried in the next packet.
//
// Every call that produces audio hands out a new frame, reserved at its final
// size, with timestamp 0 (the render channel sets the key). A decoder owns no
// thread and no lock; its owner serialises every call.
#pragma once

#include <algorithm>
#include <cstdint>

#include "audio/dsp/AudioFrame.h"
#include "kivvoice/AudioCodecInfo.h"

namespace KivVoice {

class IDecoder {
public:
    virtual ~IDecoder() {}

    // Keeps the stream format; returns sampleRate / 25 (samples per channel
    // of one 40 ms frame), which also becomes the frame size.
    virtual int32_t setFormat(const AudioCodecInfo& format) = 0;

    // Decodes one packet. `out` always receives a new frame of at least one
    // packet time (silence where nothing could be decoded). Null data or a
    // length of 0 or less is refused: the frame is silence and a line is logged.
    virtual void decode(const unsigned char* packet, int32_t length, AudioFramePtr& out) = 0;

    // 1 when `out` received a frame made by the codec's concealment; 0 when
    // nothing was produced (and `out` is untouched).
    virtual int32_t concealLoss(AudioFramePtr& out) = 0;

    // 1 when `out` received the frame that preceded `next`, rebuilt from the
    // redundancy data in `next`; 0 when nothing was produced (`out` untouched).
    virtual int32_t decodeFec(AudioFramePtr& out, const unsigned char* next, int32_t nextLength) = 0;

    // Destroys any codec state and makes a fresh one for the stored format.
    virtual void create() = 0;
};

// The format handling both decoders share.
class DecoderBase : public IDecoder {
public:
    int32_t setFormat(const AudioCodecInfo& format) override {
        format_ = format;
        frameSamples_ = format.sampleRate / 25;
        return frameSamples_;
    }

    const AudioCodecInfo& format() const { return format_; }
    int32_t frameSamples() const { return frameSamples_; }

protected:
    // A new, empty frame with room for `reserveBytes`.
    static AudioFramePtr newFrame(int32_t reserveBytes) {
        return boost::make_shared<AudioFrame>(static_cast<size_t>(std::max(reserveBytes, 0)));
    }
    static void appendSamples(AudioFrame& frame, const int16_t* samples, int32_t count) {
        const char* p = reinterpret_cast<const char*>(samples);
        frame.data.insert(frame.data.end(), p, p + static_cast<size_t>(count) * 2);
    }
    // Fills the frame up to `bytes` with silence.
    static void padToSize(AudioFrame& frame, int32_t bytes) {
        if (bytes > 0 && frame.data.size() < static_cast<size_t>(bytes)) frame.data.resize(bytes, 0);
    }

    AudioCodecInfo format_;
    int32_t frameSamples_ = 0;  // samples per channel of one codec frame
};

}  // namespace KivVoice
