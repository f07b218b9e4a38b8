/*
 * Encodes 16-bit PCM into Speex packets of two codec frames each. init sets the requested format,
 * and create maps its rate to a mode Speex has, tunes the state and learns the frame size. encode
 * then collects both frames in one shared bit buffer and writes them out as a single packet. The
 * setters only store values, so a new rate, channel count or cap reaches the codec at the next
 * create.
 */
#include "audio/codec/SpeexEncoder.h"

#include <cstring>

#include <speex/speex.h>
#include <speex/speex_stereo.h>

#include "kivhost/Logger.h"

namespace KivVoice {

namespace {

// Size of the stack buffer in encode, which refuses a larger codec frame.
const int kMaxFrameSamples = 640;  // ultra-wideband

// Bits per second for narrowband qualities 1 to 8. There is no bounds check here: create forces
// quality_ into that range first.
int bitrateOfQuality(int q) {
    static const int table[] = {0, 2150, 5950, 8000, 11000, 15000, 18200, 24600, 39500};
    return table[q];
}

}  // namespace

SpeexEncoder::~SpeexEncoder() { destroyState(); }

void SpeexEncoder::destroyState() {
    if (state_) {
        speex_encoder_destroy(state_);
        state_ = nullptr;
    }
    // bits_ has no initialised storage until create reaches its end, so this flag, not state_,
    // decides whether it may be destroyed.
    if (bitsReady_) {
        speex_bits_destroy(&bits_);
        bitsReady_ = false;
    }
}

void SpeexEncoder::init() {
    sampleRate_ = 24000;
    channels_ = 1;
    vbr_ = true;
    frameSamples_ = 0;
    Logger::LogA(0, "MediaEngine", "Init encoder :%d Packet Time:%d Rate:%d", 960, 40, 24000);
}

void SpeexEncoder::create() {
    destroyState();
    frameSamples_ = 0;

    int modeId;
    int rate = sampleRate_;
    if (rate == 8000) {
        modeId = SPEEX_MODEID_NB;
    } else if (rate == 16000) {
        modeId = SPEEX_MODEID_WB;
    } else if (rate == 32000) {
        modeId = SPEEX_MODEID_UWB;
    } else {
        // Other rates move to a supported one: 24000 is above 16000 but not above 32000, so it
        // becomes 16000 in wideband mode.
        if (rate > 44100) {
            modeId = SPEEX_MODEID_UWB;
            rate = 44100;
        } else if (rate > 32000) {
            modeId = SPEEX_MODEID_UWB;
            rate = 32000;
        } else if (rate > 16000) {
            modeId = SPEEX_MODEID_WB;
            rate = 16000;
        } else {
            modeId = SPEEX_MODEID_NB;
            rate = 8000;
        }
    }
    // Stored back, so sampleRate() reports the rate the mode runs after create, not the one
    // requested.
    sampleRate_ = rate;
    if (streamRateKnown_ && streamRate_ != rate)
        Logger::LogW(3, L"KivVoice", L"unsupported_rate_speex_encoder|rate=%d", int(streamRate_));

    const SpeexMode* mode = speex_lib_get_mode(modeId);
    if (!mode) {
        Logger::LogW(3, L"KivVoice", L"speex_encoder_get_mode");
        return;
    }
    state_ = speex_encoder_init(mode);
    if (!state_) return;

    int v = vbr_ ? 1 : 0;
    speex_encoder_ctl(state_, SPEEX_SET_VBR, &v);
    speex_encoder_ctl(state_, SPEEX_SET_VAD, &v);
    speex_encoder_ctl(state_, SPEEX_SET_DTX, &v);
    if (vbr_) {
        float vq = rate < 32000 ? 8.0f : 10.0f;
        speex_encoder_ctl(state_, SPEEX_SET_VBR_QUALITY, &vq);
    }
    int complexity = 5;
    speex_encoder_ctl(state_, SPEEX_SET_COMPLEXITY, &complexity);

    if (rate == 8000) {
        // The initial -1 is out of range and becomes 3, which the table maps to 8000 bit/s. The
        // chosen value stays in quality_, so a later create starts from it.
        if (quality_ < 1 || quality_ > 8) quality_ = 3;
        int br = bitrateOfQuality(quality_);
        if (speex_encoder_ctl(state_, SPEEX_SET_BITRATE, &br) != 0)
            Logger::LogW(3, L"KivVoice", L"speex_encoder_set_bitrate_failed|br=%i", bitrateOfQuality(quality_));
    } else if (rate == 16000) {
        if (quality_ < 0 || quality_ > 10) quality_ = 6;
        // Stereo overrides any stored quality, even one within range.
        if (channels_ > 1) quality_ = 10;
        int q = quality_;
        if (speex_encoder_ctl(state_, SPEEX_SET_QUALITY, &q) != 0)
            Logger::LogW(3, L"KivVoice", L"speex_encoder_set_quality_failed|q=%i", quality_);
    } else if (rate == 32000) {
        quality_ = 10;
        int q = 10;
        if (speex_encoder_ctl(state_, SPEEX_SET_QUALITY, &q) != 0)
            Logger::LogW(3, L"KivVoice", L"speex_encoder_set_quality_failed|q=%i", quality_);
        // Replaces the 5 set above, for this rate only.
        complexity = 10;
        speex_encoder_ctl(state_, SPEEX_SET_COMPLEXITY, &complexity);
    }
    if (rate > 32000) {
        quality_ = 10;
        int q = 10;
        if (speex_encoder_ctl(state_, SPEEX_SET_QUALITY, &q) != 0)
            Logger::LogW(3, L"KivVoice", L"speex_encoder_set_quality_failed|q=%i", quality_);
        int r = rate;
        speex_encoder_ctl(state_, SPEEX_SET_SAMPLING_RATE, &r);
    }

    if (bandwidthCap_ > 0) {
        // Payload bits per second left when every 20 ms frame carries 40
        // bytes of IP, UDP and RTP headers.
        int cbr = int((bandwidthCap_ / 400.0 - 20 - 12 - 8) * 50 * 8);
        if (speex_encoder_ctl(state_, SPEEX_SET_BITRATE, &cbr) != 0)
            Logger::LogW(3, L"KivVoice", L"speex_encoder_set_maxbitrate_failed|cbr=%d",
                         int((bandwidthCap_ / 400.0 - 20 - 12 - 8) * 50 * 8));
    }

    int bitrate = 0;
    if (speex_encoder_ctl(state_, SPEEX_GET_BITRATE, &bitrate) != 0)
        Logger::LogW(3, L"KivVoice", L"speex_encoder_get_bitrate_failed|br=%i", bitrate);
    else
        Logger::LogW(0, L"KivVoice", L"speex_encoder|bitrate=%d", bitrate);

    int frameSize = 0;
    if (speex_encoder_ctl(state_, SPEEX_GET_FRAME_SIZE, &frameSize) != 0) {
        frameSize = 0;
        speex_mode_query(mode, SPEEX_MODE_FRAME_SIZE, &frameSize);
    }
    frameSamples_ = frameSize;
    Logger::LogW(0, L"KivVoice", L"speex_encoder|frsiz=%d", frameSamples_);

    speex_bits_init(&bits_);
    bitsReady_ = true;
    // Two samples per codec sample, enough for an interleaved stereo frame; mono input never uses
    // it.
    stereoScratch_.assign(size_t(frameSamples_ > 0 ? frameSamples_ : 0) * 2, 0);
}

void SpeexEncoder::encode(const int16_t* pcm, int32_t bytes, EncodedBuffer* out) {
    if (!out) return;
    out->consumed = 0;
    // Without codec state (no mode was found) nothing is encoded; this is
    // checked before the frame size is divided by.
    if (!state_ || !bitsReady_ || !pcm || bytes <= 0) return;
    if (frameSamples_ <= 0 || frameSamples_ > kMaxFrameSamples || channels_ < 1 || channels_ > 2) return;

    const int32_t unit = frameSamples_ * channels_ * 2;
    int32_t n = bytes / unit;
    // With 640-byte units, 1920 bytes give n = 3, rounded to 2. A single frame rounds to 0 and
    // ends below with length 0 and nothing consumed, so the caller has to keep it until a second
    // one arrives.
    n -= n % 2;
    if (n > 10) return;
    // n is even here, so k is either 0 or 2.
    const int32_t k = n < 2 ? n : 2;
    if (k == 0) {
        out->length = 0;
        return;
    }
    if (!out->ensure(2 * k * unit)) {
        out->length = 0;
        return;
    }

    speex_bits_reset(&bits_);
    float frame[kMaxFrameSamples];
    const int16_t* p = pcm;
    for (int32_t i = 0; i < k; ++i) {
        const int16_t* mono = p;
        if (channels_ == 2) {
            // Folding to mono overwrites its input, and pcm is const, so it works on a copy.
            std::memcpy(stereoScratch_.data(), p, size_t(unit));
            // Writes the stereo parameters ahead of the frame they belong to, which lets the
            // decoder know them by the time it widens that frame.
            speex_encode_stereo_int(stereoScratch_.data(), frameSamples_, &bits_);
            mono = stereoScratch_.data();
        }
        // Speex takes floats on the 16-bit scale, so the samples are converted but not normalised
        // to 1.0.
        for (int32_t s = 0; s < frameSamples_; ++s) frame[s] = float(mono[s]);
        speex_encode(state_, frame, &bits_);
        p += unit / 2;
    }
    // Marks the end of the frames, so that a decoder does not read the padding bits of the last
    // byte as another frame.
    speex_bits_insert_terminator(&bits_);
    const int written = speex_bits_write(&bits_, reinterpret_cast<char*>(out->data), k * unit);
    out->length = written;
    if (written > 1024) Logger::LogW(3, L"KivVoice", L"speex_encoder_pkt_too_large|len=%d", written);
    // Two mono wideband frames consume 2 x 640 = 1280 bytes; the caller passes the rest again.
    out->consumed += k * unit;
}

}  // namespace KivVoice
