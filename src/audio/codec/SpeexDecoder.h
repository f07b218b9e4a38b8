// Speex decoder of one remote stream (any codecType but 1): one packet holds
// one or more 20 ms codec frames; the mode follows the sample rate.
#pragma once

#include <vector>

#include "audio/codec/Decoder.h"

struct SpeexBits;
struct SpeexStereoState;
struct SpeexCallback;

namespace KivVoice {

class SpeexDecoder : public DecoderBase {
public:
    SpeexDecoder();
    ~SpeexDecoder() override;
    SpeexDecoder(const SpeexDecoder&) = delete;
    SpeexDecoder& operator=(const SpeexDecoder&) = delete;

    // A frame of at least channels x frameSamples x 2 x (packetTime / 20)
    // bytes (at least one codec frame); a packet with more codec frames gives
    // a longer frame, up to a cap of maxFramesPerPacket() codec frames.
    void decode(const unsigned char* packet, int32_t length, AudioFramePtr& out) override;
    // The codec offers neither to this module: both answer 0.
    int32_t concealLoss(AudioFramePtr& out) override;
    int32_t decodeFec(AudioFramePtr& out, const unsigned char* next, int32_t nextLength) override;
    void create() override;

    bool hasState() const { return state_ != nullptr; }
    // Codec frames expected per packet: packetTime / 20, at least 1.
    int32_t framesPerPacket() const;
    // Codec frames taken from one packet at most; the rest is ignored.
    int32_t maxFramesPerPacket() const;

private:
    void release();

    void* state_ = nullptr;                // speex decoder state
    ::SpeexStereoState* stereo_ = nullptr;  // two channels only
    ::SpeexCallback* handler_ = nullptr;    // in-band stereo request handler, two channels only
    ::SpeexBits* bits_ = nullptr;           // bit-unpacking buffer
    std::vector<int16_t> scratch_;
};

}  // namespace KivVoice
