/*
 * Unpacks Speex packets into 16-bit PCM frames. create picks the codec mode from the stream's
 * sample rate and builds the decoder state, the bit buffer and, for two channels, the stereo state
 * with its in-band handler. decode loads a packet into the bit buffer and takes codec frames from
 * it until the bits end, an error occurs or the cap is reached. It hands out a frame even without
 * codec state, so callers see failures only in the log.
 */
#include "audio/codec/SpeexDecoder.h"

#include <algorithm>

#include <speex/speex.h>
#include <speex/speex_bits.h>
#include <speex/speex_callbacks.h>
#include <speex/speex_stereo.h>

#include "kivhost/Logger.h"

namespace KivVoice {

namespace {

const int32_t kCodecFrameMs = 20;

}  // namespace

SpeexDecoder::SpeexDecoder() = default;

SpeexDecoder::~SpeexDecoder() { release(); }

// Nulls each pointer after freeing it, so create and the destructor may both call this in any
// state. The library frees the storage inside bits_, while the struct itself came from new and
// needs its own delete.
void SpeexDecoder::release() {
    if (state_) {
        speex_decoder_destroy(state_);
        state_ = nullptr;
    }
    if (bits_) {
        speex_bits_destroy(bits_);
        delete bits_;
        bits_ = nullptr;
    }
    if (stereo_) {
        speex_stereo_state_destroy(stereo_);
        stereo_ = nullptr;
    }
    delete handler_;
    handler_ = nullptr;
}

int32_t SpeexDecoder::framesPerPacket() const {
    // 40 ms gives 40 / 20 = 2; a packet time of 10 or 0 divides to 0 and is raised to 1.
    return std::max(format_.packetTime / kCodecFrameMs, 1);
}

// A 60 ms stream may yield 2 x 3 = 6 codec frames, a 20 ms stream 4, because the floor exceeds 2 x
// 1.
int32_t SpeexDecoder::maxFramesPerPacket() const {
    // Room for a packet that carries more than its packet time (the stream's
    // packets may be longer than announced), but a packet of padding or
    // garbage cannot expand into an unbounded frame.
    return std::max(2 * framesPerPacket(), 4);
}

void SpeexDecoder::create() {
    release();

    int32_t rate = format_.sampleRate;
    int modeId = SPEEX_MODEID_NB;
    if (rate == 8000) {
        modeId = SPEEX_MODEID_NB;
    } else if (rate == 16000) {
        modeId = SPEEX_MODEID_WB;
    } else if (rate == 32000) {
        modeId = SPEEX_MODEID_UWB;
    } else if (rate > 32000) {
        // The rate in this message is that of the mode chosen, not the one the stream asked for.
        Logger::LogW(3, L"KivVoice", L"unsupported_speex_encoder|rate=32000");
        modeId = SPEEX_MODEID_UWB;
    } else {
        Logger::LogW(3, L"KivVoice", L"unsupported_speex_encoder|rate=8000");
        modeId = SPEEX_MODEID_NB;
    }
    const SpeexMode* mode = speex_lib_get_mode(modeId);

    state_ = speex_decoder_init(mode);
    if (!state_) {
        Logger::LogW(3, L"KivVoice", L"speex_decoder_init failed");
        return;
    }
    spx_int32_t stateRate = 0;
    speex_decoder_ctl(state_, SPEEX_GET_SAMPLING_RATE, &stateRate);
    Logger::LogW(0, L"KivVoice", L"speex_decode|rate=%d", static_cast<int>(stateRate));

    int frameSize = 0;
    speex_mode_query(mode, SPEEX_MODE_FRAME_SIZE, &frameSize);
    // The state's own answer replaces the mode's, which stays as the fallback if this request
    // leaves frameSize alone.
    speex_decoder_ctl(state_, SPEEX_GET_FRAME_SIZE, &frameSize);
    frameSamples_ = frameSize;
    Logger::LogW(0, L"KivVoice", L"speex_decode|frsz=%d", frameSamples_);

    spx_int32_t enhancement = 1;
    speex_decoder_ctl(state_, SPEEX_SET_ENH, &enhancement);

    bits_ = new SpeexBits;
    speex_bits_init(bits_);  // 2000 bytes of storage

    if (format_.channels == 2) {
        stereo_ = speex_stereo_state_init();
        Logger::LogW(0, L"KivVoice", L"speex_decode_stereo_enabled");
        handler_ = new SpeexCallback;
        handler_->callback_id = SPEEX_INBAND_STEREO;
        handler_->func = speex_std_stereo_request_handler;
        // The handler writes the stereo parameters found in the packet into stereo_, the same
        // state decode passes to speex_decode_stereo_int. stereo_ must therefore exist before this
        // line and live as long as the decoder uses the handler.
        handler_->data = stereo_;
        handler_->reserved1 = 0;
        handler_->reserved2 = 0;
        speex_decoder_ctl(state_, SPEEX_SET_HANDLER, handler_);
    }
}

void SpeexDecoder::decode(const unsigned char* packet, int32_t length, AudioFramePtr& out) {
    const int32_t channels = std::max(format_.channels, 0);
    // At 16000 Hz mono with 320 samples per codec frame, unitBytes is 640, and a 40 ms packet
    // expects 1280 bytes.
    const int32_t unitBytes = channels * std::max(frameSamples_, 0) * 2;
    const int32_t expected = unitBytes * framesPerPacket();
    // Sized for all channels, since the stereo step below widens the mono samples within this same
    // buffer.
    if (scratch_.size() < static_cast<size_t>(unitBytes / 2)) scratch_.resize(unitBytes / 2);

    out = newFrame(expected);
    AudioFrame& frame = *out;

    if (!packet || length <= 0) {
        Logger::LogW(3, L"KivVoice", L"speex_decode|bad packet, length=%d", length);
    } else if (state_ && bits_ && unitBytes > 0) {
        speex_bits_reset(bits_);
        speex_bits_read_from(bits_, reinterpret_cast<const char*>(packet), length);
        const int32_t maxFrames = maxFramesPerPacket();
        int32_t frames = 0;
        for (;;) {
            const int rc = speex_decode_int(state_, bits_, scratch_.data());
            // -1 is the normal end of the stream and passes without a log entry; -2 means corrupt
            // data. Frames decoded before either one are kept.
            if (rc != 0) {
                if (rc == -2) {
                    Logger::LogW(3, L"KivVoice", L"speex_stream_coerrupted");
                } else if (rc != -1) {
                    Logger::LogW(3, L"KivVoice", L"speex_error_unknown");
                }
                break;
            }
            // Must follow the decoding of the same frame, which yields mono samples and updates
            // the stereo parameters.
            if (stereo_) speex_decode_stereo_int(scratch_.data(), frameSamples_, stereo_);
            appendSamples(frame, scratch_.data(), unitBytes / 2);
            ++frames;
            if (speex_bits_remaining(bits_) <= 0) break;
            if (frames >= maxFrames) {
                Logger::LogW(3, L"KivVoice", L"speex_decode|frames capped=%d", maxFrames);
                break;
            }
        }
    }
    // Covers a bad packet, a missing state and a packet that ended early; a frame already longer
    // than expected comes from a packet with extra codec frames.
    padToSize(frame, expected);
}

// out is left untouched here and in decodeFec, so a caller must go by the 0 returned.
int32_t SpeexDecoder::concealLoss(AudioFramePtr&) { return 0; }

int32_t SpeexDecoder::decodeFec(AudioFramePtr&, const unsigned char*, int32_t) { return 0; }

}  // namespace KivVoice
