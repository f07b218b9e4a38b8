#include "audio/codec/OpusDecoder.h"

#include <algorithm>
#include <cstring>

#include <opus/opus.h>

#include "kivhost/Logger.h"

namespace KivVoice {

KOpusDecoder::~KOpusDecoder() {
    if (state_) opus_decoder_destroy(state_);
}

int32_t KOpusDecoder::frameBytes() const {
    if (format_.channels <= 0 || frameSamples_ <= 0) return 0;
    return format_.channels * frameSamples_ * 2;
}

void KOpusDecoder::growScratch() {
    const size_t need = static_cast<size_t>(frameBytes() / 2);
    if (scratch_.size() < need) scratch_.resize(need);
}

void KOpusDecoder::create() {
    if (state_) {
        opus_decoder_destroy(state_);
        state_ = nullptr;
    }
    int err = 0;
    state_ = opus_decoder_create(format_.sampleRate, format_.channels, &err);
    if (!state_) {
        // Without a state the codec is never called: decoding gives silence
        // and the gap operations answer 0.
        Logger::LogW(3, L"KivVoice", L"opus_decoder_create|rate=%d, channels=%d, err=%d",
                     format_.sampleRate, format_.channels, err);
    }
}

void KOpusDecoder::decode(const unsigned char* packet, int32_t length, AudioFramePtr& out) {
    const int32_t bytes = frameBytes();
    growScratch();
    out = newFrame(bytes);
    if (!packet || length <= 0) {
        // The codec reads "no data" as a lost packet and would conceal; a
        // packet that carries nothing is silence instead.
        Logger::LogW(3, L"KivVoice", L"opus_decode|bad packet, length=%d", length);
    } else if (state_ && bytes > 0) {
        const int r = opus_decode(state_, packet, length, scratch_.data(), frameSamples_, 0);
        if (r == frameSamples_) appendSamples(*out, scratch_.data(), bytes / 2);
    }
    padToSize(*out, bytes);
}

int32_t KOpusDecoder::concealLoss(AudioFramePtr& out) {
    if (format_.channels == 2 || !state_) return 0;
    const int32_t bytes = frameBytes();
    if (bytes <= 0) return 0;
    growScratch();
    AudioFramePtr frame = newFrame(bytes);
    const int32_t channels = format_.channels;
    int32_t total = 0;
    while (total < frameSamples_) {
        const int n = opus_decode(state_, nullptr, 0, scratch_.data(), frameSamples_, 0);
        if (n <= 0) break;  // a codec error: stop rather than spin
        appendSamples(*frame, scratch_.data(), std::min(n, frameSamples_ - total) * channels);
        total += n;
    }
    if (total == 0) return 0;
    padToSize(*frame, bytes);
    out = frame;
    return 1;
}

int32_t KOpusDecoder::decodeFec(AudioFramePtr& out, const unsigned char* next, int32_t nextLength) {
    if (format_.channels == 2 || !state_) return 0;
    if (!next || nextLength <= 0) return 0;
    const int32_t bytes = frameBytes();
    if (bytes <= 0) return 0;
    growScratch();
    out = newFrame(bytes);
    const int r = opus_decode(state_, next, nextLength, scratch_.data(), frameSamples_, 1);
    if (r == frameSamples_) appendSamples(*out, scratch_.data(), bytes / 2);
    padToSize(*out, bytes);
    return 1;
}

}  // namespace KivVoice
