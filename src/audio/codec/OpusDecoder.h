// Opus decoder of one remote stream (codecType 1): 40 ms frames.
#pragma once

#include <vector>

#include "audio/codec/Decoder.h"

struct OpusDecoder;

namespace KivVoice {

class KOpusDecoder : public DecoderBase {
public:
    KOpusDecoder() = default;
    ~KOpusDecoder() override;
    KOpusDecoder(const KOpusDecoder&) = delete;
    KOpusDecoder& operator=(const KOpusDecoder&) = delete;

    // Always a frame of exactly channels x frameSamples x 2 bytes: the decoded
    // PCM when the packet held exactly one frame, otherwise silence.
    void decode(const unsigned char* packet, int32_t length, AudioFramePtr& out) override;
    // Mono only (two channels answer 0); 0 as well without codec state.
    int32_t concealLoss(AudioFramePtr& out) override;
    int32_t decodeFec(AudioFramePtr& out, const unsigned char* next, int32_t nextLength) override;
    void create() override;

    bool hasState() const { return state_ != nullptr; }

private:
    int32_t frameBytes() const;
    void growScratch();

    ::OpusDecoder* state_ = nullptr;
    std::vector<int16_t> scratch_;
};

}  // namespace KivVoice
