#include "audio/render/VoiceRenderChannel.h"

#include <limits>

#include "audio/codec/OpusDecoder.h"
#include "audio/codec/SpeexDecoder.h"
#include "audio/common/StreamLimits.h"
#include "audio/render/RenderClock.h"
#include "audio/render/VoiceRenderStatistics.h"
#include "kivhost/Logger.h"

namespace KivVoice {

namespace {

// Timestamps and keys are 32-bit clocks that may wrap: differences and sums
// are taken modulo 2^32.
inline int32_t wrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrapSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// a is earlier than b on a wrapping clock.
inline bool before(int32_t a, int32_t b) { return wrapSub(a, b) < 0; }

int32_t frameBytesOf(const AudioCodecInfo& format) {
    const int64_t bytes = streamFrameBytes(format);
    if (bytes < 0 || !withinStreamLimits(format)) return 0;
    return static_cast<int32_t>(bytes);
}

}  // namespace

VoiceRenderChannel::VoiceRenderChannel(uint64_t channelId) : channelId_(channelId) {}

VoiceRenderChannel::VoiceRenderChannel(uint64_t channelId, std::unique_ptr<IDecoder> decoder)
    : channelId_(channelId), decoder_(std::move(decoder)) {}

VoiceRenderChannel::~VoiceRenderChannel() {
    addRenderStatistics(framesTooLate(), framesSkipped(), framesReceived(), framesDelivered());
    decoder_.reset();
}

void VoiceRenderChannel::setFormat(const AudioCodecInfo& format) {
    format_ = format;
    if (!decoder_) {
        if (format.codecType == 1)
            decoder_.reset(new KOpusDecoder());
        else
            decoder_.reset(new SpeexDecoder());
        decoder_->setFormat(format);
        decoder_->create();
    }
    const int32_t bytes = frameBytesOf(format);
    if (bytes == 0)
        Logger::LogW(3, L"KivVoice", L"render_channel_bad_format|rate=%d, channels=%d, ptime=%d", format.sampleRate,
                     format.channels, format.packetTime);
    configure(format, bytes);
}

void VoiceRenderChannel::reformat(const AudioCodecInfo& format, std::unique_ptr<IDecoder> decoder) {
    const int32_t minFrames = minBufferFrames();
    const int32_t maxFrames = maxBufferFrames();
    reset();
    setBufferSize(minFrames, maxFrames);
    decoder_ = std::move(decoder);
    setFormat(format);
}

void VoiceRenderChannel::recreateDecoder() {
    if (decoder_) decoder_->create();
}

bool VoiceRenderChannel::pushPacket(int32_t ts, const char* data, int32_t length, bool encoded) {
    // Re-base: the first packet, or one below the base timestamp.
    bool rebased = false;
    const int32_t previousBase = baseTimestamp_;
    const int32_t previousNewest = newestTimestamp_;
    if (!baseSet_ || before(ts, baseTimestamp_)) {
        rebased = true;
        baseTimestamp_ = ts;
        newestTimestamp_ = wrapSub(ts, 40);
        staleRun_ = 0;
    }
    const bool hadBase = baseSet_;
    baseSet_ = true;

    const int32_t outdatingBound = newestTimestamp_;
    if (before(newestTimestamp_, ts) || staleRun_ > 25) {
        newestTimestamp_ = ts;
        staleRun_ = 0;
    } else {
        staleRun_ += 1;
    }

    if (!startKeySet_) {
        startKey_ = wrapAdd(static_cast<int32_t>(renderClockMs() - startTime_), keyStep_);
        startKeySet_ = true;
        Logger::LogA(0, "MediaEngine", "Voice Channel Start :%d", startKey_);
    }

    const int32_t key = wrapAdd(startKey_, wrapSub(ts, baseTimestamp_));

    // A packet older than the newest one seen neither fills a gap nor moves
    // the previous key. When its turn has not come yet (the rest of a stall's
    // backlog that arrived mixed in with the first fresh packets, or a packet
    // overtaken on the way) it is stored in its place and plays in order;
    // otherwise it is dropped: an already played key must not play again.
    // Its redundancy data also rebuilds the frame before it, where that was
    // concealed when the gap was filled and has not played yet.
    if (encoded && before(ts, outdatingBound)) {
        if (!stillToPlay(key)) return false;
        storePacket(key, data, length, encoded);
        const int32_t previous = wrapSub(key, keyStep_);
        if (decoder_ && wasConcealed(previous) && contains(previous) && stillToPlay(previous)) {
            AudioFramePtr frame;
            if (decoder_->decodeFec(frame, reinterpret_cast<const unsigned char*>(data), length) == 1 && frame)
                store(previous, frame);
        }
        return true;
    }

    bool behindPrevious = false;
    if (rebased) {
        // A later re-base restarts the key clock at startKey; the jitter
        // buffer's timeline (stored frames, last key, anchor) follows, or the
        // channel would refuse or misplace every frame below the keys it
        // already holds or played.
        if (hadBase) {
            if (wrapSub(previousNewest, ts) <= kReorderWindowMs) {
                // Only a little behind the newest packet (a first packet that
                // came late): it keeps its place in time, before the frames
                // that follow it, and the previous key stays the newest one.
                const int32_t shift = wrapSub(previousBase, ts);
                shiftKeys(shift);
                prevKey_ = wrapAdd(prevKey_, shift);
                behindPrevious = before(key, prevKey_);
            } else {
                // The sender started again: go on right after the previous packet.
                shiftKeys(wrapSub(key, wrapAdd(prevKey_, keyStep_)));
            }
        }
        if (!behindPrevious) prevKey_ = key;
    }

    if (!behindPrevious) {
        fillGap(key, encoded ? data : nullptr, encoded ? length : 0);
        prevKey_ = key;
    }

    storePacket(key, data, length, encoded);
    return true;
}

void VoiceRenderChannel::storePacket(int32_t key, const char* data, int32_t length, bool encoded) {
    AudioFramePtr frame;
    if (encoded) {
        if (decoder_) {
            decoder_->decode(reinterpret_cast<const unsigned char*>(data), length, frame);
        }
        if (!frame) frame = boost::make_shared<AudioFrame>();
    } else {
        frame = boost::make_shared<AudioFrame>(length > 0 ? static_cast<size_t>(length) : 0);
        if (data && length > 0) frame->data.assign(data, data + length);
    }
    store(key, frame);
}

// `data` is the encoded packet that follows the gap, or null for raw PCM.
// Up to three missing frames are filled here: those before the last by
// concealment, the last from this packet's redundancy data (concealed too
// where it has none). Of a longer gap only the last one is rebuilt, from the
// redundancy data; the rest is left to the jitter buffer's concealment, and
// the rebuilt frame plays in its own slot when the buffer keeps its timeline
// over the gap.
void VoiceRenderChannel::fillGap(int32_t key, const char* data, int32_t length) {
    const int32_t gap = wrapSub(wrapSub(key, keyStep_), prevKey_) / keyStep_;
    if (gap >= 1) noteLoss();
    if (!decoder_) return;
    if (gap < 1) return;
    const bool wholeGap = gap <= 3;
    for (int32_t i = 1; wholeGap && i < gap; ++i) {
        const int32_t k = wrapAdd(prevKey_, keyStep_ * i);
        if (contains(k)) continue;
        AudioFramePtr frame;
        if (decoder_->concealLoss(frame) == 1 && frame) store(k, frame, true);
    }
    const int32_t k = wrapAdd(prevKey_, keyStep_ * gap);
    if (contains(k)) return;
    AudioFramePtr frame;
    int32_t made = data ? decoder_->decodeFec(frame, reinterpret_cast<const unsigned char*>(data), length) : 0;
    bool concealed = false;
    if ((made != 1 || !frame) && wholeGap) {
        frame.reset();
        made = decoder_->concealLoss(frame);
        concealed = true;
    }
    if (made == 1 && frame) store(k, frame, concealed);
}

void VoiceRenderChannel::store(int32_t key, AudioFramePtr& frame, bool concealment) {
    frame->timestamp = key;
    // The keys of the last few frames made by concealment, so that a packet
    // coming late can still rebuild the one before it.
    for (int32_t& k : concealedKeys_) {
        if (k == key) k = kNoKey;
    }
    if (concealment) {
        concealedKeys_[concealedNext_] = key;
        concealedNext_ = (concealedNext_ + 1) % kConcealedKeys;
        pushConcealment(key, frame);
    } else {
        push(key, frame);
    }
}

bool VoiceRenderChannel::wasConcealed(int32_t key) const {
    if (key == kNoKey) return false;
    for (int32_t k : concealedKeys_) {
        if (k == key) return true;
    }
    return false;
}

}  // namespace KivVoice
