// Opus encoder of the sending road: one 40 ms frame per packet at 24000 Hz mono.
#pragma once

#include "audio/codec/Encoder.h"

struct OpusEncoder;

namespace KivVoice {

class KOpusEncoder : public IAudioEncoder {
public:
    KOpusEncoder() = default;
    ~KOpusEncoder() override;
    KOpusEncoder(const KOpusEncoder&) = delete;
    KOpusEncoder& operator=(const KOpusEncoder&) = delete;

    void init() override;
    // Takes 1 to 10 whole frames (1920 bytes each) and encodes the first one;
    // consumed is every whole frame passed. More than ten frames, less than
    // one, or no codec state: nothing consumed.
    void encode(const int16_t* pcm, int32_t bytes, EncodedBuffer* out) override;
    void create() override;

    bool hasState() const { return state_ != nullptr; }
    int32_t frameSamples() const { return frameSamples_; }
    int32_t encodedMs() const { return encodedMs_; }
    // Test seam: pretend this much audio went through the current state.
    void setEncodedMsForTest(int32_t ms) { encodedMs_ = ms; }

    // A codec state is renewed after this much encoded audio.
    static const int32_t kStateLifetimeMs = 86400000;

private:
    int32_t sampleRate_ = 0;
    int32_t channels_ = 0;
    bool vbr_ = false;
    int32_t frameSamples_ = 0;
    int32_t encodedMs_ = 0;
    ::OpusEncoder* state_ = nullptr;
};

}  // namespace KivVoice
