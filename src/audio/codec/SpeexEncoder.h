// Speex encoder of the sending road. With the fixed 24000 Hz of init it runs
// the wideband mode at 16000 Hz and packs two 20 ms frames into one packet.
#pragma once

#include <vector>

#include <speex/speex_bits.h>

#include "audio/codec/Encoder.h"

namespace KivVoice {

class SpeexEncoder : public IAudioEncoder {
public:
    SpeexEncoder() = default;
    ~SpeexEncoder() override;
    SpeexEncoder(const SpeexEncoder&) = delete;
    SpeexEncoder& operator=(const SpeexEncoder&) = delete;

    void init() override;
    // Takes n whole Speex frames (rounded down to an even count, at most ten)
    // and packs the first min(n, 2) into one packet; consumed is what was
    // packed. Without codec state nothing is consumed.
    void encode(const int16_t* pcm, int32_t bytes, EncodedBuffer* out) override;
    void create() override;

    bool hasState() const { return state_ != nullptr; }
    int32_t frameSamples() const { return frameSamples_; }
    int32_t sampleRate() const { return sampleRate_; }
    int32_t quality() const { return quality_; }

    // The rate of the stream the frames come from. create logs
    // "unsupported_rate_speex_encoder" with it when the mode runs another
    // rate; while it is not known, nothing is logged.
    void setStreamRate(int32_t rate) {
        streamRate_ = rate;
        streamRateKnown_ = true;
    }
    // For tests and callers that want another format than init's: the
    // encoder is asked to run the stream's own rate.
    void setSampleRate(int32_t rate) {
        sampleRate_ = rate;
        setStreamRate(rate);
    }
    void setChannels(int32_t channels) { channels_ = channels; }
    void setBandwidthCap(int32_t bitsPerSecond) { bandwidthCap_ = bitsPerSecond; }

private:
    void destroyState();

    int32_t quality_ = -1;
    int32_t sampleRate_ = 0;
    int32_t streamRate_ = 0;
    bool streamRateKnown_ = false;
    int32_t bandwidthCap_ = 0;
    int32_t channels_ = 0;
    bool vbr_ = false;
    int32_t frameSamples_ = 0;
    void* state_ = nullptr;
    SpeexBits bits_;
    bool bitsReady_ = false;
    std::vector<int16_t> stereoScratch_;  // the stereo fold works in place
};

}  // namespace KivVoice
